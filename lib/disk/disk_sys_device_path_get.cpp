/*
 * Writes a device path chosen by two flags. RAID is tested first and gives /dev/md0 whatever the
 * SAS flag says; with neither flag the path is /dev/sda1, and SAS without RAID is an error.
 */
#include <cstdio>

#include "wlib/boot.h"
#include "wlib/conf.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "disk/disk_sys_device_path_get";
}

int WLIBDiskSysDevicePathGetFor(int support_raid, int support_sas, char* buf, int len) {
  if (!buf || len <= 0) {
    WLOG_ERR("out put szDevPath can not be NULL and path length can't be zero");
    return -1;
  }
  if (support_raid) {
    snprintf(buf, static_cast<size_t>(len), "%s", "/dev/md0");
  } else if (!support_sas) {
    snprintf(buf, static_cast<size_t>(len), "%s/%sa1", "/dev", "sd");
  } else {
    WLOG_ERR("SAS model should goes here ! Please check pliminfo.conf or implement 1 bay sas logic here");
    return -1;
  }
  return 0;
}

int WLIBDiskSysDevicePathGet(char* buf, int len) {
  // Handing the bad buffer on lets the shared check log it and return -1 before any configuration
  // is read.
  if (!buf || len <= 0) return WLIBDiskSysDevicePathGetFor(0, 0, buf, len);
  return WLIBDiskSysDevicePathGetFor(WLIBCConfSupportRaid(), WLIBCConfSupportSas(), buf, len);
}
