// The patch tool's commands. Each returns the process exit status: 0 done, 1 failed, 2 usage error.
#pragma once
#include <string>
#include <vector>

#include "patch_manifest.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

/// "version DIR [options]": writes DIR/VERSION.
int MkpatchVersion(const char* cksum, int argc, char** argv);

/// "checksum DIR [--summary] [--seed N] [FILE...]": writes DIR/checksum.plim.
int MkpatchChecksum(const char* cksum, int argc, char** argv);

/// "verify DIR [--trusted KEY]...": verifies DIR against its checksum.plim (and its signature) and reports.
int MkpatchVerify(const char* cksum, int argc, char** argv);

/// "sign DIR --key PRIVATE-KEY": writes DIR/SHA256SUMS and its signature DIR/SHA256SUMS.sig.
int MkpatchSign(int argc, char** argv);

/// "pack PATCHDIR OUT.tar [--trusted KEY]...": the patch directory in one tar file for shipping.
int MkpatchPack(int argc, char** argv);

/// "info PATCH [--json] [--trusted KEY]...": what a patch directory or packed tar is.
int MkpatchInfo(int argc, char** argv);

/// An Ed25519 public key from a PEM file; null with *error otherwise.
UPDTKey MkpatchReadPublicKey(const char* path, std::string* error);

/// "rootfs DIR SOURCE [--block-size MIB]": writes DIR/hda1.tgz, xz in blocks, from a tree or a tar.
int MkpatchRootfs(int argc, char** argv);

/// Replaces dir/name with content through a synced temporary file and a rename.
/// false with a message in *error on failure.
bool WriteFileAtomic(const std::string& dir, const char* name, const std::string& content, std::string* error);

/// The boot images of the patch in dir as the updater's install takes them (emmc_boot: on a model
/// that boots from eMMC, where hda1.tgz is copied too).
struct BootCheck {
  std::vector<std::string> copied;    // the images the install copies, in its order
  int lines = 0;                      // the record lines it takes over for them
  std::vector<std::string> problems;  // one sentence each; none: the updater installs these images
};

/// Checks that every patch file of the boot image table that is there is a regular file (an image
/// the install copies: not a link either), that the required ones are there, that each copied image
/// has record lines by the updater's own selection, and that those lines verify as the boot
/// partition's record. scratch_dir: a private directory for scratch files, which are removed again.
BootCheck MkpatchBootCheck(const char* dir, const char* cksum, const std::string& scratch_dir, bool emmc_boot);
