// Test driver for the simulated appliance: "probe OPERATION ARGS..." calls one library or program
// operation inside the unit and prints its results as "name=value" lines, so that operations bound
// to fixed system paths can be tested on their own. Add one row to kOperations per operation.
// Exit status: 0 when the operation ran (its own result is printed), 2 for a usage error.
#include <fcntl.h>
#include <sys/sem.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bios.h"
#include "boot_commit.h"
#include "boot_install.h"
#include "factory.h"
#include "patch_file_list.h"
#include "run_state.h"
#include "space_check.h"
#include "staging.h"
#include "system_partition.h"
#include "wlib/boot.h"
#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "probe";

struct Operation {
  const char* name;
  const char* usage;  // arguments after the name
  int argc;           // least number of arguments
  int (*run)(int argc, char** argv);
};

void PrintErrorRecord() {
  printf("error=0x%04X %s:%d\n", WLIBCErrorGetCode(), WLIBCErrorGetFile(), WLIBCErrorGetLine());
}

int ParseInt(const char* text, long long* out) {
  char* end = nullptr;
  *out = strtoll(text, &end, 0);
  return end != text && *end == '\0';
}

// error: the error record as it stands at start-up.
int OpError(int /*unused*/, char** /*unused*/) {
  PrintErrorRecord();
  return 0;
}

// log PRIORITY TEXT: one line through the program's logging helper.
int OpLog(int /*unused*/, char** argv) {
  long long priority = 0;
  if (!ParseInt(argv[0], &priority)) return 2;
  WLOG(static_cast<int>(priority), "%s", argv[1]);
  return 0;
}

// kv-get PATH KEY SIZE [last]: WLIBCFileGetKeyValue into a buffer of SIZE bytes (0: null buffer).
int OpKvGet(int argc, char** argv) {
  long long size = 0;
  if (!ParseInt(argv[2], &size) || size < 0 || size > 65536) return 2;
  int flags = argc > 3 && strcmp(argv[3], "last") == 0 ? WLIB_KV_LAST_MATCH : 0;
  std::string buf(static_cast<size_t>(size) + 1, '\0');
  int ret = WLIBCFileGetKeyValue(argv[0], argv[1], size ? buf.data() : nullptr, static_cast<size_t>(size), flags);
  printf("ret=%d\n", ret);
  if (ret > 0 && size > 0) printf("value=%s\n", buf.c_str());
  PrintErrorRecord();
  return 0;
}

// boot-seq STEP...: boot-partition steps in one process, each printing "<step>=<result>":
// "m" mounts /dev/plimboot2, "m:DEVICE" mounts DEVICE ("m:-" a null device), "u" unmounts,
// "m1"/"u1" and "m2"/"u2" are the PLIMBoot1*/PLIMBoot2* wrappers, "lock"/"unlock" the lock alone,
// "wait:PATH" waits (up to 60 s) until PATH exists, "sem" prints the semaphore's value, "cat:PATH"
// prints the first line of PATH (or "-").
int OpBootSeq(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    const char* step = argv[i];
    int ret = 0;
    if (strcmp(step, "m") == 0) {
      ret = PLIMBootMount(PLIM_BOOT2_DEVICE, PLIM_BOOT_MOUNT);
    } else if (strncmp(step, "m:", 2) == 0) {
      ret = PLIMBootMount(strcmp(step + 2, "-") == 0 ? nullptr : step + 2, PLIM_BOOT_MOUNT);
    } else if (strcmp(step, "u") == 0) {
      ret = PLIMBootMount(nullptr, PLIM_BOOT_UMOUNT);
    } else if (strcmp(step, "m1") == 0) {
      ret = PLIMBoot1Mount();
    } else if (strcmp(step, "u1") == 0) {
      ret = PLIMBoot1Umount();
    } else if (strcmp(step, "m2") == 0) {
      ret = PLIMBoot2Mount();
    } else if (strcmp(step, "u2") == 0) {
      ret = PLIMBoot2Umount();
    } else if (strcmp(step, "lock") == 0) {
      PLIMBootLock();
    } else if (strcmp(step, "unlock") == 0) {
      ret = PLIMBootUnlock();
    } else if (strncmp(step, "wait:", 5) == 0) {
      ret = -1;
      for (int tick = 0; tick < 6000 && ret != 0; ++tick) {
        if (access(step + 5, F_OK) == 0) {
          ret = 0;
        } else {
          struct timespec pause = {0, 10L * 1000 * 1000};
          nanosleep(&pause, nullptr);
        }
      }
    } else if (strncmp(step, "cat:", 4) == 0) {
      char line[256] = "-";
      if (FILE* fp = fopen(step + 4, "re")) {
        if (!fgets(line, sizeof line, fp)) line[0] = '\0';
        fclose(fp);  // NOLINT(cert-err33-c): read only
      }
      line[strcspn(line, "\n")] = '\0';
      printf("%s=%s\n", step, line);
      continue;
    } else if (strcmp(step, "sem") == 0) {
      int semid = -1;
      ret = PLIMBootSemGet(&semid) ? semctl(semid, 0, GETVAL) : -2;
    } else {
      return 2;
    }
    printf("%s=%d\n", step, ret);
    fflush(stdout);
  }
  return 0;
}

