/*
 * Hashes the files of a patch directory, turns the digests into manifest text and back, and checks
 * an Ed25519 signature over such text. UPDTPatchDigests gets its list from UPDTPatchEntries, which
 * walks the tree and refuses whatever is neither a regular file nor a directory, and then opens
 * each listed path again to hash it and note its identity. The walk and UPDTManifestParse apply
 * the same UPDTManifestPathValid, so a path the walk accepts can also be read back from a
 * manifest. No state is kept between calls; results go into objects the caller owns, and after a
 * failure these may be partly filled.
 */
#include "patch_manifest.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "wlib/owners.h"

namespace {

// The walk recurses and holds two descriptors per level, so this bounds both stack and
// descriptors. The top is depth 0: a directory 16 levels below it is still read, one at 17 is
// refused.
constexpr int kMaxDepth = 16;
// Files and directories count together against this limit.
constexpr size_t kMaxFiles = 100000;
// In bytes, for the whole relative path and not for a single name.
constexpr size_t kMaxPathLength = 1024;
constexpr size_t kReadChunk = 256 << 10;

// The unit's OpenSSL configuration (or one named in the environment) must not load providers or change
// what these checks do.
void CryptoInit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); }

// Takes errno as it stands, so it has to run before another failing call overwrites it.
std::string ErrnoText(const std::string& what) { return what + ": " + strerror(errno); }

// Frees the context on every return path. ctx is null when the allocation failed, so users test it
// first; copying is deleted because two owners would free it twice.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  DigestContext() = default;
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

// What stays the same through the recursion; entries and error point to the caller's objects.
struct Walk {
  bool root_only;
  UPDT_PATCH_ENTRIES* entries;
  std::string* error;
};

// Passes everything when the walk does not ask for root-only entries; otherwise a problem goes
// into the walk's error under the name shown.
bool RootOnly(const Walk& walk, const struct stat& st, const std::string& shown) {
  if (!walk.root_only) return true;
  std::string problem = UPDTRootOnlyProblem(st);
  if (problem.empty()) return true;
  *walk.error = shown + ": " + problem;
  return false;
}

