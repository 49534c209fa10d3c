/*
 * Gathers names, sizes, directories and permission modes of a patch into a PatchFacts, either by
 * stat on a directory or in one forward pass over a tar. The tar pass digests each file as its
 * bytes go by, and only once all the names are known strips a shared leading directory, so that
 * names come out relative to the patch. Both readers end by passing their modes to
 * FirstOthersMayWrite; a hit is recorded in others_may_write and does not fail the read. Callers
 * should pass an empty PatchFacts, since entries are added to it and a failed tar read can leave
 * it partly filled.
 */
#include "patch_facts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "patch_files.h"
#include "patch_signature.h"
#include "tar_format.h"
#include "wlib/archive.h"
#include "wlib/owners.h"

namespace {
constexpr const char kRootfs[] = PATCH_FILE_ROOT_ARCHIVE;
// The longest extended header taken (a pax record or a GNU long name).
constexpr size_t kExtendedHeaderMax = 64 << 10;

// The first of modes (by name; a directory before what it holds) that its group or others may write.
std::string FirstOthersMayWrite(const std::map<std::string, mode_t>& modes) {
  for (const auto& [name, mode] : modes) {
    if (UPDTOthersMayWrite(mode)) return OthersMayWriteText(name, mode);
  }
  return "";
}

}  // namespace

std::string OthersMayWriteText(const std::string& name, mode_t mode) {
  // The buffer holds only the fixed part, 40 characters and the terminator, so a name of any
  // length is joined outside it. The mask drops the file type bits: 0100664 prints as 0664.
  char text[64];
  snprintf(text, sizeof text, ": mode %04o: writable by group or others", static_cast<unsigned>(mode & 07777));
  return UPDTPrintableName(name) + text;
}

