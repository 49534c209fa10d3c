/*
 * Reads a whole regular file, up to a size limit, and parses it as JSON into an object the caller
 * owns. Failures give null, and the error recorded tells a missing file from one that is
 * unreadable, too large or malformed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/servicecfg.h"
#include "wlib_internal.h"

namespace {
constexpr const char kWlibModule[] = "servicecfg_json_read";
}

json_object* WLIBCJsonFromFile(const char* path) {
  if (!path) {
    return WLIB_FAIL(WLIB_ERR_BAD_PARAM, nullptr);
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  wlib::Fd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.fd < 0) {
    return WLIB_FAIL(errno == ENOENT ? WLIB_ERR_NOT_FOUND_FILE : WLIB_ERR_OPEN, nullptr);
  }
  struct stat st;
  // Asked of the open descriptor, not the path, so the file checked is the one that is read.
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return WLIB_FAIL(WLIB_ERR_OPEN, nullptr);
  }
  std::string text;
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return WLIB_FAIL(WLIB_ERR_OPEN, nullptr);
    }
    if (n == 0) break;
    // Counted as read: the file may grow meanwhile.
    if (text.size() + static_cast<size_t>(n) > WLIB_SERVICE_CFG_FILE_MAX) {
      WLOG_ERR("%s is larger than a service file may be (%d bytes): refused", path, WLIB_SERVICE_CFG_FILE_MAX);
      return WLIB_FAIL(WLIB_ERR_FORMAT, nullptr);
    }
    text.append(chunk, static_cast<size_t>(n));
  }
  json_tokener* tok = json_tokener_new();
  if (!tok) {
    return WLIB_FAIL(WLIB_ERR_NOMEM, nullptr);
  }
  json_object* obj = json_tokener_parse_ex(tok, text.c_str(), static_cast<int>(text.size()));
  // A value cut short is not a service file.
  if (obj && json_tokener_get_error(tok) != json_tokener_success) {
    json_object_put(obj);
    obj = nullptr;
  }
  json_tokener_free(tok);
  // The JSON text null is also a null pointer in json-c, so it ends here as an error.
  if (!obj) WLIB_ERROR(WLIB_ERR_JSON);
  return obj;
}
