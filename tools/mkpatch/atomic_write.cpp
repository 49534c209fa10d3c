/*
 * Puts a string into a directory as one whole file: wlib's path replace calls back to write the
 * content to the descriptor it passes, and its outcome becomes true or an error text carrying
 * errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mkpatch.h"
#include "wlib/fs.h"
#include "wlib/owners.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
}

namespace {
bool WriteContent(int fd, void* content) {
  const auto* text = static_cast<const std::string*>(content);
  return wlib::WriteAll(fd, text->data(), text->size());
}
}  // namespace

bool WriteFileAtomic(const std::string& dir, const char* name, const std::string& content, std::string* error) {
  const std::string target = dir + "/" + name;
  WLIB_FILE_REPLACE how = WLIBCFileReplaceHow(0644);
  how.fresh_name = 1;
  how.dir_flush_optional = 1;
  // The const_cast just gets the string through the void* parameter; WriteContent casts it back to
  // const and leaves it unchanged.
  switch (WLIBCFileReplacePath(target.c_str(), &how, WriteContent, const_cast<std::string*>(&content))) {
    case WLIB_REPLACE_DONE:
    case WLIB_REPLACE_DIR_FLUSH: return true;
    case WLIB_REPLACE_CREATE:
      *error = "cannot create a temporary file beside " + target + ": " + strerror(errno);
      return false;
    case WLIB_REPLACE_WRITE:
    case WLIB_REPLACE_RENAME: break;
  }
  *error = "cannot write " + target + ": " + strerror(errno);
  return false;
}
