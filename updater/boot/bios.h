// The BIOS step: the board vendor's flash tool run from the patch directory.
#pragma once
#include <string>

#include "patch_files.h"

struct UPDT_MANIFEST;

#define UPDT_BIOS_MODULE "phy_alloc_0810_x64.ko"

// The flash tool is waited for without a time limit; while it runs, a line in the log every minute.
#define UPDT_BIOS_REPORT_MS (60 * 1000)

// The flash tool or its image is not the one the patch's signer made: nothing was flashed.
#define UPDT_BIOS_NOT_AUTHENTIC (-2)

/// UPDTBiosUpdate with the still-waiting line every report_ms instead of every minute (the line then
/// counts periods where it says minutes), so that a test need not wait a minute.
int UPDTBiosUpdateReporting(int report_ms, int patch_fd, const UPDT_MANIFEST* manifest, std::string* refusal);

/// -b and the update's BIOS step: 0, or -1. The patch files are taken below the directory open as
/// patch_fd (AT_FDCWD: the current directory), which must also be the working directory: the tool
/// reads its image and configuration by name. The tool is run from the descriptor it was opened
/// (and, with a manifest, checked) through; with a manifest, a tool or image whose digest is not the
/// signed one gives UPDT_BIOS_NOT_AUTHENTIC with *refusal.
int UPDTBiosUpdate(int patch_fd, const UPDT_MANIFEST* manifest, std::string* refusal);
