// Fuzzes the patch tool's VERSION writer against the updater's reader: whatever values the tool
// accepts and writes, the updater must accept and read back as they were given.
// Input: a byte choosing which keys are given, then one NUL-ended value per key, then extra
// "--set" entries (KEY=VALUE, NUL-ended) until the input ends.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "mkpatch.h"
#include "options.h"
#include "version_info.h"

namespace {

constexpr const char* kKeys[] = {
    "unique",      "majorversion", "minorversion",       "buildphase",         "productversion",
    "buildnumber", "extractsize",  "packageextractsize", "indexdbextractsize", "plimhdpackimgextractsize"};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

void Expect(bool ok) {
  if (!ok) abort();
}

int32_t Int32(const std::string& s) { return static_cast<int32_t>(UPDTVersionNumber(s.c_str(), INT32_MIN, INT32_MAX)); }
int64_t Int64(const std::string& s) { return UPDTVersionNumber(s.c_str(), INT64_MIN, INT64_MAX); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string dir = fuzz::ScratchDir() + "/patch";
  mkdir(dir.c_str(), 0755);
  const std::string version = dir + "/VERSION";
  (void)remove(version.c_str());  // absent already is fine

  uint16_t given = static_cast<uint16_t>(in.Byte() | (in.Byte() << 8));
  std::vector<std::string> args = {"version", dir};
  std::string values[kKeyCount];
  bool has[kKeyCount] = {};
  for (size_t i = 0; i < kKeyCount; ++i) {
    values[i] = in.Until('\0');
    // Most inputs give every key, so that the search spends its time on the values.
    has[i] = (given & (1U << i)) == 0;
    if (has[i]) args.push_back("--" + std::string(kKeys[i]) + "=" + values[i]);
  }
  while (!in.empty() && args.size() < 32) {
    args.push_back("--set");
    args.push_back(in.Until('\0'));
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  MkpatchGlobals globals = {"cksum"};
  if (MkpatchVersion(&globals, static_cast<int>(args.size()), argv.data()) != kExitOk) return 0;

  UPDT_PATCH_INFO info{};
  int result = 0;
  Expect(UPDTGetPatchInfo(dir.c_str(), &info, &result) == 0);
  Expect(values[0] == info.unique);
  Expect((has[4] ? values[4] : std::string()) == info.productversion);
  Expect(info.majorversion == Int32(values[1]) && info.minorversion == Int32(values[2]));
  Expect(info.buildphase == Int32(values[3]) && info.buildnumber == Int32(values[5]));
  Expect(info.extractsize == Int64(values[6]) && info.packageextractsize == Int64(values[7]));
  Expect(info.indexdbextractsize == Int64(values[8]) && info.hdpackimgextractsize == Int64(values[9]));
  return 0;
}
