// Version hooks: compiled-in work run just before or just after an update, each action in a child.
#pragma once
#include <cstdint>

#define UPDT_HOOK_HARD 2  // a failing hard pre-hook stops the update

/// One row. A table ends with a row whose action is null.
struct UPDT_HOOK {
  uint32_t version;     // 0: every installed build; otherwise only builds up to this one
  int (*action)(void);  // its return value is the child's exit status (low 8 bits)
  int type;             // UPDT_HOOK_HARD or soft; only pre-hooks look at it
};

extern const UPDT_HOOK g_updtPreHooks[];
extern const UPDT_HOOK g_updtPostHooks[];

/// Runs the action of hook in a child whose stdio is /dev/null. Its exit status (0..255), 128 plus the
/// signal number when a signal ended it, or -1 when no child could be created or the wait failed.
int UPDTRunHookAction(const UPDT_HOOK* hook);

/// Runs hook when its version is 0 or not below build. 0 when skipped or successful, the action's
/// result otherwise, -1 for a null row.
int UPDTRunHook(const UPDT_HOOK* hook, uint32_t build);

/// UPDTRunHooks over the given table, with the build read from the installed VERSION below root.
/// pre 1: the first failing hard hook's result stops the walk and is returned; otherwise 0.
int UPDTRunHookTable(const UPDT_HOOK* table, int pre, const char* root);

/// -k: 1 runs the pre-hooks, any other value the post-hooks.
int UPDTRunHooks(int pre);
