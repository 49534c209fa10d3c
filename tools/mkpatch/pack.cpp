// "pack": a patch directory in one tar file for shipping, as the unit's receive takes it into upd@te:
// the manifest, its signature and the checksum record first, then the other members at the top,
// regular files and their directories only, owned by root, modes 0644 or 0755, names sorted and every
// time 0, so that one directory always packs to the same bytes.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mkpatch.h"
#include "patch_facts.h"
#include "patch_manifest.h"
#include "patch_signature.h"
#include "tar_format.h"
#include "wlib/checksum.h"
#include "wlib/fs.h"
#include "wlib/owners.h"

namespace {

// A name relative to the patch directory, without a trailing slash even for a directory.
struct Member {
  std::string name;
  bool directory;
};

int PackUsage() {
  fprintf(stderr, "mkpatch: usage: mkpatch pack PATCHDIR OUT.tar [--fix-modes] [--trusted KEY]...\n");
  return kExitUsage;
}

// The members in the order they are written: a directory before what it holds, names sorted bytewise.
bool ListMembers(const char* dir, std::vector<Member>* members, std::string* error) {
  UPDT_PATCH_ENTRIES entries;
  if (!UPDTPatchEntries(dir, false, &entries, error)) return false;
  for (const char* top : {UPDT_MANIFEST_NAME, UPDT_SIGNATURE_NAME}) {
    struct stat st;
    std::string path = std::string(dir) + "/" + top;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      *error = path + ": not a regular file (links and special files cannot be shipped)";
      return false;
    }
    entries.files.push_back(top);
  }
  for (auto& f : entries.files) members->push_back({f, false});
  for (auto& d : entries.directories) members->push_back({d, true});
  // The unit's receive takes the manifest and its signature first, then the record, so that it knows
  // every member's digest and size before the member comes.
  auto rank = [](const Member& m) {
    if (m.directory) return 3;
    if (m.name == UPDT_MANIFEST_NAME) return 0;
    if (m.name == UPDT_SIGNATURE_NAME) return 1;
    return m.name == WLIB_CHECKSUM_RECORD ? 2 : 3;
  };
  auto key = [](const Member& m) { return m.directory ? m.name + "/" : m.name; };
  std::sort(members->begin(), members->end(),
            [&](const Member& a, const Member& b) { return rank(a) != rank(b) ? rank(a) < rank(b) : key(a) < key(b); });
  return true;
}

// A signed patch is shipped only as it was signed: with keys, the signature must verify with one of
// them; without, every file must still match the signed manifest (nothing edited after signing).
bool CheckSigned(const char* dir, const std::vector<const char*>& trusted, std::string* error) {
  std::string base = dir;
  struct stat st;
  bool has_sig = lstat((base + "/" + UPDT_SIGNATURE_NAME).c_str(), &st) == 0;
  if (!trusted.empty()) {
    // Each key file must be readable: the first one that fails ends the check, even when another
    // key would have matched.
    std::vector<UPDTKey> keys;
    for (const char* path : trusted) {
      keys.push_back(MkpatchReadPublicKey(path, error));
      if (!keys.back()) return false;
    }
    UPDT_AUTHENTICITY auth;
    UPDTPatchCheckSigned(dir, keys, false, &auth);
    if (!auth.refusal.empty()) *error = base + ": NOT AUTHENTIC: " + auth.refusal;
    return auth.refusal.empty();
  }
  // Without keys and without a signature there is nothing to compare, so the patch passes as
  // unsigned.
  if (!has_sig) return true;
  std::string text;
  UPDT_MANIFEST signed_manifest;
  UPDT_MANIFEST now;
  std::vector<std::string> directories;
  // Hashes the directory as it is now, to be compared with the digests listed when it was signed.
  // The steps are chained, so error holds the message of the first one that failed.
  if (!UPDTReadSmallFile(AT_FDCWD, (base + "/" + UPDT_MANIFEST_NAME).c_str(), UPDT_MANIFEST_MAX_SIZE, &text, &st,
                         error) ||
      !UPDTManifestParse(text, &signed_manifest, error) ||
      !UPDTPatchDigests(dir, false, &now, nullptr, &directories, error)) {
    *error = base + ": signed, but " + *error;
    return false;
  }
  // This pass finds files that were added or edited since signing. A deleted file has no entry in
  // now, so it takes the second loop, over the signed manifest, to notice it.
  for (const auto& [path, digest] : now.digests) {
    auto it = signed_manifest.digests.find(path);
    if (it == signed_manifest.digests.end() || it->second != digest) {
      *error = base + "/" + UPDTPrintableName(path) +
               (it == signed_manifest.digests.end() ? ": not in the signed manifest"
                                                    : ": its digest does not match the signed manifest") +
               " (changed after signing: sign again with mkpatch sign)";
      return false;
    }
  }
  for (const auto& [path, digest] : signed_manifest.digests) {
    if (!now.digests.contains(path)) {
      *error = base + "/" + UPDTPrintableName(path) + ": listed in the signed manifest but missing";
      return false;
    }
  }
  // Digests exist for files only, so a directory the manifest says nothing about would pass both
  // loops; it is looked for separately.
  std::string uncovered = UPDTUncoveredDirectory(signed_manifest, directories);
  if (!uncovered.empty()) {
    *error = base + "/" + UPDTPrintableName(uncovered) + ": a directory the signed manifest does not cover";
    return false;
  }
  return true;
}

