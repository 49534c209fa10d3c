// The BIOS step: the board vendor's flash tool run from the patch directory.
#pragma once

// UPDTBiosUpdate itself is declared with the run modes (modes.h).

#define UPDT_BIOS_IMAGE "bios.ROM"
#define UPDT_BIOS_TOOL "H2OFFT-Lx64"
#define UPDT_BIOS_TOOL_CONFIG "platform.ini"
#define UPDT_BIOS_MODULE "phy_alloc_0810_x64.ko"
