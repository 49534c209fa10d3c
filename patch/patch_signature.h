// A patch checked against signing keys: the signed manifest verified with one of them, and every
// file and directory of the patch covered by it with the listed digest.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "patch_manifest.h"

/// The outcome of a check (UPDTPatchCheckSigned, UPDTPatchAuthenticate).
struct UPDT_AUTHENTICITY {
  bool checked = false;    // the unit trusts keys: the patch was checked against them
  std::string refusal;     // why the patch must not be used ("<file>: <why>"); empty: it may be
  UPDT_MANIFEST manifest;  // the signed digests (checked and not refused)
  std::map<std::string, UPDT_FILE_IDENTITY> files;  // each file of the patch as its digest was taken
  std::vector<std::string> directories;             // the patch's directories, each covered by the manifest
};

/// The check itself, with the keys given: fills *auth (checked set; refusal empty when the manifest's
/// signature verifies with one of keys, every file of patch_dir is listed with its digest and every
/// directory holds a listed file). root_only: every entry must also be root's and writable by root
/// alone (the unit's rule; a patch tool on a build host checks the patch alone).
void UPDTPatchCheckSigned(const char* patch_dir, const std::vector<UPDTKey>& keys, bool root_only,
                          UPDT_AUTHENTICITY* auth);
