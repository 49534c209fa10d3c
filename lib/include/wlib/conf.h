// Yes/no platform flags of the system information file.
#pragma once

#define WLIB_PLIMINFO_PATH "/etc.defaults/pliminfo.conf"

/// 1 when key's value in the system information file is "yes" (any case); 0 otherwise.
int WLIBCConfKeyIsYes(const char* key);
