#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mkpatch.h"
#include "wlib/owners.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
}

bool WriteFileAtomic(const std::string& dir, const char* name, const std::string& content, std::string* error) {
  const std::string target = dir + "/" + name;
  std::string tmp = target + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    *error = "cannot create a temporary file beside " + target + ": " + strerror(errno);
    return false;
  }
  bool ok = wlib::WriteAll(fd, content.data(), content.size());
  ok = ok && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) {
    *error = "cannot write " + target + ": " + strerror(errno);
    unlink(tmp.c_str());
  }
  return ok;
}
