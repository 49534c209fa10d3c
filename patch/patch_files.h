// The names of a patch directory's files, as the producer's tool writes them and the unit reads them.
// The checksum record's name, WLIB_CHECKSUM_RECORD, belongs to its format (wlib/checksum.h).
#pragma once

#include "wlib/checksum.h"

#define PATCH_FILE_KERNEL "zImage"
#define PATCH_FILE_RAMDISK "rd.gz"
#define PATCH_FILE_VENDOR "vender"  // installed as "vendor" (the boot image table)
#define PATCH_FILE_GRUB_CHECKSUM "grub_cksum.plim"
#define PATCH_FILE_ROOT_ARCHIVE "hda1.tgz"
#define PATCH_FILE_UPDATER "updater"
#define PATCH_FILE_VERSION "VERSION"
#define PATCH_FILE_PACKAGES "packages"  // a directory of package archives
#define PATCH_FILE_INDEXDB "indexdb.txz"
#define PATCH_FILE_HDPACK_IMG "plimhdpack_img.txz"
#define PATCH_FILE_REDBOOT "RedBoot.msys"
#define PATCH_FILE_GRUB_CONF "grub.conf"                 // copied to the factory partition's boot/grub/
#define PATCH_FILE_BOOT_LOADER_SCRIPT "uboot_do_upd.sh"  // run when present, before the boot images
#define PATCH_FILE_NO_FLASH_MARKER "noflashupdate"       // present: the boot media are left alone
#define PATCH_FILE_FACTORY_MARKER ".update_plimboot1"    // present: a group update also rewrites the factory partition
#define PATCH_FILE_BIOS_IMAGE "bios.ROM"
#define PATCH_FILE_BIOS_TOOL "H2OFFT-Lx64"
#define PATCH_FILE_BIOS_TOOL_CONFIG "platform.ini"

/// The regular files of a patch that the recover-patch copy leaves out: the archives staged on the
/// volume, the checksum record and the firmware image. Null-terminated.
inline constexpr const char* kPatchFilesNotRecovered[] = {PATCH_FILE_ROOT_ARCHIVE, PATCH_FILE_INDEXDB,
                                                          PATCH_FILE_HDPACK_IMG,   WLIB_CHECKSUM_RECORD,
                                                          PATCH_FILE_REDBOOT,      nullptr};
