#include "bios.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include "patch_authenticity.h"
#include "path_exists.h"
#include "wlib/boot.h"
#include "wlib/error.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kHwVersionSize = 32;
constexpr mode_t kNodeMode = 0640;

// A node that is there already is taken as it is.
bool MakeCharDevice(const char* path, unsigned major_number, unsigned minor_number) {
  return mknod(path, S_IFCHR | kNodeMode, makedev(major_number, minor_number)) == 0 || errno == EEXIST;
}

// Accepted exit statuses of the flash tool are 0 and 4.
bool ToolSucceeded(int status) { return status >= 0 && (status & 0xFB) == 0; }

// The flash runs under a guard: a copy of this process that starts the tool and waits for it. The
// guard outlives a killed run and, as a fork keeps every descriptor, holds the unit's run lock until
// the tool ends, so that no rerun flashes beside it. The tool itself is started without the lock: a
// process it leaves behind must not keep the unit locked. The guard exits with the tool's status, and
// ends by SIGKILL when the tool was ended by a signal or could not be run. A vendor's shell script tool
// still sees ./H2OFFT-Lx64 as $0, which it may find its files by.
int GuardFlash(void* tool_fd) {
  const char* const args[] = {PATCH_FILE_BIOS_IMAGE, "-BIOS", "-ALL", "-N", nullptr};
  int status = WLIBCProcFexecv(*static_cast<int*>(tool_fd), "./" PATCH_FILE_BIOS_TOOL, WLIB_FORK_OUTLIVE_RUN, args);
  if (status < 0) kill(getpid(), SIGKILL);
  return status;
}

// An operator can tell a slow flash from a dead run by these lines.
void ReportWaiting(int periods, void* /*unused*/) {
  WLOG(LOG_WARNING, "still waiting for the BIOS flash tool (%d min)", periods);
}

// The tool's exit status; -1 when it was ended by a signal or could not be run or waited for. The
// wait has no time limit: an interrupted firmware write is worse than any wait.
int RunFlashTool(int report_ms, int tool_fd) {
  wlib::Process guard = wlib::Process::Call(WLIB_FORK_OUTLIVE_RUN, GuardFlash, &tool_fd);
  if (!guard.started()) return -1;
  if (guard.WaitWatched(report_ms, ReportWaiting, nullptr) != wlib::Process::WaitResult::kEnded ||
      !WIFEXITED(guard.status())) {
    return -1;
  }
  return WEXITSTATUS(guard.status());
}

int Flash(int report_ms, int patch_fd, const UPDT_MANIFEST* manifest, std::string* refusal) {
  if (!UPDTExists(PATCH_FILE_BIOS_IMAGE, patch_fd)) {
    WLOG_ERR("No image provided, skip BIOS updating. System updating sequence continue...\n");
    return 0;
  }
  char version[kHwVersionSize] = {};
  if (WLIBHWVersionGet(version, sizeof version) != 0) {
    WLOG_ERR("Failed to get model");
    return -1;
  }
  struct utsname system_name;
  if (uname(&system_name) != 0) {
    WLOG_ERR("fail to get architecture type");
    return -1;
  }
  char module[256];
  snprintf(module, sizeof module, "/lib/modules/%s", UPDT_BIOS_MODULE);
  if (!UPDTExists(PATCH_FILE_BIOS_TOOL_CONFIG, patch_fd) || !UPDTExists(PATCH_FILE_BIOS_TOOL, patch_fd) ||
      !UPDTExists(module)) {
    WLOG_ERR("Bios upgrade needed file not exist, skip BIOS updating");
    return -1;
  }
  if (!MakeCharDevice("/dev/mem", 1, 1)) {
    WLOG_ERR("fail to mknod /dev/mem, errno=%d", errno);
    return -1;
  }
  if (!MakeCharDevice("/dev/phy_alloc", 250, 0)) {
    WLOG_ERR("fail to mknod /dev/phy_alloc, errno=%d", errno);
    return -1;
  }
  if (WLIBCProcExecQuiet("/sbin/insmod", module, nullptr, nullptr, nullptr) != 0) {
    WLOG_ERR("insert module failed!");
    return -1;
  }
  // What runs is the file opened here, as late as can be; the image and the configuration, which the
  // tool reads by name, are checked beside it.
  wlib::Fd tool(UPDTOpenChecked(patch_fd, PATCH_FILE_BIOS_TOOL, manifest, refusal));
  wlib::Fd image(tool.fd >= 0 && manifest ? UPDTOpenChecked(patch_fd, PATCH_FILE_BIOS_IMAGE, manifest, refusal) : -1);
  wlib::Fd config(image.fd >= 0 ? UPDTOpenChecked(patch_fd, PATCH_FILE_BIOS_TOOL_CONFIG, manifest, refusal) : -1);
  if (tool.fd < 0 || (manifest && config.fd < 0)) {
    WLOG_ERR("the BIOS is not flashed: %s", refusal->c_str());
    return manifest ? UPDT_BIOS_NOT_AUTHENTIC : -1;
  }
  char command[4096];
  snprintf(command, sizeof command, "./%s %s -BIOS -ALL -N", PATCH_FILE_BIOS_TOOL, PATCH_FILE_BIOS_IMAGE);
  // Run by argument vector; a tool ended by a signal gives -1 and counts as a failure.
  int status = RunFlashTool(report_ms, tool.fd);
  if (!ToolSucceeded(status)) {
    WLIB_ERROR(WLIB_ERR_CHILD);
    WLOG_ERR("%s failed! %d", command, status);
    return -1;
  }
  return 0;
}
}  // namespace

int UPDTBiosUpdateReporting(int report_ms, int patch_fd, const UPDT_MANIFEST* manifest, std::string* refusal) {
  int result = Flash(report_ms, patch_fd, manifest, refusal);
  WLIBCProcExecQuiet("/sbin/rmmod", "phy_alloc", nullptr, nullptr, nullptr);
  return result;
}

int UPDTBiosUpdate(int patch_fd, const UPDT_MANIFEST* manifest, std::string* refusal) {
  return UPDTBiosUpdateReporting(UPDT_BIOS_REPORT_MS, patch_fd, manifest, refusal);
}
