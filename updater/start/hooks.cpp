/*
 * Runs the compiled-in hook tables around an update. UPDTRunHooks picks the table, and
 * UPDTRunHookTable reads the installed build number once and offers it to the rows in order. A row
 * that applies has its action run in a forked child, whose end is turned into one int. Zero means
 * done or skipped, and only a failing hard pre-hook ends the walk early.
 */
#include "hooks.h"

#include <sys/wait.h>

#include "ccc_status.h"
#include "version_info.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater_hook";

int RunAction(void* hook) { return static_cast<const UPDT_HOOK*>(hook)->action(); }
}  // namespace

const UPDT_HOOK g_updtPreHooks[] = {
    {0, UPDTCCCPreHook, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK g_updtPostHooks[] = {
    {0, nullptr, 0},
};

int UPDTRunHookAction(const UPDT_HOOK* hook) {
  // A crash or a stray exit in the action stays in the child; nothing of ours is flushed twice.
  wlib::Process child = wlib::Process::Call(0, RunAction, const_cast<UPDT_HOOK*>(hook));
  if (!child.started()) {
    WLOG_ERR("fork failed");
    return -1;
  }
  if (child.Wait() != wlib::Process::WaitResult::kEnded) return -1;
  // SIGSEGV (11) gives 139, and an action returning -1 gives 255; an action that itself exits with
  // 139 looks the same as the crash.
  if (WIFSIGNALED(child.status())) return 128 + WTERMSIG(child.status());
  return WEXITSTATUS(child.status());
}

int UPDTRunHook(const UPDT_HOOK* hook, uint32_t build) {
  if (!hook || !hook->action) {
    WLOG_ERR("bad parameter");
    return -1;
  }
  if (hook->version != 0) {
    // A hook of version 100 still runs on build 100 and is skipped from 101 on.
    if (hook->version < build) return 0;  // the installed build is newer than the hook
    WLOG_ERR("execute hook action for version: %d", static_cast<int>(hook->version));
  }
  int rc = UPDTRunHookAction(hook);
  if (rc != 0) {
    WLOG_ERR("failed to execute action: %d", static_cast<int>(hook->version));
    return rc;
  }
  return 0;
}

int UPDTRunHookTable(const UPDT_HOOK* table, int pre, const char* root) {
  char text[16] = "";
  if (UPDTInstalledVersionField(root, "buildnumber", text, sizeof text) < 0) {
    WLOG_ERR("Failed to get buildnum from %s", UPDTInstalledVersionPath(root).c_str());
    text[0] = '\0';
  }
  auto build = static_cast<uint32_t>(UPDTVersionNumber(text, INT32_MIN, INT32_MAX));

  for (const UPDT_HOOK* hook = table; hook->action; ++hook) {
    int rc = UPDTRunHook(hook, build);
    if (rc == 0) continue;
    if (pre == 1) {
      if (hook->type == UPDT_HOOK_HARD) {
        WLOG_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", rc);
        return rc;
      }
    } else {
      WLOG_ERR("post-hook of version %d failed, err=%d", static_cast<int>(hook->version), rc);
    }
  }
  // Failed soft pre-hooks and failed post-hooks end up here too, so the caller sees 0 for them.
  return 0;
}

int UPDTRunHooks(int pre) { return UPDTRunHookTable(pre == 1 ? g_updtPreHooks : g_updtPostHooks, pre, "/"); }