// The mode a member is shipped with: 0644, or 0755 for a directory and a file with an x bit, as the
// unit's receive writes it. Unless fix_modes (which drops them), a set-uid, set-gid or sticky bit is
// refused (the receive refuses it), and so is an entry its group or others may write (the unit's
// service refuses it).
bool ShippedMode(const std::string& path, const struct stat& st, bool fix_modes, mode_t* mode, std::string* error) {
  if (!fix_modes && (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX))) {
    char text[160];
    snprintf(text, sizeof text,
             ": mode %04o: a set-uid, set-gid or sticky bit, which the unit's receive refuses: chmod it, or pack "
             "with --fix-modes",
             static_cast<unsigned>(st.st_mode & 07777));
    *error = UPDTPrintableName(path) + text;
    return false;
  }
  if (!fix_modes && UPDTOthersMayWrite(st.st_mode)) {
    *error = OthersMayWriteText(path, st.st_mode) +
             ", which the unit's update service refuses (72): chmod go-w it, or pack with --fix-modes";
    return false;
  }
  *mode = S_ISDIR(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) ? 0755 : 0644;
  return true;
}

// Every member's mode before anything is written.
bool CheckModes(const char* dir, const std::vector<Member>& members, bool fix_modes, std::string* error) {
  for (const Member& m : members) {
    const std::string path = std::string(dir) + "/" + m.name;
    struct stat st;
    mode_t mode;
    if (lstat(path.c_str(), &st) != 0) {
      *error = path + ": " + strerror(errno);
      return false;
    }
    if (!ShippedMode(path, st, fix_modes, &mode, error)) return false;
  }
  return true;
}

// The output must not land inside the patch it packs: the next pack or signature would take it in.
bool OutsidePatch(const char* dir, const std::string& out, std::string* error) {
  // Takes the directory part of the output path: "x.tar" gives ".", "out/x.tar" gives "out/" and
  // "/x.tar" gives "/". The directory is resolved rather than the file, which need not exist yet;
  // the directory itself must.
  std::string out_dir = out.find('/') == std::string::npos ? "." : out.substr(0, out.rfind('/') + 1);
  wlib::CString real_dir(realpath(dir, nullptr));
  wlib::CString real_out(realpath(out_dir.c_str(), nullptr));
  if (!real_dir || !real_out) {
    *error = std::string(real_dir ? out_dir : dir) + ": " + strerror(errno);
    return false;
  }
  std::string d = real_dir.get();
  std::string o = std::string(real_out.get()) + "/";
  // Both sides end in a slash so that only whole path components match. With the patch in /w/p, an
  // output in /w/p2 compares "/w/p2/" with "/w/p/" and is accepted, while one in /w/p itself or
  // below it is refused.
  if (o.compare(0, d.size() + 1, d + "/") == 0) {
    *error = out + ": lies inside the patch directory " + dir + "; write it elsewhere";
    return false;
  }
  return true;
}

// Wraps a descriptor it does not own or close. When Put fails, PutFile and PutDirectory return
// false without a message, and MkpatchPack then reports errno.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  bool Put(const char* data, size_t size) const { return wlib::WriteAll(fd_, data, size); }

 private:
  int fd_;
};

