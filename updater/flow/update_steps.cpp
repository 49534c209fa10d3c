// The steps of one update: working directory, pre-checks, boot media, post-action and the commit.
// Each reads and writes the run's context and reaches the unit only through ctx.sys.
#include "update_steps.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "bios.h"
#include "boot_backup_folder.h"
#include "boot_install.h"
#include "factory.h"
#include "patch_files.h"
#include "path_exists.h"
#include "result_codes.h"
#include "run_signals.h"
#include "wlib/boot.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kBootLoaderOperation[] = "PLIMRedBootUpdCheckAndApply";

bool Fail(UPDT_UPDATE_CONTEXT& ctx, int code) {
  ctx.status = code;
  return false;
}

// The patch directory is where the program was started from; a bare name means the volume's upd@te.
void PatchDirectory(const UPDT_RUN_STATE& run, char* dir, size_t size) {
  char invocation[256];
  snprintf(invocation, sizeof invocation, "%s", run.invocation ? run.invocation : "");
  char* slash = strrchr(invocation, '/');
  if (slash == nullptr) {
    snprintf(dir, size, "%s/upd@te", run.volume);
  } else if (slash == invocation) {
    snprintf(dir, size, "/");
  } else {
    *slash = '\0';
    snprintf(dir, size, "%s", invocation);
  }
}

