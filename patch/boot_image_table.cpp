/*
 * Holds the fixed rows that pair a patch file with its name on the boot partition, and decides
 * from a row's names what the install does with it.
 */
#include "boot_image_table.h"

#include <cstring>

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "updater";
}

namespace {
// present is 0 throughout and the rows are constant, so a caller that marks files as present needs
// its own copy from PLIMBootImageTableCopy.
constexpr PLIM_BOOT_IMAGE kBootImages[PLIM_BOOT_IMAGE_COUNT] = {
    {PATCH_FILE_KERNEL, PATCH_FILE_KERNEL, 1, 0},
    {PATCH_FILE_RAMDISK, PATCH_FILE_RAMDISK, 1, 0},
    {"vendor", PATCH_FILE_VENDOR, 0, 0},
    {PATCH_FILE_GRUB_CHECKSUM, PATCH_FILE_GRUB_CHECKSUM, 1, 0},
    {PATCH_FILE_ROOT_ARCHIVE, PATCH_FILE_ROOT_ARCHIVE, 0, 0},
    {PATCH_FILE_UPDATER, PATCH_FILE_UPDATER, 0, 0},
    {PATCH_FILE_VERSION, PATCH_FILE_VERSION, 0, 0},
    {PLIM_BOOT_CHECKSUM_NAME, PLIM_BOOT_CHECKSUM_NAME, 0, 0},
};
}  // namespace

const PLIM_BOOT_IMAGE* PLIMBootImageTable(void) { return kBootImages; }

int PLIMBootImageTableCopy(PLIM_BOOT_IMAGE* table, int count) {
  if (!table || count <= 0) return 0;
  int n = count < PLIM_BOOT_IMAGE_COUNT ? count : PLIM_BOOT_IMAGE_COUNT;
  for (int i = 0; i < n; ++i) table[i] = kBootImages[i];
  return n;
}

PLIM_BOOT_IMAGE_ACTION PLIMBootImageAction(const PLIM_BOOT_IMAGE* row, int emmc_boot) {
  const char* name = row->patch_name;
  // The checksum record is told by name, the rows below by patch_name; a row that matches none of
  // the tests is copied.
  if (strcmp(row->name, PLIM_BOOT_CHECKSUM_NAME) == 0) return PLIM_BOOT_ACTION_RECORD;
  if (strcmp(name, PATCH_FILE_UPDATER) == 0 || strcmp(name, PATCH_FILE_VERSION) == 0) return PLIM_BOOT_ACTION_REMOVE;
  if (strcmp(name, PATCH_FILE_ROOT_ARCHIVE) == 0 && !emmc_boot) return PLIM_BOOT_ACTION_REMOVE;
  return PLIM_BOOT_ACTION_COPY;
}