bool ReadPatchDirectory(const char* dir, PatchFacts* facts, std::string* error) {
  UPDT_PATCH_ENTRIES entries;
  if (!UPDTPatchEntries(dir, false, &entries, error)) return false;
  // Both names are appended without checking that they exist; the lstat below passes over a
  // missing one, so an unsigned directory still reads.
  entries.files.push_back(UPDT_MANIFEST_NAME);
  entries.files.push_back(UPDT_SIGNATURE_NAME);
  std::map<std::string, mode_t> modes;
  for (const auto& name : entries.files) {
    struct stat st;
    if (lstat((std::string(dir) + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      facts->files[name] = static_cast<uint64_t>(st.st_size);
      modes[name] = st.st_mode;
    }
  }
  for (const auto& name : entries.directories) {
    struct stat st;
    if (lstat((std::string(dir) + "/" + name).c_str(), &st) == 0) modes[name] = st.st_mode;
  }
  facts->others_may_write = FirstOthersMayWrite(modes);
  facts->directories = entries.directories;
  facts->form = "directory";
  // O_NOFOLLOW refuses a symlink as the last component, and O_NONBLOCK keeps the open from waiting
  // on a FIFO. If the archive cannot be opened or read, heads simply gets no entry.
  wlib::Fd rootfs(open((std::string(dir) + "/" + kRootfs).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  char head[WLIBC_ARCHIVE_HEAD_BYTES];
  ssize_t n = rootfs.fd < 0 ? -1 : pread(rootfs.fd, head, sizeof head, 0);
  if (n > 0) facts->heads[kRootfs].assign(head, static_cast<size_t>(n));
  return true;
}

bool ReadPatchTar(const char* path, PatchFacts* facts, std::string* error) {
  wlib::Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    *error = std::string(path) + ": " + strerror(errno);
    return false;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  char block[kTarBlock];
  // Static and shared by contents and padding, so two calls must not run at once.
  static char buf[1 << 16];
  // Loops because read may return less than asked, as a pipe does. A size of 0 succeeds without
  // reading, which members that need no padding rely on.
  auto read_exact = [&fd](char* into, size_t size) {
    size_t got = 0;
    while (got < size) {
      ssize_t n = read(fd.fd, into + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  std::map<std::string, std::string> small;
  std::vector<std::string> dirs;
  std::map<std::string, mode_t> modes;  // by name inside the archive
  std::string long_name;
  std::string pax_path;
  std::string pax_size;  // what a GNU or pax header says of the next member
  for (;;) {
    if (!read_exact(block, kTarBlock)) {
      *error = std::string(path) + ": ends before the archive's end block: cut short, or not a tar archive";
      return false;
    }
    TarMember m;
    std::string why;
    TarRead r = TarParseHeader(block, &m, &why);
    if (r == TarRead::kEnd) break;
    if (r == TarRead::kMember && (m.type == 'x' || m.type == 'g' || m.type == 'L' || m.type == 'K')) {
      // Extended headers, as tar and Python write them: the path and size of the next member.
      std::string data(static_cast<size_t>(std::min<uint64_t>(m.size, kExtendedHeaderMax)), '\0');
      if (m.size > kExtendedHeaderMax || !read_exact(data.data(), data.size()) ||
          !read_exact(buf, static_cast<size_t>(TarPadding(m.size)))) {
        *error = std::string(path) + ": an extended header is too long or cut short";
        return false;
      }
      if (m.type == 'L') long_name = data.substr(0, data.find('\0'));
      if (m.type == 'x') TarPaxRecords(data, &pax_path, &pax_size);
      continue;
    }
    // The pax path is applied after the GNU name, so it wins when both are given. The size must be
    // replaced before the contents are read, as it drives both the read loop and the padding. All
    // three are then cleared, so they describe one member only.
    if (r == TarRead::kMember && !long_name.empty()) m.name = long_name;
    if (r == TarRead::kMember && !pax_path.empty()) m.name = pax_path;
    if (r == TarRead::kMember && !pax_size.empty()) m.size = strtoull(pax_size.c_str(), nullptr, 10);
    long_name.clear();
    pax_path.clear();
    pax_size.clear();
    if (r == TarRead::kMember && m.type == '5' && TarIsTopMember(m.name)) {
      modes["."] = m.mode;
      continue;
    }
    std::string name = r == TarRead::kBad ? "" : TarInsideName(m.name);
    if (r == TarRead::kBad || name.empty() || (m.type != '0' && m.type != '5')) {
      *error = std::string(path) + ": " +
               (r == TarRead::kBad
                    ? why
                    : UPDTPrintableName(m.name) + ": not taken (only regular files and directories inside the patch)");
      return false;
    }
    modes[name] = m.mode;
    if (m.type == '5') {
      dirs.push_back(name);
      continue;
    }
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
    bool keep = false;
    // Matched at any depth, because the leading directory is not known until the last member: both
    // "VERSION" and "p/VERSION" are kept.
    for (const std::string base : {PATCH_FILE_VERSION, UPDT_MANIFEST_NAME, UPDT_SIGNATURE_NAME}) {
      keep = keep || name == base || name.ends_with("/" + base);
    }
    std::string content;
    std::string head;
    for (uint64_t left = m.size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
      if (!read_exact(buf, n)) {
        *error = std::string(path) + ": " + UPDTPrintableName(name) + ": cut short";
        return false;
      }
      EVP_DigestUpdate(md.get(), buf, n);
      if (keep && content.size() + n <= UPDT_MANIFEST_MAX_SIZE) content.append(buf, n);
      if (head.empty()) head.assign(buf, std::min<size_t>(n, WLIBC_ARCHIVE_HEAD_BYTES));
      left -= n;
    }
    // The fill up to the block boundary must be consumed, or the next header would be read from
    // the wrong offset.
    if (!read_exact(buf, static_cast<size_t>(TarPadding(m.size)))) {
      *error = std::string(path) + ": cut short";
      return false;
    }
    UPDTDigest digest;
    EVP_DigestFinal_ex(md.get(), digest.data(), nullptr);
    if (facts->files.contains(name)) {
      *error = std::string(path) + ": " + UPDTPrintableName(name) + ": in the archive twice";
      return false;
    }
    facts->files[name] = m.size;
    facts->digests[name] = digest;
    facts->heads[name] = head;
    if (keep) small[name] = content;
  }
  // As the update service unpacks it: the files at the top, or all under one leading directory.
  std::string top;
  // With "p/VERSION" and "p/a/b" top becomes "p/". One file without a slash, or a second first
  // component, clears it and nothing is stripped.
  for (const auto& [name, size] : facts->files) {
    size_t slash = name.find('/');
    std::string first = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    if (first.empty() || (!top.empty() && first != top)) {
      top.clear();
      break;
    }
    top = first;
  }
  // substr throws if a name is shorter than top, so callers pass only names known to start with
  // it.
  auto strip = [&top](const std::string& name) { return name.substr(top.size()); };
  if (!top.empty()) {
    PatchFacts stripped;
    for (const auto& [name, size] : facts->files) stripped.files[strip(name)] = size;
    for (const auto& [name, digest] : facts->digests) stripped.digests[strip(name)] = digest;
    for (const auto& [name, head] : facts->heads) stripped.heads[strip(name)] = head;
    facts->files.swap(stripped.files);
    facts->digests.swap(stripped.digests);
    facts->heads.swap(stripped.heads);
  }
  // A map, so that a directory with its own member and the same one implied by a file's path are
  // listed once, in name order.
  std::map<std::string, bool> all_dirs;
  for (const auto& d : dirs) {
    // With top "p/", the member "p" is dropped, "p/a" becomes "a", and "q" is left out.
    if ((d + "/").compare(0, top.size(), top) == 0 && d + "/" != top) all_dirs[strip(d)] = true;
  }
  for (const auto& [name, size] : facts->files) {
    // Adds each parent of a file, as a tar need not list them: "a/b/c" gives "a" and "a/b".
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      all_dirs[name.substr(0, slash)] = true;
    }
  }
  for (const auto& [d, unused] : all_dirs) facts->directories.push_back(d);
  for (const auto& [name, content] : small) {
    if (name.size() >= top.size() && facts->files.contains(strip(name))) facts->small[strip(name)] = content;
  }
  std::map<std::string, mode_t> inside;
  for (const auto& [name, mode] : modes) {
    // "." stands for the patch directory itself, so it is kept whatever top is.
    if (name == ".") {
      inside[name] = mode;
    } else if (name.size() > top.size() && name.compare(0, top.size(), top) == 0) {
      inside[strip(name)] = mode;
    }
  }
  facts->others_may_write = FirstOthersMayWrite(inside);
  facts->form = "tar";
  return true;
}