// The directory is resolved, entered (children that read patch files by name run there) and opened:
// the run reads every patch file below that descriptor.
bool ResolvePatchDirectory(UPDT_UPDATE_CONTEXT& ctx, const char* dir) {
  char resolved[PATH_MAX];
  if (!realpath(dir, resolved)) return false;
  size_t length = strlen(resolved);
  if (length >= sizeof ctx.patch_dir) {
    errno = ERANGE;
    return false;
  }
  if (!ctx.sys.EnterDirectory(resolved)) return false;
  memcpy(ctx.patch_dir, resolved, length + 1);
  ctx.patch_fd.Reset(open(ctx.patch_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return ctx.patch_fd.fd >= 0;
}

bool EnterPatchDirectory(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.start_dir.Reset(ctx.sys.OpenStartDirectory());
  if (ctx.start_dir.fd < 0) {
    int err = errno;
    WLOG_ERR("fail to open current directory. errno=%d, %s", err, strerror(err));
    return Fail(ctx, UPDT_RC_DIR_OPEN);
  }
  char dir[256];
  PatchDirectory(ctx.run, dir, sizeof dir);
  if (!ResolvePatchDirectory(ctx, dir)) {
    int err = errno;
    WLOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
    return Fail(ctx, UPDT_RC_CHDIR);
  }
  ctx.paths = UPDTBootPaths(ctx.run, ctx.patch_dir);
  ctx.paths.sys_root = ctx.sys.SystemRoot();
  return true;
}

// What a cut run staged is undone before the patch is checked: what it had moved out of this patch
// comes back in time to be checked with the rest, and what an earlier run of it committed is kept.
bool LeftoverStaging(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.staging.kept = ctx.sys.RecoverStaging(ctx.patch_dir, ctx.run.volume);
  return true;
}

// On a unit that trusts keys, nothing of the patch is used before it proves to be what a key holder
// signed: refused, the unit stays as it is.
bool NotAuthentic(UPDT_UPDATE_CONTEXT& ctx, const std::string& refusal) {
  ctx.sys.Message(UPDTNotAuthenticMessage(refusal).c_str());
  return Fail(ctx, UPDT_RC_NOT_AUTHENTIC);
}

bool Authenticate(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.auth = ctx.sys.Authenticate(ctx.patch_dir);
  if (!ctx.auth.refusal.empty()) return NotAuthentic(ctx, ctx.auth.refusal);
  if (ctx.auth.checked) ctx.paths.manifest = &ctx.auth.manifest;
  return true;
}

// The checked files are used later by path: one swapped or written meanwhile ends the run.
bool StillAuthentic(UPDT_UPDATE_CONTEXT& ctx) {
  if (ctx.sys.PatchUnchanged(ctx.auth, ctx.patch_dir)) return true;
  return NotAuthentic(ctx, "a file changed after the check");
}

// Small updates replace the space checks: the patch must be for this very unit.
bool SameUnit(UPDT_UPDATE_CONTEXT& ctx) {
  int result = 0;
  const UPDT_SYS_INFO* sys = ctx.records.Installed(&result);
  if (!sys) return false;
  bool usable = false;
  const char* unique = ctx.records.PatchUnique(&usable);
  if (!usable) {
    WLOG_ERR("the file [%s] is not exist", UPDT_PATCH_VERSION_FILE);
    return false;
  }
  if (!unique) {
    WLOG_ERR("Fail to Read Patch Unique");
    return false;
  }
  if (strncmp(sys->unique, unique, 128) == 0) return true;
  WLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys->unique, unique);
  return false;
}

bool PreChecks(UPDT_UPDATE_CONTEXT& ctx) {
  if (!ctx.run.group_update && !ctx.run.small_update) {
    int r = ctx.sys.CheckPackageSize(ctx.records, ctx.run.network_install);
    if (r != 0) {
      int err = errno;
      WLOG_ERR("fail to analyze, error = %d, %s", r, strerror(err));
      return Fail(ctx, r);
    }
    int result = 0;
    if (const UPDT_PATCH_INFO* patch = ctx.records.Patch(&result)) ctx.sizes = *patch;
  }
  if (ctx.run.small_update && !SameUnit(ctx)) {
    WLOG_ERR("fail to analyze smallupdate Unique");
    return Fail(ctx, UPDT_RC_MODEL);
  }
  int code = ctx.sys.ClusterGate();
  if (code != 0) {
    WLOG_ERR("fail to analyze ccc, error = %d", code);
    return Fail(ctx, code);
  }
  return true;
}

bool FlashCheck(UPDT_UPDATE_CONTEXT& ctx) {
  if (UPDTExists(PATCH_FILE_NO_FLASH_MARKER, ctx.patch_fd.fd)) {
    WLOG_ERR("==== Skip flash update ====");
    ctx.skip_flash = true;
  }
  return true;
}

bool OldBootTools(UPDT_UPDATE_CONTEXT& ctx) {
  WLOG_ERR("==== Start flash update ====");
  WLOG_ERR("This is X86 platform");
  if (ctx.sys.RemoveBootFile("i211Tools.tgz") < 0 || ctx.sys.RemoveBootFile("i211-tools.txz") < 0) {
    return Fail(ctx, UPDT_RC_BOOT_MEDIA);
  }
  return true;
}

// The patch's own boot-loader script; only a shell that cannot be started counts as a failure.
bool BootLoaderScript(UPDT_UPDATE_CONTEXT& ctx) {
  PLIMBootImageTableCopy(ctx.table, PLIM_BOOT_IMAGE_COUNT);
  WLOG_ERR("The PlimBoot partitions exist.");
  ctx.sys.Progress('A', 10);
  ctx.sys.Progress('P', 0);
  if (!UPDTExists(PATCH_FILE_BOOT_LOADER_SCRIPT, ctx.patch_fd.fd)) {
    WLOG_NAMED_ERR(kBootLoaderOperation, ": Skip bootloader update, no %s exists", PATCH_FILE_BOOT_LOADER_SCRIPT);
    return true;
  }
  std::string refusal;
  wlib::Fd script(UPDTOpenChecked(ctx.patch_fd.fd, PATCH_FILE_BOOT_LOADER_SCRIPT, ctx.paths.manifest, &refusal));
  if (script.fd < 0) {
    WLOG_ERR("the boot-loader script is not run: %s", refusal.c_str());
    if (ctx.paths.manifest) return NotAuthentic(ctx, refusal);
    return Fail(ctx, UPDT_RC_BOOT_INIT);
  }
  // Only logged: the script runs by argument vector, not through this command line.
  static constexpr const char kCommand[] = "/bin/sh uboot_do_upd.sh";
  if (ctx.sys.RunScript(script.fd, PATCH_FILE_BOOT_LOADER_SCRIPT) == -1) {
    WLOG_NAMED_ERR(kBootLoaderOperation, ":Execute %s Error", kCommand);
    WLOG_ERR("fail to check if the uboot update is needed");
    return Fail(ctx, UPDT_RC_BOOT_INIT);
  }
  return true;
}

// The images are copied by name: one more look, without reading, before the first is. A failed install
// says what the rollback must undo; from a successful install on, the new images wait on the partition
// and any failure rolls back.
bool BootImages(UPDT_UPDATE_CONTEXT& ctx) {
  if (!StillAuthentic(ctx)) return false;
  UPDT_UNDO undo = UPDT_UNDO::kNothing;
  int r = ctx.sys.InstallBootImages(ctx.paths, ctx.table, ctx.run.group_update, ctx.run.small_update, &undo);
  if (r != 0) {
    ctx.undo = undo;
    return Fail(ctx, r);
  }
  ctx.boot_prepared = true;
  ctx.undo = UPDT_UNDO::kAll;
  return true;
}

bool Factory(UPDT_UPDATE_CONTEXT& ctx) {
  if (ctx.sys.FactoryUpdate() != 0) {
    WLOG_ERR("fail to upgrade factory partition");
    return Fail(ctx, UPDT_RC_BOOT_MEDIA);
  }
  return true;
}

bool Firmware(UPDT_UPDATE_CONTEXT& ctx) {
  if (ctx.run.group_update && UPDTExists(PATCH_FILE_FACTORY_MARKER, ctx.patch_fd.fd) &&
      ctx.sys.FactorySpecialUpdate(ctx.patch_dir) != 0) {
    WLOG_ERR("fail to specially upgrade factory partition");
    return Fail(ctx, UPDT_RC_BOOT_MEDIA);
  }
  std::string refusal;
  int bios = ctx.sys.BiosUpdate(ctx.patch_fd.fd, ctx.paths.manifest, &refusal);
  if (bios == UPDT_BIOS_NOT_AUTHENTIC) return NotAuthentic(ctx, refusal);
  if (bios == -1) {
    WLOG_ERR("fail to upgrade BIOS");
    return Fail(ctx, UPDT_RC_BOOT_MEDIA);
  }
  return true;
}

bool BootMediaDone(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.sys.Progress('P', 100);
  WLOG_ERR("==== Finish flash update ====");
  return true;
}

// From the post-action on, a failure rolls back (nothing, when the boot media were skipped).
bool PostActionStart(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.undo = UPDT_UNDO::kAll;
  ctx.sys.Progress('C', 0);
  return true;
}

bool RecoverPatch(UPDT_UPDATE_CONTEXT& ctx) {
  if (!StillAuthentic(ctx)) return false;
  ctx.recover_prepared = !ctx.run.small_update && !ctx.run.group_update;
  if (ctx.recover_prepared && ctx.sys.RecoverPatchFailed(ctx.patch_dir, ctx.run.network_install)) {
    WLOG_ERR("Failed to backup image");
    return Fail(ctx, UPDT_RC_RECOVER_BACKUP);
  }
  return true;
}

// The root-file-system archive as the patch's check read it; null when the patch was not checked. One
// that the check did not see matches no file.
const UPDT_FILE_IDENTITY* CheckedRootArchive(const UPDT_UPDATE_CONTEXT& ctx) {
  static const UPDT_FILE_IDENTITY kUnseen;
  if (!ctx.auth.checked) return nullptr;
  auto file = ctx.auth.files.find(PATCH_FILE_ROOT_ARCHIVE);
  return file == ctx.auth.files.end() ? &kUnseen : &file->second;
}

bool Staging(UPDT_UPDATE_CONTEXT& ctx) {
  int staged = ctx.sys.StageArchives(ctx.patch_dir, ctx.run.volume, ctx.run.decompress, ctx.sizes, &ctx.staging,
                                     CheckedRootArchive(ctx));
  if (staged == 0) return true;
  UPDTUnstage(ctx);
  WLOG_ERR("Fail to move/extract hda1 and packages!!");
  // A decompression ended because the run was asked to stop reports the stop.
  if (UPDTStopCaught(ctx)) return false;
  if (staged == UPDT_RC_NOT_AUTHENTIC) return NotAuthentic(ctx, "hda1.tgz: changed after the check");
  return Fail(ctx, UPDT_RC_STAGING);
}

bool DatabaseDump(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.sys.Progress('C', 100);
  WLOG_ERR("==== Finish updater post-action ====");
  ctx.sys.DatabaseDump(ctx.records.InstalledBuild());
  return true;
}

// The boot partition's mount for the commit goes when the commit does, however it ends.
struct CommitMount {
  explicit CommitMount(UPDTUpdateSystem& system) : sys(system) {}
  ~CommitMount() { sys.UnmountBoot(); }
  CommitMount(const CommitMount&) = delete;
  CommitMount& operator=(const CommitMount&) = delete;
  UPDTUpdateSystem& sys;
};

// The one step that changes what the unit boots, once nothing else can fail: under the boot lock, with
// a marker on the boot partition while it runs, the staged archives take their names on the volume
// (flushed), then the boot images theirs, back to back. Archives first: a cut between the two leaves
// the old images, which boot, beside a whole staging, never new images beside a partial one.
bool Commit(UPDT_UPDATE_CONTEXT& ctx) {
  CommitMount boot(ctx.sys);
  if (ctx.boot_prepared) {
    if (ctx.sys.MountBoot() != 0) {
      WLOG_ERR("fail to unlock boot partition");
      return Fail(ctx, UPDT_RC_BOOT_MEDIA);
    }
    if (ctx.sys.CommitMark() != 0) return Fail(ctx, UPDT_RC_BOOT_MEDIA);
  }
  if (ctx.sys.CommitStaging(ctx.patch_dir, ctx.run.volume, &ctx.staging) != 0) {
    WLOG_ERR("Fail to move/extract hda1 and packages!!");
    return Fail(ctx, UPDT_RC_STAGING);
  }
  if (!ctx.boot_prepared) {
    ctx.sys.FinishStaging(ctx.run.volume, &ctx.staging);
    return true;
  }
  ctx.committed = true;
  if (ctx.sys.CommitBootImages(ctx.paths, ctx.table, ctx.run.small_update) != 0) {
    WLOG_ERR("failed to install images");
    return Fail(ctx, UPDT_RC_BOOT_MEDIA);
  }
  ctx.sys.FinishStaging(ctx.run.volume, &ctx.staging);
  ctx.sys.CommitUnmark();
  if (ctx.sys.UnmountBoot() != 0) WLOG_ERR("fail to lock boot partition");
  return true;
}

// Once the commit has changed what the unit boots, the recover patch follows it. It is a copy for
// system migration, not what the unit boots: a failed swap only logs, and the update stands.
bool RecoverPatchCommit(UPDT_UPDATE_CONTEXT& ctx) {
  if (ctx.recover_prepared && ctx.sys.CommitRecoverPatch(ctx.run.network_install) != 0) {
    WLOG_ERR("the recover patch was not replaced; the update is committed");
  }
  return true;
}

// From here on nothing rolls back: the backup stops being one before the success is reported.
bool Success(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.sys.DropBackupRecord(ctx.backup_dir);
  ctx.letter = ctx.run.success_as_s ? 'S' : 'R';
  ctx.sys.Progress(ctx.letter, 0);
  static constexpr const char kDone[] = "Congratulations!! The update has been completed!!";
  WLOG_ERR("%s", kDone);
  ctx.sys.UpdateLog(kDone);
  return true;
}
}  // namespace

