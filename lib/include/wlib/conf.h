// Yes/no platform flags of the system information file.
#pragma once

#define WLIB_PLIMINFO_PATH "/etc.defaults/pliminfo.conf"

/// 1 when key's value in the system information file is "yes" (any case); 0 otherwise.
int WLIBCConfKeyIsYes(const char* key);
/// WLIBCConfKeyIsYes over the given key=value file.
int WLIBCConfKeyIsYesAt(const char* path, const char* key);

#define WLIB_DUALHEAD_MARKER "/tmp/.dualhead"
#define WLIB_NOT_DUALHEAD_MARKER "/tmp/.not.dualhead"

// Fixed flags, read once per process; later calls return the first answer.
/// "minibay"
int WLIBCConfIsMinibay(void);
/// "supportraid"
int WLIBCConfSupportRaid(void);
/// "supportsas"
int WLIBCConfSupportSas(void);
/// "support_dual_head"; the answer is also kept across processes in the /tmp markers.
int WLIBCConfSupportDualHead(void);

/// WLIBCConfSupportDualHead over the given information file and markers, remembering in *known
/// (-1: not yet known).
int WLIBCConfSupportDualHeadAt(int* known, const char* conf_path, const char* yes_marker, const char* no_marker);
