// Whether the cluster tooling is active, and the versions that decide compatibility.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "ccc.h"
#include "version_info.h"
#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "ccc";

std::string At(const char* root, const char* path) { return std::string(root ? root : "") + path; }

// Decimal value of a version field; out-of-range values saturate.
int ToInt(const char* text) {
  // Text without leading digits gives 0, and anything after the digits is ignored: "12x" gives 12.
  long long v = strtoll(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// The /tmp files steer the gate only when this process's own user made them: any user can create a
// file at a fixed name in /tmp, and a link there could point anywhere.
bool OwnRegularFile(const std::string& path) {
  struct stat st;
  // lstat judges the link itself, so a link to a regular file of this user is still refused.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
}
}  // namespace

int CCCIsForcedIncompatibleAt(const char* root) { return OwnRegularFile(At(root, CCC_FORCE_MARKER)) ? 1 : 0; }

int CCCIsRunningAt(const char* root) {
  // Any answer other than 1 counts as not running.
  return WLIBCFileCheckKeyValue(At(root, CCC_INFO_FILE).c_str(), "runccc", "yes") == 1 ? 1 : 0;
}

int CCCIsIncompatibleUpgradingAt(const char* root) {
  return WLIBCFileIsRegular(At(root, CCC_INCOMPATIBLE_MARKER).c_str()) ? 1 : 0;
}

int CCCGetLocalVersionAt(const char* root, int* build, int* smallfix) {
  if (!build || !smallfix) {
    WLOG_ERR("error parameter");
    return -1;
  }
  char buildnum[64] = "";
  // Without a build number nothing can be compared, so this fails and leaves both outputs
  // untouched.
  if (UPDTInstalledVersionField(root, "buildnumber", buildnum, sizeof buildnum) < 0) {
    WLOG_ERR("Get buildnumber fail" WLIB_ERR_FMT, WLIB_ERR_ARGS);
    return -1;
  }
  char smallfixnum[16] = "";
  if (UPDTInstalledVersionField(root, "smallfixnumber", smallfixnum, sizeof smallfixnum) < 0) {
    WLOG_ERR("Get smallfixnumber fail" WLIB_ERR_FMT, WLIB_ERR_ARGS);
    // A missing small-fix level is tolerated. The buffer is emptied so that ToInt gives 0 whatever
    // the failed read left in it.
    smallfixnum[0] = '\0';
  }
  *build = ToInt(buildnum);
  *smallfix = ToInt(smallfixnum);
  return 0;
}

// The two numbers come from the same source. If either key is missing or empty in the override
// file, both defaults are used, so an override build is never paired with the default critnum.
int CCCGetCompatibleVersionAt(const char* root, int* build, int* critnum) {
  if (!build || !critnum) {
    WLOG_ERR("error parameter");
    return -1;
  }
  std::string path = At(root, CCC_OVERRIDE_FILE);
  if (OwnRegularFile(path)) {
    char vernum[64] = "";
    char crit[16] = "";
    if (WLIBCFileGetKeyValue(path.c_str(), "vernum_compatible", vernum, sizeof vernum, 0) > 0 &&
        WLIBCFileGetKeyValue(path.c_str(), "critnum_compatible", crit, sizeof crit, 0) > 0) {
      *build = ToInt(vernum);
      *critnum = ToInt(crit);
      WLOG_ERR("use compatibility.record.overwrite.qc %d:%d", *build, *critnum);
      return 0;
    }
  }
  *build = CCC_DEFAULT_VERNUM;
  *critnum = CCC_DEFAULT_CRITNUM;
  return 0;
}

// Builds are compared first, and the small-fix level matters only when they are equal. With the
// default 7333/0, build 7332 gives 2 and build 7334 gives 0.
int CCCCheckCompatibleAt(const char* root) {
  int build = 0;
  int smallfix = 0;
  int vernum = 0;
  int critnum = 0;
  if (CCCGetLocalVersionAt(root, &build, &smallfix) != 0 || CCCGetCompatibleVersionAt(root, &vernum, &critnum) != 0) {
    // 1 means undecided. Callers must not read it as a yes, since 0 is the compatible answer.
    return 1;
  }
  if (build < vernum) return 2;
  if (build > vernum) return 0;
  // With a record of 7400:2, build 7400 at level 1 gives 2, and at level 2 gives 0.
  return smallfix < critnum ? 2 : 0;
}

int CCCIsRunning(void) { return CCCIsRunningAt(""); }
int CCCIsIncompatibleUpgrading(void) { return CCCIsIncompatibleUpgradingAt(""); }
int CCCGetLocalVersion(int* build, int* smallfix) { return CCCGetLocalVersionAt("", build, smallfix); }
int CCCGetCompatibleVersion(int* build, int* critnum) { return CCCGetCompatibleVersionAt("", build, critnum); }
int CCCCheckCompatible(void) { return CCCCheckCompatibleAt(""); }
