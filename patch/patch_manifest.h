// The signed manifest of a patch directory: the SHA-256 digest of every file in it, in the text that
// sha256sum writes and checks ("SHA256SUMS"), and an Ed25519 signature of that file's exact bytes
// ("SHA256SUMS.sig", the 64 raw bytes that `openssl pkeyutl -sign -rawin` writes).
#pragma once
#include <openssl/evp.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define UPDT_MANIFEST_NAME "SHA256SUMS"
#define UPDT_SIGNATURE_NAME "SHA256SUMS.sig"
#define UPDT_SIGNATURE_SIZE 64
#define UPDT_MANIFEST_MAX_SIZE (4 << 20)  // far above the few dozen lines of a patch
#define UPDT_KEY_FILE_MAX_SIZE (64 << 10)

using UPDTDigest = std::array<unsigned char, 32>;

/// What the manifest lists: a digest for each path, relative to the patch directory.
struct UPDT_MANIFEST {
  std::map<std::string, UPDTDigest> digests;
};

/// A file of the patch as it was read for its digest: what a later look compares against.
struct UPDT_FILE_IDENTITY {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
};

/// The SHA-256 of path (relative to dirfd; the last component is not followed if it is a link), in
/// one read; *identity (when given) describes the file that was read. false with *error on failure.
bool UPDTDigestFile(int dirfd, const char* path, UPDTDigest* digest, UPDT_FILE_IDENTITY* identity, std::string* error);

/// The identity of the file at path now (a link is not followed). false when nothing is there.
bool UPDTFileIdentityOf(int dirfd, const char* path, UPDT_FILE_IDENTITY* identity);
bool UPDTSameFile(const UPDT_FILE_IDENTITY& a, const UPDT_FILE_IDENTITY& b);

/// The identity of the file that st describes.
UPDT_FILE_IDENTITY UPDTFileIdentityFromStat(const struct stat& st);

/// What a patch directory holds, as sorted relative paths: its regular files (the manifest and its
/// signature at the top aside) and its directories.
struct UPDT_PATCH_ENTRIES {
  std::vector<std::string> files;
  std::vector<std::string> directories;
};

/// Walks dir: a link, device, FIFO or socket anywhere, a name that a manifest line cannot carry, or
/// a tree too deep or too large is an error. root_only: dir and every entry under it must also be
/// root's and writable by root alone (UPDTRootOnlyProblem), as the unit requires of what it runs.
bool UPDTPatchEntries(const char* dir, bool root_only, UPDT_PATCH_ENTRIES* entries, std::string* error);

/// The files of UPDTPatchEntries(dir, false).
bool UPDTPatchFileList(const char* dir, std::vector<std::string>* files, std::string* error);

/// The digest of every file under dir (UPDTPatchEntries), each read once; *identities (when given)
/// describes each file as it was read, *directories (when given) gets the directories.
bool UPDTPatchDigests(const char* dir, bool root_only, UPDT_MANIFEST* digests,
                      std::map<std::string, UPDT_FILE_IDENTITY>* identities, std::vector<std::string>* directories,
                      std::string* error);

/// The first of directories that the manifest does not cover (no listed path lies below it), or ""
/// when it covers them all. The manifest lists files alone, as sha256sum checks them.
std::string UPDTUncoveredDirectory(const UPDT_MANIFEST& manifest, const std::vector<std::string>& directories);

/// Why st is not root's and writable by root alone ("owned by uid ... with mode ..."), or "".
std::string UPDTRootOnlyProblem(const struct stat& st);

/// The mode lets the group or others write: the unit refuses such an entry of a patch it checks
/// (UPDTRootOnlyProblem), whoever owns it.
bool UPDTOthersMayWrite(mode_t mode);

/// The SHA-256 of what fd reads from its start, in one pass.
bool UPDTDigestFd(int fd, const std::string& name, UPDTDigest* digest, std::string* error);

/// The manifest's text: "<64 hex digits>  <path>\n" per path, sorted by path.
std::string UPDTManifestText(const UPDT_MANIFEST& manifest);

/// Reads a manifest's text strictly: every line as UPDTManifestText writes it (or with " *" before
/// the path, as sha256sum writes for binary mode), paths relative and without "." or ".." parts,
/// each path once.
bool UPDTManifestParse(const std::string& text, UPDT_MANIFEST* manifest, std::string* error);

/// A path can stand in a manifest line and names a file inside the patch directory.
bool UPDTManifestPathValid(const std::string& path);

/// The digest as 64 lowercase hex digits.
std::string UPDTDigestHex(const UPDTDigest& digest);

/// The digest that hex (exactly 64 hex digits, either case) spells; false when it spells none.
bool UPDTDigestFromHex(std::string_view hex, UPDTDigest* digest);

struct UPDTKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using UPDTKey = std::unique_ptr<EVP_PKEY, UPDTKeyFree>;

/// An Ed25519 public key from PEM text ("-----BEGIN PUBLIC KEY-----", as `openssl pkey -pubout`
/// writes it). Null with *error when the text holds no such key.
UPDTKey UPDTPublicKeyFromPem(const std::string& pem, std::string* error);

/// The signature is message's Ed25519 signature by key.
bool UPDTSignatureVerify(EVP_PKEY* key, const std::string& message, const std::string& signature);

/// Reads a regular file (not through a link) of at most max_size bytes; *st describes it.
bool UPDTReadSmallFile(int dirfd, const char* path, size_t max_size, std::string* content, struct stat* st,
                       std::string* error);

/// The name as it can go into a log line or a message: control characters, quotes and backslashes as
/// '?', cut to 200 bytes.
std::string UPDTPrintableName(const std::string& name);