bool PutFile(const char* dir, const Member& m, bool fix_modes, Writer* out, std::string* error) {
  const std::string path = std::string(dir) + "/" + m.name;
  wlib::Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (fd.fd < 0 || fstat(fd.fd, &st) != 0) {
    *error = path + ": " + strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kTarMaxSize) {
    *error = path + (S_ISREG(st.st_mode) ? ": larger than a tar member holds (8 GiB)" : ": not a regular file");
    return false;
  }
  char block[kTarBlock];
  mode_t mode;
  if (!ShippedMode(path, st, fix_modes, &mode, error)) return false;
  if (!TarHeader(m.name, false, mode, static_cast<uint64_t>(st.st_size), 0, block)) {
    *error = path + ": the name is too long for a tar header (100 characters, 255 with its directories)";
    return false;
  }
  if (!out->Put(block, kTarBlock)) return false;
  uint64_t left = static_cast<uint64_t>(st.st_size);
  static char buf[1 << 16];
  while (left > 0) {
    ssize_t n = read(fd.fd, buf, std::min<uint64_t>(left, sizeof buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = path + (n == 0 ? ": shrank while it was packed" : std::string(": ") + strerror(errno));
      return false;
    }
    if (!out->Put(buf, static_cast<size_t>(n))) return false;
    left -= static_cast<uint64_t>(n);
  }
  memset(block, 0, sizeof block);
  return out->Put(block, TarPadding(static_cast<uint64_t>(st.st_size)));
}

bool PutDirectory(const char* dir, const Member& m, bool fix_modes, Writer* out, std::string* error) {
  const std::string path = std::string(dir) + "/" + m.name;
  struct stat st;
  char block[kTarBlock];
  if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = path + ": no longer a directory";
    return false;
  }
  mode_t mode;
  if (!ShippedMode(path, st, fix_modes, &mode, error)) return false;
  if (!TarHeader(m.name, true, mode, 0, 0, block)) {
    *error = path + ": the name is too long for a tar header";
    return false;
  }
  return out->Put(block, kTarBlock);
}

struct Archive {
  const char* dir;
  const std::vector<Member>* members;
  bool fix_modes;
  std::string* error;  // what failed, when it was a member
};

// The members in order, then the two empty blocks that end a tar file.
bool WriteArchive(int fd, void* context) {
  auto* archive = static_cast<Archive*>(context);
  Writer writer(fd);
  for (const Member& m : *archive->members) {
    errno = 0;
    bool ok = m.directory ? PutDirectory(archive->dir, m, archive->fix_modes, &writer, archive->error)
                          : PutFile(archive->dir, m, archive->fix_modes, &writer, archive->error);
    if (!ok) return false;
  }
  char end[2 * kTarBlock] = {};
  return writer.Put(end, sizeof end);
}
}  // namespace

int MkpatchPack(int argc, char** argv) {
  static const struct option kOptions[] = {
      {"trusted", required_argument, nullptr, 't'}, {"fix-modes", no_argument, nullptr, 'm'}, {nullptr, 0, nullptr, 0}};
  std::vector<const char*> trusted;
  bool fix_modes = false;
  optind = 0;
  opterr = 0;
  int c;
  while ((c = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    if (c == 'm') {
      fix_modes = true;
    } else if (c == 't') {
      trusted.push_back(optarg);
    } else {
      fprintf(stderr, "mkpatch: pack: %s: unknown option or missing value\n", argv[optind - 1]);
      return PackUsage();
    }
  }
  if (argc - optind != 2) return PackUsage();
  const char* dir = argv[optind];
  const std::string out = argv[optind + 1];
  std::string error;
  std::vector<Member> members;
  if (!ListMembers(dir, &members, &error) || !CheckSigned(dir, trusted, &error) ||
      !CheckModes(dir, members, fix_modes, &error) || !OutsidePatch(dir, out, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  struct stat st;
  if (lstat((std::string(dir) + "/" + UPDT_SIGNATURE_NAME).c_str(), &st) != 0) {
    fprintf(stderr,
            "mkpatch: warning: %s: the patch is not signed (no %s): a unit that trusts keys refuses it (72); "
            "sign it with mkpatch sign\n",
            dir, UPDT_SIGNATURE_NAME);
  }
  Archive archive{dir, &members, fix_modes, &error};
  WLIB_FILE_REPLACE how = WLIBCFileReplaceHow(0644);
  how.fresh_name = 1;
  how.dir_flush_optional = 1;
  WLIB_FILE_REPLACE_RESULT result = WLIBCFileReplacePath(out.c_str(), &how, WriteArchive, &archive);
  if (result == WLIB_REPLACE_CREATE) {
    fprintf(stderr, "mkpatch: cannot create a temporary file beside %s: %s\n", out.c_str(), strerror(errno));
    return kExitFailed;
  }
  if (result != WLIB_REPLACE_DONE && result != WLIB_REPLACE_DIR_FLUSH) {
    if (error.empty()) error = "cannot write " + out + ": " + strerror(errno);
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  uint64_t bytes = 0;
  if (stat(out.c_str(), &st) == 0) bytes = static_cast<uint64_t>(st.st_size);
  size_t files =
      static_cast<size_t>(std::count_if(members.begin(), members.end(), [](const Member& m) { return !m.directory; }));
  printf("%s: %zu file%s of %s, %llu bytes\n", out.c_str(), files, files == 1 ? "" : "s", dir,
         static_cast<unsigned long long>(bytes));
  return kExitOk;
}
