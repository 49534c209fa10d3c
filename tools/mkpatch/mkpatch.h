// The patch tool's commands. Each returns the process exit status: 0 done, 1 failed, 2 usage error.
#pragma once
#include <string>
#include <vector>

#include "patch_manifest.h"
#include "wlib/archive.h"

struct MkpatchGlobals;
struct VersionFields;
struct TokenKey;

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitRefused = 3;  // receive: the patch does not verify or has a forbidden shape

/// "version DIR [options]": writes DIR/VERSION.
int MkpatchVersion(MkpatchGlobals* globals, int argc, char** argv);

/// Reports on stderr what is wrong with fields; false when VERSION must not be written (a field the
/// unit misreads, or, unless force, one the updater refuses).
bool MkpatchVersionChecked(const VersionFields& fields, bool force);

/// "checksum DIR [--summary] [--seed N] [FILE...]": writes DIR/checksum.plim.
int MkpatchChecksum(MkpatchGlobals* globals, int argc, char** argv);

/// "verify DIR [--trusted KEY]...": verifies DIR against its checksum.plim (and its signature) and reports.
int MkpatchVerify(MkpatchGlobals* globals, int argc, char** argv);

/// dir's checksum record verifies as "verify --record-only" checks it; false with why it does not
/// (or why it could not be checked).
bool MkpatchRecordVerifies(const char* dir, const char* cksum, std::string* why);

/// "receive SOURCE DIR [--trusted KEY]... [--json]": a packed patch into DIR, written only from what
/// its manifest (or its checksum record) covers.
int MkpatchReceive(MkpatchGlobals* globals, int argc, char** argv);

/// "build OUTDIR [inputs and fields]": a sealed, signed patch from a producer's inputs.
int MkpatchBuild(MkpatchGlobals* globals, int argc, char** argv);

/// "sign DIR --key PRIVATE-KEY": writes DIR/SHA256SUMS and its signature DIR/SHA256SUMS.sig.
int MkpatchSign(int argc, char** argv);

/// The Ed25519 private key in the PEM file at path, decrypted with the passphrase from passin (a --passin
/// source; null: asked on the terminal). null with *error: not a key, not Ed25519, no or a wrong passphrase.
UPDTKey MkpatchReadPrivateKey(const char* path, const char* passin, std::string* error);

/// sign's work with a key already read, or, when key is null, with token's: writes DIR/SHA256SUMS and
/// SHA256SUMS.sig; the exit status.
int MkpatchSignWithKey(const char* dir, EVP_PKEY* key, TokenKey* token = nullptr);

/// Whether --key names a key on a PKCS#11 token ("pkcs11:...") rather than a key file.
inline bool MkpatchIsPkcs11Uri(const char* key) { return std::string(key).rfind("pkcs11:", 0) == 0; }

/// "pack PATCHDIR OUT.tar [--trusted KEY]...": the patch directory in one tar file for shipping.
int MkpatchPack(int argc, char** argv);

/// "info PATCH [--json] [--trusted KEY]...": what a patch directory or packed tar is.
int MkpatchInfo(int argc, char** argv);

/// An Ed25519 public key from a PEM file; null with *error otherwise.
UPDTKey MkpatchReadPublicKey(const char* path, std::string* error);

/// "rootfs DIR SOURCE [--codec xz|zstd] [--block-size MIB]": writes DIR/hda1.tgz from a tree or a tar.
int MkpatchRootfs(MkpatchGlobals* globals, int argc, char** argv);

/// How the root file system is compressed: xz in blocks of block_mib MiB (every core decompresses), or
/// zstd (block_mib unused).
struct RootfsCompression {
  WLIBC_ARCHIVE_CODEC codec = WLIBC_CODEC_XZ;
  long block_mib = 8;
  bool show_progress = false;  // the bytes read of the whole, on stderr, while it archives and compresses
};

/// The threads the compressor runs as how says: as many as the cores, but no more than its memory per
/// thread at that setting lets stay within the build's 512 MiB.
int MkpatchCompressionThreads(const RootfsCompression& how);

/// What a root file system's tree holds, from one walk of it (links not followed).
struct TreeFacts {
  bool holds_a_file = false;   // anything but directories
  long long bytes = 0;         // the regular files' sizes
  long long not_root = 0;      // entries not owned by root, the tree itself included
  std::string first_not_root;  // the first of them, relative to the tree ("." the tree itself)
  unsigned first_uid = 0;      // and its owner
};
TreeFacts MkpatchTreeFacts(const char* tree);

/// Whether source is what a root file system is made from: a directory with a file in it, or an
/// uncompressed tar. false with "SOURCE: " and what it is instead (a compressed tar, a disk image, ...).
bool MkpatchRootfsSourceUsable(const char* source, std::string* problem);

/// Writes dir/hda1.tgz from source (a directory or a tar file) as how says, mode 0644.
/// The extract size (KiB, the tar's size rounded up) in *extract_kib; false with a message otherwise.
bool MkpatchMakeRootfs(const char* dir, const char* source, const RootfsCompression& how, long long* extract_kib,
                       std::string* error);

/// The value of --block-size (MiB, 1 to 1024); false with a usage error.
bool MkpatchParseBlockSize(const char* text, long* block_mib, std::string* error);

/// The value of --codec (xz or zstd); false with a usage error.
bool MkpatchParseCodec(const char* text, WLIBC_ARCHIVE_CODEC* codec, std::string* error);

/// The extract size (KiB) of an xz or zstd archive as MkpatchMakeRootfs gives it: its uncompressed size
/// rounded up. false with a message when it cannot be read.
bool MkpatchArchiveExtractKib(const std::string& archive, long long* extract_kib, std::string* error);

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
