// Fuzzes the upgrade-path decision with any pair of installed and patch versions, any set of installed
// packages, and both install kinds, and checks the outcome against the rules written out plainly:
// versions 1.x and below are refused (13); a unit installed from its disks must first reach an
// intermediate release (20) and must not run packages the new release drops (20); otherwise the
// patch's build must be newer, or the same where that is allowed (10).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "unsupported_packages.h"
#include "upgrade_path.h"

namespace {

std::string logged;
int log_lines = 0;
void CaptureLog(const char* line) {
  logged = line;
  ++log_lines;
}

const std::string& PackagesRoot() {
  static const std::string root = [] {
    std::string r = fuzz::ScratchDir() + "/packages";
    mkdir(r.c_str(), 0755);
    for (const auto& pkg : kUPDTUnsupportedPackages) mkdir((r + "/" + pkg.id).c_str(), 0755);
    return r;
  }();
  return root;
}

// Puts the enabled markers of the packages in mask in place, touching only those that change.
void SetInstalled(uint16_t mask) {
  static uint16_t current = 0;
  for (int i = 0; i < UPDT_UNSUPPORTED_PACKAGE_COUNT; ++i) {
    uint16_t bit = static_cast<uint16_t>(1U << i);
    if ((mask & bit) == (current & bit)) continue;
    std::string marker = PackagesRoot() + "/" + kUPDTUnsupportedPackages[i].id + "/enabled";
    if (mask & bit) {
      fuzz::WriteFile(marker, "", 0);
    } else {
      unlink(marker.c_str());
    }
  }
  current = mask;
}

void Text(fuzz::Input& in, char* field, size_t size) {
  std::string s = in.Until('\0');
  snprintf(field, size, "%s", s.c_str());
}

void Expect(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  UPDT_SYS_INFO sys{};
  UPDT_PATCH_INFO patch{};
  uint8_t flags = in.Byte();
  const int network = flags & 1;
  const int same_allowed = (flags >> 1) & 1;
  const uint16_t installed = static_cast<uint16_t>(in.U32() & 0xFFF);
  sys.majorversion = in.I32();
  sys.minorversion = in.I32();
  sys.buildnumber = in.I32();
  sys.buildphase = in.I32();
  sys.version = in.I32();
  patch.majorversion = in.I32();
  patch.minorversion = in.I32();
  patch.buildnumber = in.I32();
  patch.version = in.I32();
  Text(in, sys.productversion, sizeof sys.productversion);
  Text(in, patch.productversion, sizeof patch.productversion);

  PackagesRoot();
  SetInstalled(installed);
  const std::string message = fuzz::ScratchDir() + "/update.message";
  unlink(message.c_str());
  const UPDT_UPGRADE_PATH_ENV env = {message.c_str(), PackagesRoot().c_str(), CaptureLog};
  log_lines = 0;
  int result = -7;
  int rc = UPDTCheckUpgradePathIn(&env, &sys, &patch, network, same_allowed, &result);

  const bool old_major = sys.majorversion <= 1 || patch.majorversion <= 1;
  const bool needs_intermediate = !network && sys.buildnumber <= UPDT_INTERMEDIATE_BUILD_MAX;
  const bool drops_packages = !network && sys.buildnumber <= UPDT_PACKAGE_RULE_BUILD_MAX && installed != 0;
  const bool newer =
      patch.buildnumber > sys.buildnumber || ((network || same_allowed) && patch.buildnumber == sys.buildnumber);
  int want = 0;
  if (old_major) {
    want = UPDT_RC_UPGRADE_PATH_BAD;
  } else if (needs_intermediate || drops_packages) {
    want = UPDT_RC_UPGRADE_FIRST;
  } else if (!newer) {
    want = UPDT_RC_NOT_NEWER;
  }

  if (want == 0) {
    // Passed: the upgrade line was logged, and the operator was told nothing.
    Expect(rc == 0 && result == -7 && log_lines == 1);
    Expect(logged.rfind("Upgrade from version ", 0) == 0 && logged.find(patch.productversion) != std::string::npos);
    Expect(access(message.c_str(), F_OK) != 0);
    return 0;
  }
  Expect(rc == -1 && result == want && log_lines == 0);
  // Only a refusal that asks the operator to act first leaves the operator a message.
  std::string text = fuzz::ReadFile(message);
  if (want == UPDT_RC_UPGRADE_FIRST) {
    Expect(text.rfind("extramsg=\"", 0) == 0);
    Expect(text.find(needs_intermediate ? "Please upgrade to KLS" : "uninstall/disable the packages") !=
           std::string::npos);
  } else {
    Expect(text.empty());
  }
  return 0;
}