// Adds what lies under dirfd to the walk's entries. prefix is empty at the top and otherwise ends
// in a slash, so "packages/" and "a" join to "packages/a". dirfd stays the caller's to close.
bool WalkDirectory(Walk& walk, int dirfd, const std::string& prefix, int depth) {
  if (depth > kMaxDepth) {
    *walk.error = prefix + ": directories nested too deep";
    return false;
  }
  // The directory stream takes over the descriptor it is given, so it gets a duplicate; dirfd
  // itself is still needed for fstatat and openat below.
  int copy = dup(dirfd);
  if (copy < 0) {
    *walk.error = ErrnoText(prefix.empty() ? "." : prefix);
    return false;
  }
  wlib::Dir dir(fdopendir(copy));
  if (!dir.dir) {
    // A failed fdopendir has not taken over the duplicate.
    close(copy);
    *walk.error = ErrnoText(prefix.empty() ? "." : prefix);
    return false;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart, so it
  // must be zero before the call.
  errno = 0;
  while (struct dirent* entry = readdir(dir.dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    std::string path = prefix + name;
    if (!UPDTManifestPathValid(path)) {
      *walk.error = UPDTPrintableName(path) + ": a name the manifest cannot list";
      return false;
    }
    struct stat st;
    // Not following links makes a link show up as itself, so it ends in the refusal at the bottom
    // of the loop instead of passing as its target.
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      *walk.error = ErrnoText(UPDTPrintableName(path));
      return false;
    }
    // Comes before the manifest and signature are skipped below, so those two must meet the
    // ownership rule as well.
    if (!RootOnly(walk, st, UPDTPrintableName(path))) return false;
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW makes the open fail if the entry has become a link since fstatat looked at it.
      wlib::Fd sub(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.fd < 0) {
        *walk.error = ErrnoText(UPDTPrintableName(path));
        return false;
      }
      if (walk.entries->files.size() + walk.entries->directories.size() >= kMaxFiles) {
        *walk.error = "more files than a patch holds";
        return false;
      }
      walk.entries->directories.push_back(path);
      if (!WalkDirectory(walk, sub.fd, path + "/", depth + 1)) return false;
    } else if (S_ISREG(st.st_mode)) {
      // The manifest cannot hold its own digest, nor that of a signature made from it afterwards.
      // Only the top is exempt: a file of the same name in a subdirectory is listed like any
      // other.
      if (prefix.empty() && (path == UPDT_MANIFEST_NAME || path == UPDT_SIGNATURE_NAME)) continue;
      if (walk.entries->files.size() + walk.entries->directories.size() >= kMaxFiles) {
        *walk.error = "more files than a patch holds";
        return false;
      }
      walk.entries->files.push_back(path);
    } else {
      *walk.error = UPDTPrintableName(path) + ": not a regular file or directory";
      return false;
    }
    // The calls in the loop body may have left errno set, which would look like a readdir failure
    // after the loop.
    errno = 0;
  }
  if (errno != 0) {
    *walk.error = ErrnoText(prefix.empty() ? "." : prefix);
    return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool UPDTDigestFd(int fd, const std::string& name, UPDTDigest* digest, std::string* error) {
  // The digest covers the whole file wherever the descriptor stood before; one that cannot seek,
  // such as a pipe, fails here.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    *error = ErrnoText(UPDTPrintableName(name));
    return false;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // Has to precede the first other OpenSSL call, since the library initialises itself on first use
  // and would then load the configuration.
  CryptoInit();
  DigestContext md;
  if (!md.ctx || EVP_DigestInit_ex(md.ctx, EVP_sha256(), nullptr) != 1) {
    *error = "the SHA-256 digest is not available";
    return false;
  }
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kReadChunk]);
  for (;;) {
    ssize_t n = read(fd, buf.get(), kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText(UPDTPrintableName(name));
      return false;
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.ctx, buf.get(), static_cast<size_t>(n));
  }
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md.ctx, digest->data(), &length) != 1 || length != digest->size()) {
    *error = "the SHA-256 digest failed";
    return false;
  }
  return true;
}

bool UPDTDigestFile(int dirfd, const char* path, UPDTDigest* digest, UPDT_FILE_IDENTITY* identity, std::string* error) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
  // refuses it.
  wlib::Fd fd(openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    *error = ErrnoText(UPDTPrintableName(path));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = UPDTPrintableName(path) + ": not a regular file";
    return false;
  }
  if (!UPDTDigestFd(fd.fd, path, digest, error)) return false;
  // st was taken before the first read, so a write made during the hashing shows up as a
  // difference when the identity is compared later.
  if (identity) *identity = UPDTFileIdentityFromStat(st);
  return true;
}

