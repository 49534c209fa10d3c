#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mkpatch.h"
#include "wlib/checksum.h"

namespace { [[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch"; }

namespace {
// A private scratch file, so that the check needs no fixed name in /tmp.
class ScratchDir {
 public:
  ScratchDir() {
    const char* base = getenv("TMPDIR");
    path_ = std::string(base && *base ? base : "/tmp") + "/mkpatch.XXXXXX";
    if (!mkdtemp(path_.data())) path_.clear();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    unlink(File().c_str());
    rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  bool ok() const { return !path_.empty(); }
  std::string File() const { return path_ + "/cksum.tmp"; }

 private:
  std::string path_;
};
}  // namespace

int MkpatchVerify(const char* cksum, int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "mkpatch: usage: mkpatch [--cksum PATH] verify DIR\n");
    return kExitUsage;
  }
  const char* dir = argv[1];
  ScratchDir scratch;
  if (!scratch.ok()) {
    perror("mkpatch: cannot create a scratch directory");
    return kExitFailed;
  }
  WLIB_CKSUM_VERIFY_INFO info;
  int rc = WLIBCPatchChecksumVerifyWith(dir, cksum, scratch.File().c_str(), &info);
  if (rc == 0) {
    printf("%s: %s verifies: %d data line%s, %s\n", dir, WLIB_CHECKSUM_RECORD, info.data_lines,
           info.data_lines == 1 ? "" : "s", info.summary ? "summary line matches" : "no summary line");
    return kExitOk;
  }
  char why[WLIB_CKSUM_PATH_MAX + 256];
  WLIBCChecksumVerifyDescribe(rc, &info, why, sizeof why);
  printf("%s: %s FAILS%s%s\n", dir, WLIB_CHECKSUM_RECORD, info.line > 0 ? " at " : ": ", why);
  printf("%d data line%s passed before the failure\n", info.data_lines, info.data_lines == 1 ? "" : "s");
  return kExitFailed;
}