// sys-device: WLIBDiskSysDevicePathGet into 32 bytes.
int OpSysDevice(int /*unused*/, char** /*unused*/) {
  char path[32] = {};
  printf("ret=%d\npath=%s\n", WLIBDiskSysDevicePathGet(path, sizeof path), path);
  return 0;
}

// partition NUMBER DISK: RCPartitionConfigs.
int OpPartition(int /*unused*/, char** argv) {
  long long number = 0;
  if (!ParseInt(argv[0], &number)) return 2;
  uint64_t start = 0;
  uint64_t type = 0;
  long long size = RCPartitionConfigs(static_cast<int>(number), argv[1], &start, &type);
  printf("size=%lld\nstart=%llu\ntype=%llx\n", size, static_cast<unsigned long long>(start),
         static_cast<unsigned long long>(type));
  return 0;
}

// mount-root DEVICE [DEVICE...]: UPDTMountRootPartition once per device, "ret=" for each.
int OpMountRoot(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) printf("ret=%d\n", UPDTMountRootPartition(argv[i]));
  return 0;
}

// umount PATH [network]: UPDTUmount, forced as in a network install when asked.
int OpUmount(int argc, char** argv) {
  printf("ret=%d\n", UPDTUmount(argv[0], argc > 1 && strcmp(argv[1], "network") == 0));
  return 0;
}

// sys-sufficient EXTRACTSIZE / sys-resizeable SECTORS.
int OpSysSufficient(int /*unused*/, char** argv) {
  long long kib = 0;
  if (!ParseInt(argv[0], &kib)) return 2;
  printf("ret=%d\n", UPDTSysPartitionIsSufficient(static_cast<uint64_t>(kib)));
  return 0;
}

int OpSysResizeable(int /*unused*/, char** argv) {
  long long sectors = 0;
  if (!ParseInt(argv[0], &sectors)) return 2;
  printf("ret=%d\n", UPDTSysPartitionIsResizeable(sectors));
  return 0;
}

// check-package-size DIR [network]: CheckPackageSize on the patch in DIR.
int OpCheckPackageSize(int argc, char** argv) {
  UPDTVersionRecords records("/", argv[0]);
  int ret = CheckPackageSize(records, argc > 1 && strcmp(argv[1], "network") == 0);
  int result = 0;
  const UPDT_PATCH_INFO* read = records.Patch(&result);
  UPDT_PATCH_INFO patch = read ? *read : UPDT_PATCH_INFO{};
  printf("ret=%d\nbuildnumber=%d\npackageextractsize=%lld\n", ret, patch.buildnumber,
         static_cast<long long>(patch.packageextractsize));
  return 0;
}

// hw-version SIZE: WLIBHWVersionGet into SIZE bytes (0: null buffer).
int OpHwVersion(int /*unused*/, char** argv) {
  long long size = 0;
  if (!ParseInt(argv[0], &size) || size < 0 || size > 4096) return 2;
  std::string buf(static_cast<size_t>(size) + 1, '\0');
  int ret = WLIBHWVersionGet(size ? buf.data() : nullptr, static_cast<int>(size));
  printf("ret=%d\nversion=%s\n", ret, buf.c_str());
  return 0;
}

