/*
 * Holds the fixed list of boot images and decides what an install does with each row. The list is
 * constant, so callers that need to change rows take their own copy.
 */
#include "boot_image_table.h"

#include <cstring>

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "updater";
}

namespace {
constexpr PLIM_BOOT_IMAGE kBootImages[PLIM_BOOT_IMAGE_COUNT] = {
    {"zImage", "zImage", 1, 0},     {"rd.gz", "rd.gz", 1, 0},
    {"vendor", "vender", 0, 0},     {"grub_cksum.plim", "grub_cksum.plim", 1, 0},
    {"hda1.tgz", "hda1.tgz", 0, 0}, {"updater", "updater", 0, 0},
    {"VERSION", "VERSION", 0, 0},   {PLIM_BOOT_CHECKSUM_NAME, PLIM_BOOT_CHECKSUM_NAME, 0, 0},
};
}  // namespace

const PLIM_BOOT_IMAGE* PLIMBootImageTable(void) { return kBootImages; }

int PLIMBootImageTableCopy(PLIM_BOOT_IMAGE* table, int count) {
  if (!table || count <= 0) return 0;
  // A smaller count takes the first rows only, a larger one is cut to the table: the result says
  // how many rows were filled.
  int n = count < PLIM_BOOT_IMAGE_COUNT ? count : PLIM_BOOT_IMAGE_COUNT;
  for (int i = 0; i < n; ++i) table[i] = kBootImages[i];
  return n;
}

PLIM_BOOT_IMAGE_ACTION PLIMBootImageAction(const PLIM_BOOT_IMAGE* row, int emmc_boot) {
  const char* name = row->patch_name;
  // The checksum row is matched by name, the others by patch_name. Copy is the fallback, so
  // hda1.tgz is copied when emmc_boot is set and removed otherwise.
  if (strcmp(row->name, PLIM_BOOT_CHECKSUM_NAME) == 0) return PLIM_BOOT_ACTION_RECORD;
  if (strcmp(name, "updater") == 0 || strcmp(name, "VERSION") == 0) return PLIM_BOOT_ACTION_REMOVE;
  if (strcmp(name, "hda1.tgz") == 0 && !emmc_boot) return PLIM_BOOT_ACTION_REMOVE;
  return PLIM_BOOT_ACTION_COPY;
}
