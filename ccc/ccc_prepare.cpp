// Preparing the cluster before an update, and what its answer means for the update.
#include <string>

#include "ccc.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "ccc";

// A null root gives the same path as "", the system itself.
std::string At(const char* root, const char* path) { return std::string(root ? root : "") + path; }

// Incompatible update: the prepare program must run and succeed. Its exit status is the answer.
int PrepareIncompatible(const std::string& prepare) {
  WLOG_ERR("New version KLS is INCOMPATIBLE");
  if (!WLIBCFileIsRegular(prepare.c_str())) {
    WLOG_ERR("Failed to exec %s, file not exist", prepare.c_str());
    return -1;
  }
  // The answer -1 from the call means there is no exit status to pass on. It becomes 4 here,
  // because -1 already stands for an undecidable case.
  int rc = WLIBCProcExecQuiet(prepare.c_str(), nullptr, nullptr, nullptr, nullptr);
  if (rc == -1) {
    WLOG_ERR("CCC upgrade prepare failed");
    return CCC_ANSWER_CANNOT_RUN;
  }
  WLOG_ERR("CCC upgrade prepare result[%d]", rc);
  return rc;
}

// Compatible update: the guests are shut down; problems there are only logged.
void PrepareCompatible(const char* root) {
  WLOG_ERR("New version KLS is compatible with current cluster");
  WLOG_ERR("Start to shutdown guests before upgrading");
  std::string guest = At(root, CCC_GUEST);
  if (!WLIBCFileIsRegular(guest.c_str())) {
    WLOG_ERR("Failed to exec %s, file not exist", guest.c_str());
    return;
  }
  if (WLIBCProcExecQuiet(guest.c_str(), "-S", nullptr, nullptr, nullptr) == -1) {
    WLOG_ERR("Failed to shutdown guests before upgrading");
  }
}
}  // namespace

// The local version is read first, but a failure there is reported only after the marker check. A
// cluster already in an incompatible upgrade therefore answers 1 even when the build is unknown.
int CCCUpgradePrepareAt(const char* root) {
  int build = 0;
  int smallfix = 0;
  int local = CCCGetLocalVersionAt(root, &build, &smallfix);
  WLOG_ERR("CCC host upgrade preparing...");
  if (CCCIsIncompatibleUpgradingAt(root)) {
    WLOG_ERR("Cluster is already under incompatible upgrading...");
    return CCC_ANSWER_ALREADY_UPGRADING;
  }
  if (local != 0) {
    WLOG_ERR("Failed to get plimcccupdateprepare location");
    return -1;
  }
  // The installed build decides where the prepare program is looked for, so this must stay below
  // the check of local.
  std::string prepare = At(root, build < CCC_PREPARE_PACKAGE_BUILD ? CCC_PREPARE_OLD : CCC_PREPARE);

  int compatible = CCCCheckCompatibleAt(root);
  // The force marker is tested first and wins over any compatibility answer, 1 included.
  if (CCCIsForcedIncompatibleAt(root) || compatible == 2) {
    int answer = PrepareIncompatible(prepare);
    // Any answer but 0 leaves here, so the tool call at the end is skipped.
    if (answer != 0) return answer;
  } else if (compatible == 0) {
    PrepareCompatible(root);
  } else {
    WLOG_ERR("Failed to check compatible version");
    return -1;
  }

  // Reached after a successful prepare or on the compatible path, even if the guests could not be
  // shut down. The tool's result is ignored.
  std::string tool = At(root, CCC_TOOL);
  if (WLIBCFileIsRegular(tool.c_str())) {
    WLIBCProcExecQuiet(tool.c_str(), "--bootup-init-flag-remove", nullptr, nullptr, nullptr);
  }
  return 0;
}

CCC_RESULT CCCResultOf(int answer) {
  switch (answer) {
    case 0:
    case CCC_ANSWER_ALREADY_UPGRADING: return CCC_RESULT_CONTINUE;
    case 2: return CCC_RESULT_PREPARE_2;
    case 3: return CCC_RESULT_PREPARE_3;
    // For example, -1, 4 and 7 all end here.
    default: return CCC_RESULT_FAILED;
  }
}

int CCCUpgradePrepare(void) { return CCCUpgradePrepareAt(""); }