bool UPDTFileIdentityOf(int dirfd, const char* path, UPDT_FILE_IDENTITY* identity) {
  struct stat st;
  if (fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  *identity = UPDTFileIdentityFromStat(st);
  return true;
}

UPDT_FILE_IDENTITY UPDTFileIdentityFromStat(const struct stat& st) {
  UPDT_FILE_IDENTITY id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.size = st.st_size;
  id.mtime = st.st_mtim;
  id.ctime = st.st_ctim;
  return id;
}

// ctime is compared too because mtime can be set back: a file rewritten at the same size with its
// old mtime restored still differs in ctime. A mere chmod therefore also counts as a change.
bool UPDTSameFile(const UPDT_FILE_IDENTITY& a, const UPDT_FILE_IDENTITY& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
         a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

bool UPDTPatchEntries(const char* dir, bool root_only, UPDT_PATCH_ENTRIES* entries, std::string* error) {
  *entries = UPDT_PATCH_ENTRIES();
  wlib::Fd root(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (root.fd < 0 || fstat(root.fd, &st) != 0) {
    *error = ErrnoText(dir);
    return false;
  }
  Walk walk{root_only, entries, error};
  // The walk checks only what it finds inside a directory, so the top needs its own check.
  if (!RootOnly(walk, st, UPDTPrintableName(dir))) return false;
  if (!WalkDirectory(walk, root.fd, "", 0)) return false;
  // readdir gives no useful order; sorting makes the result the same for the same tree.
  std::sort(entries->files.begin(), entries->files.end());
  std::sort(entries->directories.begin(), entries->directories.end());
  return true;
}

bool UPDTPatchFileList(const char* dir, std::vector<std::string>* files, std::string* error) {
  UPDT_PATCH_ENTRIES entries;
  // Cleared first, so a failed call leaves the list empty.
  files->clear();
  if (!UPDTPatchEntries(dir, false, &entries, error)) return false;
  *files = std::move(entries.files);
  return true;
}

bool UPDTPatchDigests(const char* dir, bool root_only, UPDT_MANIFEST* digests,
                      std::map<std::string, UPDT_FILE_IDENTITY>* identities, std::vector<std::string>* directories,
                      std::string* error) {
  UPDT_PATCH_ENTRIES entries;
  if (!UPDTPatchEntries(dir, root_only, &entries, error)) return false;
  wlib::Fd dirfd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.fd < 0) {
    *error = ErrnoText(dir);
    return false;
  }
  // A file that has vanished or become a link since the walk fails the whole call. emplace keeps
  // an entry that is already there, so the caller's maps should start out empty.
  for (const std::string& path : entries.files) {
    UPDTDigest digest;
    UPDT_FILE_IDENTITY identity;
    if (!UPDTDigestFile(dirfd.fd, path.c_str(), &digest, &identity, error)) return false;
    digests->digests.emplace(path, digest);
    if (identities) identities->emplace(path, identity);
  }
  if (directories) *directories = std::move(entries.directories);
  return true;
}

// Paths below a directory sort together, starting at the first one not less than "dir/". For
// "packages", a listed "packages.txt" sorts before "packages/" and is passed over, while
// "packages/a" is found and covers it. The slash also keeps "packages2/a" from counting.
std::string UPDTUncoveredDirectory(const UPDT_MANIFEST& manifest, const std::vector<std::string>& directories) {
  for (const std::string& dir : directories) {
    std::string below = dir + "/";
    auto first = manifest.digests.lower_bound(below);
    if (first == manifest.digests.end() || first->first.compare(0, below.size(), below) != 0) return dir;
  }
  return "";
}

bool UPDTOthersMayWrite(mode_t mode) { return (mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string UPDTRootOnlyProblem(const struct stat& st) {
  if (st.st_uid == 0 && !UPDTOthersMayWrite(st.st_mode)) return "";
  char text[128];
  // The mask drops the file type bits, so a regular file with mode 0664 is reported as 0664.
  snprintf(text, sizeof text, "owned by uid %u with mode %04o (must be root's, writable by root alone)",
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

bool UPDTManifestPathValid(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathLength || path.front() == '/') return false;
  for (char c : path) {
    // sha256sum escapes these; a manifest of this patch format never needs them.
    if (c == '\n' || c == '\r' || c == '\\' || c == '\0') return false;
  }
  size_t start = 0;
  // The bound includes path.size() so that a trailing slash yields one last, empty part: "a/"
  // gives "a" and then "", and is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The length test keeps both indexes in range. "a7" becomes 10 << 4 | 7, which is 167. After a bad
// digit the bytes before it have already been written.
bool UPDTDigestFromHex(std::string_view hex, UPDTDigest* digest) {
  if (hex.size() != digest->size() * 2) return false;
  for (size_t i = 0; i < digest->size(); ++i) {
    int high = HexValue(hex[2 * i]);
    int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    (*digest)[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

std::string UPDTDigestHex(const UPDTDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string UPDTManifestText(const UPDT_MANIFEST& manifest) {
  std::string text;
  // The map's order fixes the line order, so equal manifests give identical bytes, which matters
  // because the signature covers the exact text.
  for (const auto& [path, digest] : manifest.digests) text += UPDTDigestHex(digest) + "  " + path + "\n";
  return text;
}

// Empty text parses as an empty manifest. Lines need not be sorted.
bool UPDTManifestParse(const std::string& text, UPDT_MANIFEST* manifest, std::string* error) {
  manifest->digests.clear();
  size_t start = 0;
  int line_number = 0;
  while (start < text.size()) {
    ++line_number;
    size_t end = text.find('\n', start);
    std::string where = "manifest line " + std::to_string(line_number);
    // Requiring the final newline catches a text cut off in the middle of its last path.
    if (end == std::string::npos) {
      *error = where + ": no line end";
      return false;
    }
    std::string line = text.substr(start, end - start);
    start = end + 1;
    UPDTDigest digest;
    // 64 digits, two separator characters and at least one byte of path make 67; the test also
    // keeps the fixed offsets below within the line.
    if (line.size() < 67 || (line.compare(64, 2, "  ") != 0 && line.compare(64, 2, " *") != 0)) {
      *error = where + ": not \"<digest>  <path>\"";
      return false;
    }
    if (!UPDTDigestFromHex(std::string_view(line).substr(0, 64), &digest)) {
      *error = where + ": the digest is not 64 hex digits";
      return false;
    }
    std::string path = line.substr(66);
    // This also refuses text with CRLF line ends, as the carriage return stays at the end of the
    // path.
    if (!UPDTManifestPathValid(path)) {
      *error = where + ": the path must be relative, without \".\" or \"..\" parts";
      return false;
    }
    if (!manifest->digests.emplace(path, digest).second) {
      *error = where + ": " + UPDTPrintableName(path) + " listed twice";
      return false;
    }
  }
  return true;
}

UPDTKey UPDTPublicKeyFromPem(const std::string& pem, std::string* error) {
  CryptoInit();
  // The BIO reads pem's bytes in place, without a copy.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) {
    *error = "out of memory";
    return nullptr;
  }
  UPDTKey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    *error = "not a PEM public key";
    return nullptr;
  }
  // UPDTSignatureVerify names no digest and expects a fixed signature length, which suits this key
  // type.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *error = "not an Ed25519 key";
    return nullptr;
  }
  return key;
}

bool UPDTSignatureVerify(EVP_PKEY* key, const std::string& message, const std::string& signature) {
  if (!key || signature.size() != UPDT_SIGNATURE_SIZE) return false;
  CryptoInit();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest type stays null because Ed25519 does its own hashing, and it takes the message in
  // one call, not in pieces.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
  // Only 1 means a match; a mismatch gives 0 and an error may give a negative value, so a plain
  // truth test would accept errors.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

bool UPDTReadSmallFile(int dirfd, const char* path, size_t max_size, std::string* content, struct stat* st,
                       std::string* error) {
  wlib::Fd fd(openat(dirfd, path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0 || fstat(fd.fd, st) != 0) {
    *error = ErrnoText(path);
    return false;
  }
  if (!S_ISREG(st->st_mode)) {
    *error = std::string(path) + ": not a regular file";
    return false;
  }
  // Checked before the buffer is allocated, so max_size bounds the memory used.
  if (static_cast<unsigned long long>(st->st_size) > max_size) {
    *error = std::string(path) + ": larger than " + std::to_string(max_size) + " bytes";
    return false;
  }
  content->assign(static_cast<size_t>(st->st_size), '\0');
  size_t got = 0;
  while (got < content->size()) {
    ssize_t n = read(fd.fd, content->data() + got, content->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = ErrnoText(path);
      return false;
    }
    // The file has become shorter than fstat reported.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file that changed size while it was read is taken as what was read.
  content->resize(got);
  return true;
}

std::string UPDTPrintableName(const std::string& name) {
  std::string out = name.substr(0, 200);
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    // Each replaced byte becomes one '?', so the length stays. Bytes from 0x80 up pass through,
    // which keeps UTF-8 names readable, though the cut at 200 bytes may split a character.
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') c = '?';
  }
  return out;
}
