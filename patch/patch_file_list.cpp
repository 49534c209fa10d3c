/*
 * Lists a patch directory's regular files into fixed-size name slots, passing over the names in
 * kPatchFilesNotRecovered.
 */
#include "patch_file_list.h"

#include <dirent.h>

#include <cstring>
#include <memory>

#include "wlib/log.h"
#include "wlib/owners.h"

namespace {
constexpr const char kWlibModule[] = "system/system_patch_file_get";
}

namespace {

bool LeftOut(const char* name) {
  for (const char* const* other = kPatchFilesNotRecovered; *other; ++other) {
    if (strcmp(name, *other) == 0) return true;
  }
  return false;
}

}  // namespace

int WLIBSystemPatchFileGet(const char* dir, char (*names)[WLIB_PATCH_FILE_NAME_SIZE], size_t size, int* count) {
  if (!dir || !names || !count || size == 0) {
    WLOG_ERR("parameter cannot be NULL");
    return -1;
  }
  wlib::Dir stream(opendir(dir));
  if (!stream.dir) {
    WLOG_ERR("failed to open %s directory", dir);
    return -5;
  }
  *count = 0;
  while (const struct dirent* entry = readdir(stream.dir)) {
    // d_type describes the entry itself, so a symbolic link is skipped even when it leads to a
    // regular file.
    if (entry->d_type != DT_REG || LeftOut(entry->d_name)) continue;
    // The whole slot must fit, also when size is not a multiple of the slot size.
    size_t used = static_cast<size_t>(*count) * WLIB_PATCH_FILE_NAME_SIZE;
    // The first test keeps the unsigned subtraction from wrapping. With size 100 the first name
    // fits; at the second, used is 64, 36 bytes remain and the call gives -7.
    if (used >= size || size - used < WLIB_PATCH_FILE_NAME_SIZE) {
      WLOG_ERR("not enough space for rgszPathInfo[][]");
      return -7;
    }
    size_t len = strnlen(entry->d_name, WLIB_PATCH_FILE_NAME_SIZE - 1);
    memcpy(names[*count], entry->d_name, len);
    names[*count][len] = '\0';
    ++*count;
  }
  return 0;
}
