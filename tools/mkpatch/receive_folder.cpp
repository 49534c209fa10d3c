#include "receive_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "patch_manifest.h"
#include "wlib/fs.h"

namespace {

constexpr size_t kSuffix = 6;

// Made first in every folder this tool fills or removes: root's alone, so only a folder of this tool's
// own can hold it, whatever name a user on the volume gave it meanwhile.
constexpr char kPartialMark[] = ".receive-partial";

bool MarkPartial(int folder_fd) {
  wlib::Fd mark(openat(folder_fd, kPartialMark, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return mark.fd >= 0;
}

bool IsMarkedPartial(int folder_fd) {
  struct stat st;
  return fstatat(folder_fd, kPartialMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         st.st_uid == geteuid();
}

// name in parent_fd leads to the directory open as fd.
bool NameLeadsTo(int parent_fd, const std::string& name, int fd) {
  struct stat at;
  struct stat held;
  return fstatat(parent_fd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &held) == 0 &&
         at.st_dev == held.st_dev && at.st_ino == held.st_ino;
}

std::string Errno(const std::string& what) { return what + ": " + strerror(errno); }

// kSuffix letters and digits, as mkdtemp picks them.
std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kSuffix] = {};
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    for (size_t i = 0; i < kSuffix; ++i) bytes[i] = static_cast<unsigned char>(getpid() >> i ^ i * 37);
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

// Renames name to prefix + a fresh suffix below parent_fd, never over anything; the new name.
bool RenameFresh(int parent_fd, const std::string& name, const std::string& prefix, std::string* to) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    *to = prefix + RandomSuffix();
    if (renameat2(parent_fd, name.c_str(), parent_fd, to->c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// A partial folder of an earlier receive at name: our own directory, holding the mark.
wlib::Fd OpenPartial(int parent_fd, const char* name) {
  wlib::Fd folder(openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (folder.fd < 0 || fstat(folder.fd, &st) != 0 || st.st_uid != geteuid() || !IsMarkedPartial(folder.fd)) {
    return wlib::Fd();
  }
  return folder;
}

}  // namespace

std::string ReceiveFolderPrefix(const std::string& base) { return "." + base + ".receive-"; }

ReceiveFolder::ReceiveFolder(const std::string& dir) : dir_(dir) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  size_t slash = dir_.rfind('/');
  parent_ = slash == std::string::npos ? "." : slash == 0 ? "/" : dir_.substr(0, slash);
  base_ = slash == std::string::npos ? dir_ : dir_.substr(slash + 1);
}

ReceiveFolder::~ReceiveFolder() {
  std::string ignored;
  Drop(&ignored);
}

bool ReceiveFolder::Open(std::string* error) {
  if (base_.empty() || base_ == "." || base_ == ".." || base_.size() > 200) {
    *error = dir_ + ": not a name a patch directory can have";
    return false;
  }
  parent_fd_.Reset(open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd_.fd < 0) {
    *error = Errno(parent_);
    return false;
  }
  // Partial folders of a receive that was killed: only of this name's pattern, and only our own.
  const std::string prefix = ReceiveFolderPrefix(base_);
  wlib::Dir listing(fdopendir(dup(parent_fd_.fd)));
  if (!listing.dir) {
    *error = Errno(parent_);
    return false;
  }
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(listing.dir)) {
    std::string name = e->d_name;
    if (name.size() == prefix.size() + kSuffix && name.compare(0, prefix.size(), prefix) == 0) stale.push_back(name);
  }
  for (const auto& name : stale) {
    wlib::Fd partial = OpenPartial(parent_fd_.fd, name.c_str());
    if (partial.fd >= 0 && WLIBCFileRemoveHeldAt(parent_fd_.fd, name.c_str(), partial.fd) == 1) {
      *error = Errno(parent_ + "/" + name + ": a partial folder of an earlier receive cannot be removed");
      return false;
    }
  }
  return ClearDir(error);
}

// What is at dir goes before anything is received, so that a refused or cut receive leaves nothing
// there: root's own earlier patch is marked and removed, anything else (it may be a user's) is moved
// aside under a name of its own.
bool ReceiveFolder::ClearDir(std::string* error) {
  wlib::Fd doomed;
  std::string doomed_name;
  struct stat st;
  if (fstatat(parent_fd_.fd, base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    UPDT_PATCH_ENTRIES entries;
    std::string ignored;
    if (S_ISDIR(st.st_mode) && UPDTRootOnlyProblem(st).empty() &&
        UPDTPatchEntries(dir_.c_str(), true, &entries, &ignored)) {
      doomed.Reset(openat(parent_fd_.fd, base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (doomed.fd < 0 || !MarkPartial(doomed.fd)) doomed.Reset();
    }
    std::string to;
    if (!RenameFresh(parent_fd_.fd, base_, doomed.fd >= 0 ? ReceiveFolderPrefix(base_) : base_ + ".aside-", &to)) {
      *error = Errno(dir_ + ": cannot be moved aside");
      return false;
    }
    if (doomed.fd >= 0) {
      doomed_name = to;
    } else {
      aside_ = parent_ + "/" + to;
    }
  } else if (errno != ENOENT) {
    *error = Errno(dir_);
    return false;
  }
  if (doomed.fd >= 0 && WLIBCFileRemoveHeldAt(parent_fd_.fd, doomed_name.c_str(), doomed.fd) == 1) {
    *error = Errno(parent_ + "/" + doomed_name + ": the earlier patch cannot be removed");
    return false;
  }
  return true;
}

bool ReceiveFolder::Made(std::string* error) {
  if (!folder_.empty()) return true;
  std::string path = parent_ + "/" + ReceiveFolderPrefix(base_) + "XXXXXX";
  if (!mkdtemp(path.data())) {
    *error = Errno("cannot make a folder beside " + dir_);
    return false;
  }
  folder_ = path.substr(path.rfind('/') + 1);
  folder_fd_.Reset(openat(parent_fd_.fd, folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (folder_fd_.fd < 0 || fstat(folder_fd_.fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0 ||
      !MarkPartial(folder_fd_.fd)) {
    *error = parent_ + "/" + folder_ + ": not the folder just made";
    folder_fd_.Reset();
    folder_.clear();
    return false;
  }
  return true;
}

bool ReceiveFolder::MakeDirectory(const std::string& name, std::string* error) {
  if (!Made(error)) return false;
  if (mkdirat(folder_fd_.fd, name.c_str(), 0700) != 0) {
    *error = Errno(UPDTPrintableName(name));
    return false;
  }
  directories_.push_back(name);
  return true;
}

bool ReceiveFolder::OpenFile(const std::string& name, mode_t mode, std::string* error) {
  if (!Made(error)) return false;
  file_.Reset(openat(folder_fd_.fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file_.fd < 0) {
    *error = Errno(UPDTPrintableName(name));
    return false;
  }
  file_name_ = name;
  file_mode_ = mode;
  return true;
}

bool ReceiveFolder::Write(const char* data, size_t size, std::string* error) {
  if (wlib::WriteAll(file_.fd, data, size)) return true;
  *error = Errno(UPDTPrintableName(file_name_));
  return false;
}

bool ReceiveFolder::CloseFile(std::string* error) {
  if (fchmod(file_.fd, file_mode_) != 0 || fsync(file_.fd) != 0 || file_.Close() != 0) {
    *error = Errno(UPDTPrintableName(file_name_));
    file_.Reset();
    return false;
  }
  return true;
}

bool ReceiveFolder::Drop(std::string* error) {
  file_.Reset();
  directories_.clear();
  if (folder_.empty()) return true;
  std::string folder = folder_;
  folder_.clear();
  wlib::Fd held(folder_fd_.Release());
  if (WLIBCFileRemoveHeldAt(parent_fd_.fd, folder.c_str(), held.fd) != 1) return true;
  *error = Errno(parent_ + "/" + folder + ": cannot be removed");
  return false;
}

bool ReceiveFolder::Commit(std::string* aside, std::string* error) {
  if (!Made(error)) return false;
  *aside = aside_;
  for (const auto& name : directories_) {
    wlib::Fd d(openat(folder_fd_.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d.fd < 0 || fchmod(d.fd, 0755) != 0 || fsync(d.fd) != 0) {
      *error = Errno(UPDTPrintableName(name));
      return false;
    }
  }
  if (fsync(folder_fd_.fd) != 0 || fchmod(folder_fd_.fd, 0755) != 0) {
    *error = Errno(parent_ + "/" + folder_);
    return false;
  }
  if (unlinkat(folder_fd_.fd, kPartialMark, 0) != 0 || fsync(folder_fd_.fd) != 0) {
    *error = Errno(parent_ + "/" + folder_);
    return false;
  }
  // The volume's top may be written by others: the folder is renamed only while its name still leads
  // to it, and what the rename put at dir is checked to be it.
  if (!NameLeadsTo(parent_fd_.fd, folder_, folder_fd_.fd) ||
      renameat2(parent_fd_.fd, folder_.c_str(), parent_fd_.fd, base_.c_str(), RENAME_NOREPLACE) != 0) {
    *error = Errno(parent_ + "/" + folder_ + ": cannot be renamed to " + dir_);
    return false;
  }
  if (!NameLeadsTo(parent_fd_.fd, base_, folder_fd_.fd)) {
    std::string to;
    RenameFresh(parent_fd_.fd, base_, base_ + ".aside-", &to);
    *error = parent_ + "/" + folder_ + ": moved by someone else while it filled: nothing is left at " + dir_;
    return false;
  }
  folder_.clear();
  folder_fd_.Reset();
  if (WLIBCFileSyncDirAt(parent_fd_.fd) != 0) {
    *error = Errno(parent_ + ": cannot be flushed");
    return false;
  }
  return true;
}