// factory-special DIR: the special factory update from DIR.
int OpFactorySpecial(int /*unused*/, char** argv) {
  printf("ret=%d\n", UPDTFactorySpecialUpdate(argv[0]));
  return 0;
}

// The boot image install runs from the patch directory: the probe's working directory.
struct BootRun {
  UPDT_RUN_STATE state;
  char patch_dir[256] = {};
  UPDT_BOOT_PATHS paths;
  explicit BootRun(bool emmc) {
    UPDTRunStateReset(state);
    state.emmc_boot = emmc;
    if (!getcwd(patch_dir, sizeof patch_dir)) patch_dir[0] = '\0';
    paths = UPDTBootPaths(state, patch_dir);
  }
};

void PrintPresent(const PLIM_BOOT_IMAGE* table) {
  printf("present=");
  for (int i = 0; i < PLIM_BOOT_IMAGE_COUNT; ++i) putchar(table[i].present ? '1' : '0');
  putchar('\n');
}

// boot-install GROUP SMALL [emmc]: the boot image install sequence, run from the patch directory. A
// failed install round is restored on the mount it left, as the flow's rollback does (73 when the
// restore fails); rollback=1 when the install asks for the flow's whole rollback.
int OpBootInstall(int argc, char** argv) {
  BootRun run(argc > 2 && strcmp(argv[2], "emmc") == 0);
  PLIM_BOOT_IMAGE table[PLIM_BOOT_IMAGE_COUNT];
  PLIMBootImageTableCopy(table, PLIM_BOOT_IMAGE_COUNT);
  long long group = 0;
  long long small = 0;
  if (!ParseInt(argv[0], &group) || !ParseInt(argv[1], &small)) return 2;
  wlib::BootMount boot;
  UPDT_UNDO undo = UPDT_UNDO::kNothing;
  int ret = UPDTBootImageInstall(&run.paths, table, PLIM_BOOT_IMAGE_COUNT, static_cast<int>(group),
                                 static_cast<int>(small), boot, &undo);
  if (undo == UPDT_UNDO::kBootImages && PLIMBootRestoreImages(&run.paths, table, PLIM_BOOT_IMAGE_COUNT) != 0) {
    ret = UPDT_RC_ROLLBACK_FAILED;
  }
  boot.Unmount();
  printf("ret=%d\nrollback=%d\n", ret, undo == UPDT_UNDO::kAll ? 1 : 0);
  PrintPresent(table);
  return 0;
}

// boot-commit SMALL [emmc]: the flow's commit of the prepared boot images (mount, init, marker,
// renames, removals, marker removed, unmount).
int OpBootCommit(int argc, char** argv) {
  BootRun run(argc > 1 && strcmp(argv[1], "emmc") == 0);
  PLIM_BOOT_IMAGE table[PLIM_BOOT_IMAGE_COUNT];
  PLIMBootImageTableCopy(table, PLIM_BOOT_IMAGE_COUNT);
  long long small = 0;
  if (!ParseInt(argv[0], &small)) return 2;
  int mount = PLIMBoot2Mount();
  int init = mount == 0 ? PLIMBootInitPatch(&run.paths, table, PLIM_BOOT_IMAGE_COUNT) : -1;
  int ret = init == 0 && UPDTBootCommitMark(BOOT_MOUNT_POINT) == 0
                ? UPDTBootCommitImages(&run.paths, table, PLIM_BOOT_IMAGE_COUNT, static_cast<int>(small))
                : -1;
  if (ret == 0) ret = UPDTBootCommitUnmark(BOOT_MOUNT_POINT);
  PLIMBoot2Umount();
  printf("mount=%d\ninit=%d\nret=%d\n", mount, init, ret);
  return 0;
}

