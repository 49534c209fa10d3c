// Whether the patch comes from a holder of a key the unit trusts: the unit's key directory, the
// patch's signed manifest, and the digest of every file of the patch. A unit without trusted keys
// installs as it always has.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "boot_image_table.h"
#include "boot_paths.h"
#include "patch_manifest.h"
#include "patch_signature.h"
#include "trusted_keys.h"

/// Checks the patch in patch_dir against the keys in key_dir, read by UPDTReadTrustedKeys (each
/// problem logged). A unit that trusts no keys does not check the patch (logged); one whose keys
/// leave none usable refuses every patch. Otherwise the patch directory and everything in it must be root's and
/// writable by root alone, the manifest's signature must verify with one usable key, every file must
/// be listed with its digest and every directory must hold a listed file. A refusal is logged with
/// the file and the reason.
UPDT_AUTHENTICITY UPDTPatchAuthenticate(const char* key_dir, const char* patch_dir);

/// -f and -b: the working directory checked as a patch against the unit's trusted keys. False (logged)
/// when the unit trusts keys and the directory is not what one of them signed; *auth holds the outcome.
bool UPDTWorkingDirectoryAuthentic(UPDT_AUTHENTICITY* auth);

/// The checked files of the patch directory are still the files whose digests were taken (a file
/// swapped, written or renamed meanwhile is not), no file or directory was added and everything is
/// still root's alone. Logs the first that is not. True when not checked.
bool UPDTPatchUnchanged(const UPDT_AUTHENTICITY& auth, const char* patch_dir);

/// Opens name (relative to the directory open as dir_fd, AT_FDCWD for the working directory) to run
/// or read it: not through a link, a regular file; with a manifest, its digest taken from this
/// descriptor must be the signed one, so that what is then run from the descriptor is what was
/// signed. The descriptor (at its start), or -1 with *refusal ("<name>: <why>").
int UPDTOpenChecked(int dir_fd, const char* name, const UPDT_MANIFEST* manifest, std::string* refusal);

/// The images prepared on the boot partition (mounted at paths.mount), their temporaries that the
/// commit renames into place, have the signed digests of the patch files they were copied from. Logs each that does
/// not. True when paths.manifest is null.
bool UPDTInstalledImagesAuthentic(const UPDT_BOOT_PATHS& paths, const PLIM_BOOT_IMAGE* table, int count);

/// The operator's message for a refusal.
std::string UPDTNotAuthenticMessage(const std::string& refusal);
