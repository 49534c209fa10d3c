/*
 * Copies a patch's ramdisk, kernel and grub configuration onto the factory partition, repeating
 * the whole mount, copy and unmount pass until one pass copies all of them. A retry starts again
 * from the first file and overwrites what an earlier pass left. The plain factory step writes
 * nothing to the partition and reports success.
 */
#include "factory.h"

#include <syslog.h>

#include <cstdio>
#include <string>

#include "patch_files.h"
#include "wlib/boot.h"
#include "wlib/boot_mount.h"
#include "wlib/log.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr int kHwVersionSize = 32;
// The longest path, /tmp/bootmnt/boot/grub/grub.conf, takes 33 bytes with its terminator.
constexpr size_t kDestinationSize = 128;

// One attempt: mount, copy the three files of patch_dir in order, unmount. True when all three were
// copied.
bool CopyOnce(const char* patch_dir) {
  bool copied = false;
  wlib::BootMount factory(PLIM_BOOT1_DEVICE);
  if (factory.Mount() != 0) {
    WLOG_ERR("Failed to mount factory partition");
  } else {
    char rd[kDestinationSize];
    char kernel[kDestinationSize];
    char grub[kDestinationSize];
    snprintf(rd, sizeof rd, "%s/%s", BOOT_MOUNT_POINT, PATCH_FILE_RAMDISK);
    snprintf(kernel, sizeof kernel, "%s/%s", BOOT_MOUNT_POINT, PATCH_FILE_KERNEL);
    snprintf(grub, sizeof grub, "%s/%s%s", BOOT_MOUNT_POINT, "boot/grub/", PATCH_FILE_GRUB_CONF);
    const struct {
      const char* source;
      const char* destination;
    } files[] = {{PATCH_FILE_RAMDISK, rd}, {PATCH_FILE_KERNEL, kernel}, {PATCH_FILE_GRUB_CONF, grub}};
    copied = true;
    for (const auto& file : files) {
      std::string source = std::string(patch_dir) + "/" + file.source;
      // The arguments go to cp as separate strings up to the typed null.
      if (WLIBCProcExecl("/bin/cp", WLIB_FORK_COPY_FLAGS, "-af", source.c_str(), file.destination,
                         static_cast<const char*>(nullptr)) != 0) {
        WLOG_ERR("Failed to update %s on plimboot1", file.source);
        copied = false;
        break;
      }
    }
  }
  // Logged only: the copies alone decide whether the pass succeeded.
  if (factory.Unmount() != 0) WLOG_ERR("Failed to unlock factory partition");
  return copied;
}
}  // namespace

int UPDTFactoryUpdate(void) {
  char version[kHwVersionSize] = {};
  // The version serves the log line alone; failing to read it does not change the result.
  if (WLIBHWVersionGet(version, sizeof version) != 0) {
    WLOG_ERR("Failed to get HW version");
  } else {
    WLOG_ERR("This model %s needs no factory upgrade", version);
  }
  return 0;
}

int UPDTFactorySpecialUpdate(const char* patch_dir) {
  for (int attempt = 0; attempt < UPDT_FACTORY_ATTEMPTS; ++attempt) {
    if (CopyOnce(patch_dir)) return 0;
    WLOG_INFO("failed to specially update factory partition, retry %d", attempt);
  }
  return -1;
}
