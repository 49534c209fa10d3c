// The boot images of a patch as the updater's install takes them: which patch files it needs as
// regular files, which record lines it takes over for each image it copies, and whether those lines
// verify as the boot partition's record.
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "boot_image_table.h"
#include "mkpatch.h"
#include "wlib/checksum.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
}

namespace {
const char* Kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISDIR(mode)) return "a directory";
  return "not a regular file";
}

// Whether the row's patch file is there as the install needs it; a problem is noted otherwise. The
// updater follows a link to see whether the file is there and regular. An image it copies must not be
// one at all: the copy is the target's content, which a record of the link never matches.
bool PatchFileThere(const char* dir, const PLIM_BOOT_IMAGE& row, bool copied, BootCheck* check) {
  const std::string path = std::string(dir) + "/" + row.patch_name;
  struct stat st;
  if ((copied ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) != 0) {
    if (errno != ENOENT) {
      check->problems.push_back(std::string("cannot read the status of ") + row.patch_name + ": " + strerror(errno));
    } else if (row.required) {
      check->problems.push_back(std::string(row.patch_name) + " is missing; the updater requires it");
    }
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  check->problems.push_back(std::string(row.patch_name) + " is " + Kind(st.st_mode) +
                            "; the updater needs a regular file");
  return false;
}

// The record lines taken over for the copied images, gathered by the updater's own selection (the
// lines whose path field names the image, case ignored) into a scratch record.
class TakenOver {
 public:
  TakenOver(const char* dir, const std::string& scratch_dir)
      : record_(std::string(dir) + "/" + WLIB_CHECKSUM_RECORD),
        path_(scratch_dir + "/boot-" + WLIB_CHECKSUM_RECORD),
        scratch_dir_(scratch_dir) {}
  ~TakenOver() { unlink(path_.c_str()); }
  TakenOver(const TakenOver&) = delete;
  TakenOver& operator=(const TakenOver&) = delete;

  void Take(const PLIM_BOOT_IMAGE& row, BootCheck* check) {
    if (!readable_) return;
    // The first selection creates the scratch record, also when it takes no line.
    int rc = WLIBCChecksumRecordSelect(record_.c_str(), row.name, path_.c_str(), made_ ? 0 : 1);
    made_ = made_ || rc == 0 || rc == 1;
    any_ = any_ || rc == 0;
    if (rc == 1) {
      check->problems.push_back(std::string("no line of ") + WLIB_CHECKSUM_RECORD + " names " + row.name +
                                "; the updater's install of " + row.patch_name + " fails");
    } else if (rc != 0) {
      check->problems.push_back(rc == 2 ? std::string(WLIB_CHECKSUM_RECORD) + " cannot be read or is not a regular file"
                                        : "the lines taken over cannot be kept in " + scratch_dir_);
      readable_ = false;
    }
  }
  bool any() const { return any_; }
  const std::string& path() const { return path_; }

 private:
  std::string record_, path_, scratch_dir_;
  bool made_ = false;
  bool any_ = false;
  bool readable_ = true;
};

// The row whose name selected a record line with this path.
const PLIM_BOOT_IMAGE* RowNamed(const char* path) {
  const PLIM_BOOT_IMAGE* table = PLIMBootImageTable();
  for (int i = 0; i < PLIM_BOOT_IMAGE_COUNT; ++i) {
    if (strcasecmp(table[i].name, path) == 0) return &table[i];
  }
  return nullptr;
}

// The install copies each image under its patch file name, so a line taken over for it verifies on
// the boot partition only when its path is exactly that name.
bool LinesNameTheCopies(const std::string& taken, BootCheck* check) {
  std::ifstream in(taken);
  bool ok = true;
  for (std::string line; std::getline(in, line);) {
    ++check->lines;
    WLIB_CKSUM_LINE rec;
    const PLIM_BOOT_IMAGE* row = WLIBCChecksumLineParse(line.c_str(), &rec) == 0 ? RowNamed(rec.path) : nullptr;
    if (row && strcmp(rec.path, row->patch_name) == 0) continue;
    check->problems.push_back(std::string("the record line for ") + (row ? row->name : "?") + " (path " + rec.path +
                              ") cannot verify on the boot partition: the updater copies the image there as " +
                              (row ? row->patch_name : "?"));
    ok = false;
  }
  return ok;
}

// The lines taken over verified as the boot partition's record. Their paths name the copied images
// exactly, and a copy of a regular file verifies as the file itself, so the patch's own files stand in
// for the partition's.
void VerifyAsBootRecord(const char* dir, const char* cksum, const std::string& taken, const std::string& scratch,
                        BootCheck* check) {
  if (!LinesNameTheCopies(taken, check)) return;
  std::unique_ptr<FILE, int (*)(FILE*)> record(fopen(taken.c_str(), "re"), fclose);
  WLIB_CKSUM_VERIFY_INFO info;
  int rc = record ? WLIBCPatchChecksumVerifyStream(record.get(), dir, cksum, scratch.c_str(), &info) : WLIB_ERR_OPEN;
  if (rc == 0) return;
  char why[WLIB_CKSUM_PATH_MAX + 256];
  WLIBCChecksumVerifyDescribe(rc, record ? &info : nullptr, why, sizeof why);
  check->problems.push_back(std::string("the boot partition's record FAILS at ") + why);
}
}  // namespace

BootCheck MkpatchBootCheck(const char* dir, const char* cksum, const std::string& scratch_dir, bool emmc_boot) {
  BootCheck check;
  TakenOver taken(dir, scratch_dir);
  const PLIM_BOOT_IMAGE* table = PLIMBootImageTable();
  for (int i = 0; i < PLIM_BOOT_IMAGE_COUNT; ++i) {
    const bool copied = PLIMBootImageAction(&table[i], emmc_boot ? 1 : 0) == PLIM_BOOT_ACTION_COPY;
    if (!PatchFileThere(dir, table[i], copied, &check) || !copied) continue;
    check.copied.push_back(table[i].patch_name);
    taken.Take(table[i], &check);
  }
  if (taken.any()) {
    const std::string scratch = scratch_dir + "/boot-cksum.tmp";
    VerifyAsBootRecord(dir, cksum, taken.path(), scratch, &check);
    unlink(scratch.c_str());
  }
  return check;
}