// boot-restore: the flow's rollback of the boot images (mount, init, restore, unmount).
int OpBootRestore(int /*unused*/, char** /*unused*/) {
  BootRun run(false);
  PLIM_BOOT_IMAGE table[PLIM_BOOT_IMAGE_COUNT];
  PLIMBootImageTableCopy(table, PLIM_BOOT_IMAGE_COUNT);
  int mount = PLIMBoot2Mount();
  int init = mount == 0 ? PLIMBootInitPatch(&run.paths, table, PLIM_BOOT_IMAGE_COUNT) : -1;
  int ret = init == 0 ? PLIMBootRestoreImages(&run.paths, table, PLIM_BOOT_IMAGE_COUNT) : -1;
  PLIMBoot2Umount();
  printf("mount=%d\ninit=%d\nret=%d\n", mount, init, ret);
  PrintPresent(table);
  return 0;
}

// boot-file-remove NAME: UPDTBootFileRemove.
int OpBootFileRemove(int /*unused*/, char** argv) {
  printf("ret=%d\n", UPDTBootFileRemove(argv[0]));
  return 0;
}

// patch-file-get DIR SLOTS: WLIBSystemPatchFileGet with room for SLOTS names; one name= line each.
int OpPatchFileGet(int /*unused*/, char** argv) {
  long long slots = 0;
  if (!ParseInt(argv[1], &slots) || slots < 1 || slots > 1024) return 2;
  std::string buf(static_cast<size_t>(slots) * WLIB_PATCH_FILE_NAME_SIZE, '\0');
  auto* names = reinterpret_cast<char(*)[WLIB_PATCH_FILE_NAME_SIZE]>(buf.data());
  int count = 0;
  int ret = WLIBSystemPatchFileGet(argv[0], names, buf.size(), &count);
  printf("ret=%d\ncount=%d\n", ret, count);
  for (int i = 0; i < count; ++i) printf("name=%s\n", names[i]);
  return 0;
}

// bios-update REPORT_MS: the BIOS step in the working directory, its still-waiting line every
// REPORT_MS milliseconds.
int OpBiosUpdate(int /*unused*/, char** argv) {
  long long report_ms = 0;
  if (!ParseInt(argv[0], &report_ms) || report_ms < 1 || report_ms > 60LL * 1000) return 2;
  std::string refusal;
  printf("ret=%d\n", UPDTBiosUpdateReporting(static_cast<int>(report_ms), AT_FDCWD, nullptr, &refusal));
  return 0;
}

constexpr Operation kOperations[] = {
    {"error", "", 0, OpError},
    {"log", "PRIORITY TEXT", 2, OpLog},
    {"kv-get", "PATH KEY SIZE [last]", 3, OpKvGet},
    {"boot-seq", "STEP...", 1, OpBootSeq},
    {"sys-device", "", 0, OpSysDevice},
    {"partition", "NUMBER DISK", 2, OpPartition},
    {"mount-root", "DEVICE...", 1, OpMountRoot},
    {"umount", "PATH [network]", 1, OpUmount},
    {"sys-sufficient", "EXTRACTSIZE", 1, OpSysSufficient},
    {"sys-resizeable", "SECTORS", 1, OpSysResizeable},
    {"check-package-size", "DIR [network]", 1, OpCheckPackageSize},
    {"hw-version", "SIZE", 1, OpHwVersion},
    {"factory-special", "DIR", 1, OpFactorySpecial},
    {"boot-install", "GROUP SMALL [emmc]", 2, OpBootInstall},
    {"boot-commit", "SMALL [emmc]", 1, OpBootCommit},
    {"boot-restore", "", 0, OpBootRestore},
    {"boot-file-remove", "NAME", 1, OpBootFileRemove},
    {"patch-file-get", "DIR SLOTS", 2, OpPatchFileGet},
    {"bios-update", "REPORT_MS", 1, OpBiosUpdate},
};

int Usage() {
  fprintf(stderr, "usage: probe OPERATION ARGS...\n");
  for (const Operation& op : kOperations) fprintf(stderr, "  %s %s\n", op.name, op.usage);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  for (const Operation& op : kOperations) {
    if (strcmp(op.name, argv[1]) != 0) continue;
    if (argc - 2 < op.argc) return Usage();
    int status = op.run(argc - 2, argv + 2);
    if (status == 2) return Usage();
    return fflush(stdout) == 0 ? status : 1;
  }
  return Usage();
}
