// The BIOS step: the board vendor's flash tool run from the patch directory.
#pragma once

#define UPDT_BIOS_IMAGE "bios.ROM"
#define UPDT_BIOS_TOOL "H2OFFT-Lx64"
#define UPDT_BIOS_TOOL_CONFIG "platform.ini"
#define UPDT_BIOS_MODULE "phy_alloc_0810_x64.ko"

// The flash tool is waited for without a time limit; while it runs, a line in the log every minute.
#define UPDT_BIOS_REPORT_MS (60 * 1000)

/// UPDTBiosUpdate with the still-waiting line every report_ms instead of every minute (the line then
/// counts periods where it says minutes), so that a test need not wait a minute.
int UPDTBiosUpdateReporting(int report_ms);

/// -b: the BIOS step, from the current directory; 0 or -1.
int UPDTBiosUpdate(void);
