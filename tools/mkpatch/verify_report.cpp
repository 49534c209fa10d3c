#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "mkpatch.h"
#include "wlib/checksum.h"

namespace { [[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch"; }

namespace {
const char* Meaning(int rc) {
  switch (rc) {
    case WLIB_ERR_OPEN:
      return "the record, a listed file or the tool's output cannot be opened or read";
    case WLIB_ERR_SHORT_READ:
      return "the sample of a listed file cannot be read";
    case WLIB_ERR_WRITE:
      return "the checksum program's output cannot be kept";
    case WLIB_ERR_SEEK:
      return "the sample position cannot be reached";
    case WLIB_ERR_STAT:
      return "a listed file is missing (or its path is too long)";
    case WLIB_ERR_NO_DIR:
      return "no directory given";
    case WLIB_ERR_SAMPLE_FIELD:
      return "a sample field is smaller than the file's size";
    case WLIB_ERR_FORMAT:
      return "format error or mismatch (a field, a total, an empty line or an empty record)";
    case WLIB_ERR_ACCESS:
      return "the checksum program cannot be run or failed";
    default:
      return "unknown failure";
  }
}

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
  if (info.line > 0) {
    printf("%s: %s FAILS at line %ld%s%s%s: %s [0x%04X]\n", dir, WLIB_CHECKSUM_RECORD, info.line,
           info.path[0] ? " (" : "", info.path, info.path[0] ? ")" : "", Meaning(rc), rc);
  } else {
    printf("%s: %s FAILS: %s [0x%04X]\n", dir, WLIB_CHECKSUM_RECORD, Meaning(rc), rc);
  }
  printf("%d data line%s passed before the failure\n", info.data_lines, info.data_lines == 1 ? "" : "s");
  return kExitFailed;
}
