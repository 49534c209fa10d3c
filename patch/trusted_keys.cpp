/*
 * Turns a key directory into the list of public keys that count, plus the reasons for whatever was
 * left out. The directory is opened once, and its ownership check, its listing and the key reads
 * all go through that descriptor or a duplicate of it. Failures are returned as text in problems,
 * so callers must look at any_file and refusal as well as usable.
 */
#include "trusted_keys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wlib/owners.h"

namespace {
constexpr size_t kMaxKeyFiles = 64;

// A key file counts only when root alone could have put it there.
UPDTKey ReadKeyFile(int dirfd, const std::string& shown, const char* name, std::string* problem) {
  std::string pem;
  struct stat st;
  std::string error;
  if (!UPDTReadSmallFile(dirfd, name, UPDT_KEY_FILE_MAX_SIZE, &pem, &st, &error)) {
    *problem = "trusted key " + shown + " ignored: " + UPDTPrintableName(error);
    return nullptr;
  }
  // st was filled by the same call that read the text, so the path is not looked up again for this
  // check.
  error = UPDTRootOnlyProblem(st);
  if (!error.empty()) {
    *problem = "trusted key " + shown + " ignored: " + error;
    return nullptr;
  }
  UPDTKey key = UPDTPublicKeyFromPem(pem, &error);
  if (!key) *problem = "trusted key " + shown + " ignored: " + error;
  return key;
}
}  // namespace

UPDT_TRUSTED_KEYS UPDTReadTrustedKeys(const char* key_dir) {
  UPDT_TRUSTED_KEYS keys;
  wlib::Fd dirfd(open(key_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.fd < 0 && errno == ENOENT) return keys;
  // fdopendir takes over the descriptor it is given, so it gets a duplicate and dirfd stays usable
  // for fstat and the key reads.
  int copy = dirfd.fd < 0 ? -1 : dup(dirfd.fd);
  wlib::Dir dir(copy >= 0 ? fdopendir(copy) : nullptr);
  if (!dir.dir) {
    // Saved first because close may overwrite errno.
    int err = errno;
    if (copy >= 0) close(copy);
    // Something at the key directory's name that cannot be read as one must not turn the check off.
    keys.any_file = true;
    keys.problems.push_back(std::string("cannot read the trusted keys in ") + key_dir + ": " + strerror(err));
    return keys;
  }
  // Whoever may write the directory may empty it, and an empty one would turn the check off.
  struct stat st;
  std::string problem = fstat(dirfd.fd, &st) != 0 ? strerror(errno) : UPDTRootOnlyProblem(st);
  if (!problem.empty()) {
    keys.any_file = true;
    keys.refusal = std::string(key_dir) + ": " + problem;
    keys.problems.push_back(std::string("the trusted keys in ") + key_dir + " are not used: " + problem);
    return keys;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = readdir(dir.dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  // readdir gives no particular order; sorting makes the cut below repeatable. With 70 names, the
  // last 6 in byte order are dropped.
  std::sort(names.begin(), names.end());
  // Set before any key is read, so a directory holding only bad keys still reports true with
  // usable empty.
  keys.any_file = !names.empty();
  if (names.size() > kMaxKeyFiles) {
    keys.problems.push_back("only the first " + std::to_string(kMaxKeyFiles) + " of " + std::to_string(names.size()) +
                            " files in " + key_dir + " are read as trusted keys");
    names.resize(kMaxKeyFiles);
  }
  for (const std::string& name : names) {
    std::string path = std::string(key_dir) + "/" + name;
    UPDTKey key = ReadKeyFile(dirfd.fd, std::string(key_dir) + "/" + UPDTPrintableName(name), name.c_str(), &problem);
    if (!key) {
      keys.problems.push_back(problem);
      continue;
    }
    keys.usable.push_back(std::move(key));
    keys.paths.push_back(path);
  }
  return keys;
}
