// Fuzzes the key/value reader, the line matcher and the trimmer with arbitrary file content.
// Input: the key up to the first line feed, then the file's content.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "wlib/error.h"
#include "wlib/keyvalue.h"

namespace {

// One in-memory file, rewritten for every input and read back through its /proc name.
struct MemFile {
  int fd = memfd_create("keyvalue", 0);
  char path[64] = {0};
  MemFile() { snprintf(path, sizeof path, "/proc/self/fd/%d", fd); }
  bool Set(const uint8_t* data, size_t size) const {
    if (fd < 0 || ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
};

void CheckTrim(const std::string& text) {
  std::vector<char> in_place(text.c_str(), text.c_str() + text.size() + 1);
  std::vector<char> src(in_place);
  std::vector<char> dst(in_place.size());
  int a = WLIBCStrTrimSpace(in_place.data(), nullptr);
  int b = WLIBCStrTrimSpace(src.data(), dst.data());
  if (a != b || a < 0 || static_cast<size_t>(a) != strlen(in_place.data()) ||
      strcmp(in_place.data(), dst.data()) != 0 || strcmp(src.data(), text.c_str()) != 0)
    abort();
}

void CheckReader(const char* path, const char* key, int flags) {
  int need = WLIBCFileGetKeyValue(path, key, nullptr, 0, flags);
  if (need < 0) abort();  // the file is always readable
  if (need == 0) {
    if (WLIBCErrorGetCode() != WLIB_ERR_KEY_NOT_FOUND) abort();
    return;
  }
  std::vector<char> buf(static_cast<size_t>(need) + 1, 'Z');
  if (WLIBCFileGetKeyValue(path, key, buf.data(), buf.size(), flags) != need) abort();
  if (strlen(buf.data()) + 1 != static_cast<size_t>(need)) abort();
  // One byte short: refused, buffer untouched.
  std::vector<char> small(static_cast<size_t>(need), 'Y');
  std::vector<char> before(small);
  if (WLIBCFileGetKeyValue(path, key, small.data(), small.size() - 1, flags) != -1) abort();
  if (WLIBCErrorGetCode() != WLIB_ERR_NOSPACE || small != before) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemFile file;
  const uint8_t* nl = static_cast<const uint8_t*>(memchr(data, '\n', size));
  size_t key_len = nl ? static_cast<size_t>(nl - data) : 0;
  std::string key(reinterpret_cast<const char*>(data), key_len);
  key.resize(strlen(key.c_str()));  // the key is a C string
  const uint8_t* body = nl ? nl + 1 : data;
  size_t body_len = size - static_cast<size_t>(body - data);
  if (!file.Set(body, body_len)) abort();

  for (const char* k : {key.c_str(), "a", "k"}) {
    CheckReader(file.path, k, 0);
    CheckReader(file.path, k, WLIB_KV_LAST_MATCH);
  }

  // Each line through the matcher and the trimmer.
  std::string content(reinterpret_cast<const char*>(body), body_len);
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    end = end == std::string::npos ? content.size() : end + 1;
    std::string line = content.substr(start, end - start);
    std::vector<char> writable(line.c_str(), line.c_str() + line.size() + 1);
    WLIBCFileLineKeyMatch(writable.data(), key.c_str());
    CheckTrim(line);
    start = end;
  }
  return 0;
}
