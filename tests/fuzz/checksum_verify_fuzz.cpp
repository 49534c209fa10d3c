// Fuzzes the patch record verifier end to end: the input is a checksum.plim for a small patch
// directory of this process's own (regular files, a link, a FIFO, a subdirectory), verified with the
// checksum tool as on the unit; the verifier's scratch file lives in the same private directory.
// A record that passes must speak only of files that are there, inside the directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "wlib/checksum.h"
#include "wlib/error.h"

#ifndef UPDATER_CKSUM_PROGRAM
#error "UPDATER_CKSUM_PROGRAM must name the checksum tool"
#endif

namespace {

const std::string& PatchDir() {
  static const std::string dir = [] {
    std::string d = fuzz::ScratchDir() + "/patch";
    mkdir(d.c_str(), 0755);
    std::string image(3000, '\0');
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i % 251);
    fuzz::WriteFile(d + "/zImage", image.data(), image.size());
    fuzz::WriteFile(d + "/empty", "", 0);
    mkdir((d + "/sub").c_str(), 0755);
    fuzz::WriteFile(d + "/sub/rd.gz", "ramdisk\n", 8);
    if (symlink("zImage", (d + "/vender").c_str()) != 0) abort();
    if (mkfifo((d + "/fifo").c_str(), 0600) != 0) abort();
    return d;
  }();
  return dir;
}

bool Known(int rc) {
  switch (rc) {
    case 0:
    case WLIB_ERR_FORMAT:
    case WLIB_ERR_STAT:
    case WLIB_ERR_OPEN:
    case WLIB_ERR_ACCESS:
    case WLIB_ERR_WRITE:
    case WLIB_ERR_SHORT_READ:
    case WLIB_ERR_SEEK:
    case WLIB_ERR_SAMPLE_FIELD: return true;
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = PatchDir();
  const std::string record = dir + "/" + WLIB_CHECKSUM_RECORD;
  fuzz::WriteFile(record, data, size);
  const std::string scratch = fuzz::ScratchDir() + "/cksum.tmp";

  WLIB_CKSUM_VERIFY_INFO info;
  int rc = WLIBCPatchChecksumVerifyWith(dir.c_str(), UPDATER_CKSUM_PROGRAM, scratch.c_str(), &info);
  if (!Known(rc)) abort();
  if (rc != 0) return 0;

  // Passed: every data line names a file of the directory.
  if (info.data_lines < 1) abort();
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  for (int i = 0; i < info.data_lines; ++i) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end + 1 - pos);
    pos = end == std::string::npos ? text.size() : end + 1;
    WLIB_CKSUM_LINE parsed;
    if (WLIBCChecksumLineParse(line.c_str(), &parsed) != 0) abort();
    if (WLIBCChecksumPathLeaves(parsed.path)) abort();
    struct stat st;
    if (lstat((dir + "/" + parsed.path).c_str(), &st) != 0) abort();
  }
  return 0;
}
