/*
 * Keeps the state behind the fuzz targets: one scratch directory per process and a cursor over the
 * input bytes. The first ScratchDir call creates the directory and registers its removal, and
 * ServiceRoot builds its tree below it. Input borrows the bytes and moves data_ and size_
 * together, so the order of reads decides which bytes become which value.
 */
#include "fuzz_support.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// Every diagnostic of the code under test goes to syslog; millions of runs would only flood the
// machine's log and slow the search, so the targets log nowhere.
extern "C" void syslog(int /*priority*/, const char* /*format*/, ...) {}
extern "C" void vsyslog(int /*priority*/, const char* /*format*/, va_list /*args*/) {}

namespace fuzz {
namespace {

std::string* scratch_dir = nullptr;

int RemoveEntry(const char* path, const struct stat* /*st*/, int /*type*/, struct FTW* /*ftw*/) { return remove(path); }

void RemoveScratch() {
  // FTW_DEPTH visits contents before their directory, since remove needs it empty; FTW_PHYS keeps
  // links from being followed.
  if (scratch_dir) nftw(scratch_dir->c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string& ScratchDir() {
  if (!scratch_dir) {
    struct stat st;
    std::string tmpl = (stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
    tmpl += "/updater-fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) abort();
    // Held by pointer and never deleted, so the path still exists when the exit handler reads it.
    scratch_dir = new std::string(tmpl);
    if (atexit(RemoveScratch) != 0) RemoveScratch();
  }
  return *scratch_dir;
}

const std::string& ServiceRoot() {
  static const std::string root = [] {
    std::string r = ScratchDir() + "/services";
    // Parents come before children because mkdir creates one level only; "" is the root itself.
    for (const char* d : {"", "/usr", "/usr/plim", "/usr/plim/etc", "/usr/plim/etc/plimservice.d",
                          "/usr/plim/etc/plimservice.override", "/run", "/run/plimservice", "/run/plimservice/service"})
      mkdir((r + d).c_str(), 0755);
    return r;
  }();
  return root;
}

void WriteFile(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (size != 0 && fwrite(data, 1, size, f) != size) abort();
  // Buffered data may fail to reach the file only here.
  if (fclose(f) != 0) abort();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

uint8_t Input::Byte() {
  if (size_ == 0) return 0;
  --size_;
  return *data_++;
}

uint32_t Input::U32() {
  uint32_t v = 0;
  // First byte is highest; missing bytes count as zero, so 01 02 alone gives 0x01020000.
  for (int i = 0; i < 4; ++i) v = (v << 8) | Byte();
  return v;
}

std::string Input::Until(char sep) {
  const void* hit = memchr(data_, sep, size_);
  size_t len = hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - data_) : size_;
  std::string s(reinterpret_cast<const char*>(data_), len);
  // The separator is consumed but not returned: "ab,cd" split at ',' yields "ab" and leaves "cd".
  size_t taken = hit ? len + 1 : len;
  data_ += taken;
  size_ -= taken;
  return s;
}

std::string Input::Rest() {
  std::string s(reinterpret_cast<const char*>(data_), size_);
  data_ += size_;
  size_ = 0;
  return s;
}

}  // namespace fuzz
