// Fuzzes the version record readers with arbitrary VERSION and system information files, and the number
// and volume-path parsers with the same bytes. Every input must end in a record or a result code.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "version_info.h"
#include "wlib/fs.h"

namespace {

// The search stops at the field's own size, so a field without a NUL is reported rather than read
// past its end.
bool Terminated(const char* field, size_t size) { return memchr(field, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Runs once per process, on the first input; later inputs reuse the directories, and a mkdir
  // that finds one already there is ignored.
  static const std::string dir = [] {
    std::string d = fuzz::ScratchDir() + "/version";
    mkdir(d.c_str(), 0700);
    mkdir((d + "/etc.defaults").c_str(), 0700);
    return d;
  }();

  // Keeps every byte, but a parser given c_str() sees only those before the first NUL: "12\0x" is
  // parsed as "12". The files below get all the bytes.
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)UPDTVersionNumber(text.c_str(), INT64_MIN, INT64_MAX);
  WLIB_VOLUME_ID id{};
  (void)WLIBCVolumePathParse(text.c_str(), &id);

  fuzz::WriteFile(dir + "/VERSION", data, size);
  fuzz::WriteFile(dir + "/etc.defaults/VERSION", data, size);
  fuzz::WriteFile(dir + "/etc.defaults/pliminfo.conf", data, size);

  UPDT_PATCH_INFO patch{};
  int result = -1;
  if (UPDTGetPatchInfo(dir.c_str(), &patch, &result) == 0) {
    // An accepted record needs a nonzero build number and a version of at least 100: 99 aborts,
    // 100 passes.
    if (patch.buildnumber == 0 || patch.version <= 99) abort();
    if (!Terminated(patch.unique, sizeof patch.unique) ||
        !Terminated(patch.productversion, sizeof patch.productversion))
      abort();
  } else if (result != UPDT_RC_PATCH_VERSION && result != UPDT_RC_PATCH_UNIQUE) {
    abort();
  }

  UPDT_SYS_INFO sys{};
  // Reset so that a code left by the patch reader cannot pass for this reader's.
  result = -1;
  if (UPDTGetSysInfo(dir.c_str(), &sys, &result) == 0) {
    if (sys.buildnumber == 0 || sys.version <= 99) abort();
    if (!Terminated(sys.unique, sizeof sys.unique) || !Terminated(sys.os_name, sizeof sys.os_name) ||
        !Terminated(sys.productversion, sizeof sys.productversion))
      abort();
  } else if (result != UPDT_RC_SYS_VERSION && result != UPDT_RC_SYS_UNIQUE) {
    abort();
  }
  return 0;
}