bool UPDTStopCaught(UPDT_UPDATE_CONTEXT& ctx) {
  int signo = ctx.sys.StopSignal();
  if (signo == 0) return false;
  WLOG_ERR("the update was asked to stop by %s: ending it", UPDTSignalName(signo));
  ctx.status = UPDT_RC_SIGNAL;
  return true;
}

void UPDTUnstage(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.sys.UnstageArchives(ctx.patch_dir, ctx.run.volume, &ctx.staging);
  ctx.staging = UPDT_STAGING();
}

// name, letter, safe point, boot media, run, undo
const UPDT_UPDATE_STEP kUPDTUpdateSteps[] = {
    {"patch directory", 'A', false, false, EnterPatchDirectory, nullptr},
    {"leftover staging", 0, false, false, LeftoverStaging, nullptr},
    {"authenticity", 0, true, false, Authenticate, nullptr},
    {"pre-checks", 0, false, false, PreChecks, nullptr},
    {"still authentic", 0, true, false, StillAuthentic, nullptr},
    {"flash check", 0, false, false, FlashCheck, nullptr},
    {"old boot tools", 0, false, true, OldBootTools, nullptr},
    {"boot-loader script", 'P', true, true, BootLoaderScript, nullptr},
    {"boot images", 0, true, true, BootImages, nullptr},
    {"factory partition", 0, true, true, Factory, nullptr},
    {"firmware", 0, true, true, Firmware, nullptr},
    {"boot media done", 0, true, true, BootMediaDone, nullptr},
    {"post-action", 'C', false, false, PostActionStart, nullptr},
    {"recover patch", 0, true, false, RecoverPatch, nullptr},
    {"staging", 0, true, false, Staging, UPDTUnstage},
    {"database dump", 0, true, false, DatabaseDump, UPDTUnstage},
    {"commit", 0, true, false, Commit, nullptr},
    {"recover patch commit", 0, false, false, RecoverPatchCommit, nullptr},
    {"success", 0, false, false, Success, nullptr},
};
const size_t kUPDTUpdateStepCount = std::size(kUPDTUpdateSteps);
