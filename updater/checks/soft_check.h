// Soft pre-update checks (-p): what the user should know before an update, in the user's language,
// written to the reason file for the update service.
#pragma once
#include <cstddef>
#include <cstdint>

#include "result_codes.h"
#include "run_state.h"
#include "version_info.h"

#define UPDT_REASON_PATH "/tmp/customized_reason"

#define UPDT_SOFT_TEXT_SIZE 512     // one text of the strings file
#define UPDT_SOFT_REASON_SIZE 4096  // the reason and each of its sections

/// Where the soft check looks and writes; UPDTSoftCheck uses the system's own places.
struct UPDT_SOFT_CHECK_ENV {
  const char* sys_root;                 // root of the installed system's version files
  const char* packages_root;            // "<root>/<id>/enabled" marks an installed package
  const char* reason_path;              // the reason file
  const char* mounts_path;              // the mount table listing the data volumes
  uint64_t (*avail)(const char* path);  // bytes free on a volume
  const char* trusted_keys;             // the unit's trusted key directory; null: not checked
};

/// The soft check for the updater started as program_path, with texts in language: writes
/// can_continue and reason to env->reason_path. 0 when there is nothing to tell, else 62. A patch that
/// a unit with trusted keys refuses as not authentic gives can_continue "no" and the refusal's reason.
int UPDTSoftCheckIn(const UPDT_SOFT_CHECK_ENV* env, const char* program_path, const char* language);

/// Puts value in place of the first "%s" of tmpl into out (cut to size - 1); every other "%" stays
/// as it is. The length written.
size_t UPDTSoftCheckFillTemplate(const char* tmpl, const char* value, char* out, size_t size);

/// Reads key of the strings file into text (UPDT_SOFT_TEXT_SIZE bytes); a missing or unreadable key
/// is logged and leaves text empty.
void UPDTSoftCheckText(const char* strings_path, const char* key, char* text);

/// -p: the soft pre-update checks; 0 or 62.
int UPDTSoftCheck(const UPDT_RUN_STATE& run);
