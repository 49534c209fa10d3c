// The keys a unit trusts: the one rule that the updater, the patch tool and the update service read
// the key directory by. A unit without keys installs as it always has.
#pragma once
#include <string>
#include <vector>

#include "patch_manifest.h"

#define UPDT_TRUSTED_KEYS_DIR "/etc.defaults/update-keys"

struct UPDT_TRUSTED_KEYS {
  bool any_file = false;              // the directory names at least one file: the unit asks for signed patches
  std::string refusal;                // the directory itself cannot be trusted: every patch is refused
  std::vector<UPDTKey> usable;        // the keys that count
  std::vector<std::string> paths;     // key_dir/<name> of each usable key, in the same order
  std::vector<std::string> problems;  // a line for each file ignored, and for a directory not used
};

/// Reads key_dir. A key file counts only when it is a regular file (not through a link), root's and
/// writable by root alone, and holds an Ed25519 public key; the others are ignored, each with a line
/// in problems. A missing directory, or one without files, trusts no keys (any_file false). Anything
/// at its name that cannot be read as a directory, or a directory others may write (and so empty),
/// leaves no usable key while any_file is true: every patch is refused. At most 64 files are read, in
/// the order of their names.
UPDT_TRUSTED_KEYS UPDTReadTrustedKeys(const char* key_dir);
