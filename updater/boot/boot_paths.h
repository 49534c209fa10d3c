// Where the boot image operations work, built once per install and handed to each of them.
#pragma once

struct UPDT_MANIFEST;

/// Where the boot image operations work: built once per install by UPDTBootPaths and passed down.
struct UPDT_BOOT_PATHS {
  const char* mount;              // the mounted boot image partition
  const char* volume;             // the data volume holding the backup folder
  const char* scratch;            // the checksum record being assembled for the partition
  const char* sys_root;           // root of the installed system's version record
  const char* patch_dir;          // the patch directory, also the working directory
  int emmc_boot;                  // the model boots from eMMC ("hda1.tgz" is installed, not removed)
  const UPDT_MANIFEST* manifest;  // the signed digests of the patch files; null: the patch was not checked
};
