// What the patch tool reads of a patch, from its directory or from its packed tar: its files and sizes,
// its directories, and what "info" needs of some of them.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "patch_manifest.h"

// What was read of the patch, whichever form it came in.
struct PatchFacts {
  std::string form;                       // "directory" or "tar"
  std::map<std::string, uint64_t> files;  // every regular file: its size
  std::vector<std::string> directories;
  std::map<std::string, UPDTDigest> digests;  // a tar's files, digested as they were read
  std::map<std::string, std::string> small;   // VERSION, SHA256SUMS, SHA256SUMS.sig of a tar
  std::map<std::string, std::string> heads;   // the first bytes of a tar's files; of a directory's hda1.tgz
  // The first entry its group or others may write (OthersMayWriteText), which the unit's service
  // refuses; "" when there is none. A tar's "./" member counts: it gives the patch directory's mode.
  std::string others_may_write;
};

/// "NAME: mode 0664: writable by group or others".
std::string OthersMayWriteText(const std::string& name, mode_t mode);

/// The regular files of a patch directory (as the signature covers them) and its directories.
bool ReadPatchDirectory(const char* dir, PatchFacts* facts, std::string* error);

/// The members of a packed patch: regular files and directories only, at the top or under one leading
/// directory, or under "./" (the "./" member itself taken, as tar -C DIR . writes it); pax and GNU
/// long-name headers taken. false with a message otherwise.
bool ReadPatchTar(const char* path, PatchFacts* facts, std::string* error);
