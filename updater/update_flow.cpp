// The default run mode: working directory, pre-checks, boot media, post-action, and the rollback and
// final record on every path.
#include "update_flow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bios.h"
#include "boot_backup_folder.h"
#include "boot_backup_record.h"
#include "boot_commit.h"
#include "boot_image_table.h"
#include "boot_install.h"
#include "ccc_status.h"
#include "database_dump.h"
#include "factory.h"
#include "patch_authenticity.h"
#include "path_exists.h"
#include "progress.h"
#include "recover_patch.h"
#include "result_codes.h"
#include "run_lock.h"
#include "run_signals.h"
#include "run_state.h"
#include "service_reason_reset.h"
#include "space_check.h"
#include "staging.h"
#include "upgrade_path.h"
#include "version_info.h"
#include "wlib/boot.h"
#include "wlib/boot_mount.h"
#include "wlib/conf.h"
#include "wlib/fs.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr const char kBootLoaderOperation[] = "PLIMRedBootUpdCheckAndApply";

enum class Next { kGoOn, kRollback, kFailExit, kFailTail };

struct Flow {
  explicit Flow(const UPDT_RUN_STATE& state) : run(state) {}

  const UPDT_RUN_STATE& run;
  char patch_dir[256] = {};  // where the patch is: found once, then passed to every step
  UPDT_BOOT_PATHS paths = {};
  int status = 0;
  char letter = 'A';
  wlib::Fd saved_dir;  // where the run was started, returned to at the end
  bool skip_rollback = false;
  bool keep_backup = false;  // the rollback could not put every image back: its copies must stay
  PLIM_BOOT_IMAGE table[PLIM_BOOT_IMAGE_COUNT] = {};
  UPDT_PATCH_INFO patch = {};
  UPDT_STAGING staging;        // what the staging moved out of the patch directory
  bool boot_prepared = false;  // new boot images wait on the partition for the commit
  bool committed = false;      // the commit began to rename boot images into place
  UPDT_AUTHENTICITY auth;      // the patch's signature and digests, when the unit trusts keys

  Next Fail(int code, Next next) {
    status = code;
    return next;
  }
};

// A safe point: when TERM, HUP or INT was caught, the run ends here through its failure path, with
// the rollback when `how` asks for it (boot media written).
Next CheckStop(Flow& f, Next how) {
  int signo = UPDTSignalCaught();
  if (signo == 0) return Next::kGoOn;
  WLOG_ERR("the update was asked to stop by %s: ending it", UPDTSignalName(signo));
  return f.Fail(UPDT_RC_SIGNAL, how);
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

Next EnterPatchDirectory(Flow& f) {
  f.saved_dir.Reset(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.saved_dir.fd < 0) {
    int err = errno;
    WLOG_ERR("fail to open current directory. errno=%d, %s", err, strerror(err));
    return f.Fail(UPDT_RC_DIR_OPEN, Next::kFailTail);
  }
  char dir[256];
  PatchDirectory(f.run, dir, sizeof dir);
  if (chdir(dir) != 0 || getcwd(f.patch_dir, sizeof f.patch_dir) == nullptr) {
    int err = errno;
    WLOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
    return f.Fail(UPDT_RC_CHDIR, Next::kFailExit);
  }
  f.paths = UPDTBootPaths(f.run, f.patch_dir);
  return Next::kGoOn;
}

// On a unit that trusts keys, nothing of the patch is used before it proves to be what a key holder
// signed: refused, the unit stays as it is.
Next NotAuthentic(Flow& f, const std::string& refusal, Next next) {
  UPDTExtraMessageSet(UPDT_MESSAGE_PATH, UPDTNotAuthenticMessage(refusal).c_str(), 1);
  return f.Fail(UPDT_RC_NOT_AUTHENTIC, next);
}

Next Authenticate(Flow& f) {
  f.auth = UPDTPatchAuthenticate(UPDT_TRUSTED_KEYS_DIR, f.patch_dir);
  if (!f.auth.refusal.empty()) return NotAuthentic(f, f.auth.refusal, Next::kFailExit);
  if (f.auth.checked) f.paths.manifest = &f.auth.manifest;
  return Next::kGoOn;
}

// The checked files are used later by path: one swapped or written meanwhile ends the run.
Next StillAuthentic(Flow& f, Next how) {
  if (UPDTPatchUnchanged(f.auth, f.patch_dir)) return Next::kGoOn;
  return NotAuthentic(f, "a file changed after the check", how);
}

// Small updates replace the space checks: the patch must be for this very unit.
bool SameUnit() {
  UPDT_SYS_INFO sys = {};
  int result = 0;
  if (UPDTGetSysInfo("/", &sys, &result) != 0) return false;
  struct stat st;
  if (stat(UPDT_PATCH_VERSION_FILE, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || !(st.st_mode & S_IRUSR)) {
    WLOG_ERR("the file [%s] is not exist", UPDT_PATCH_VERSION_FILE);
    return false;
  }
  char unique[129] = {0};
  if (WLIBCFileGetKeyValue(UPDT_PATCH_VERSION_FILE, "unique", unique, sizeof unique, 0) <= 0) {
    WLOG_ERR("Fail to Read Patch Unique");
    return false;
  }
  if (strncmp(sys.unique, unique, 128) == 0) return true;
  WLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
  return false;
}

Next PreChecks(Flow& f) {
  if (!f.run.group_update && !f.run.small_update) {
    int r = CheckPackageSize(f.patch_dir, f.run.network_install, &f.patch);
    if (r != 0) {
      int err = errno;
      WLOG_ERR("fail to analyze, error = %d, %s", r, strerror(err));
      return f.Fail(r, Next::kFailExit);
    }
  }
  if (f.run.small_update && !SameUnit()) {
    WLOG_ERR("fail to analyze smallupdate Unique");
    return f.Fail(UPDT_RC_MODEL, Next::kFailExit);
  }
  if (CCCIsRunning() == 1) {
    int code = CCCResultCode(CCCUpgradePrepare());
    if (code != 0) {
      WLOG_ERR("fail to analyze ccc, error = %d", code);
      return f.Fail(code, Next::kFailExit);
    }
  }
  return CheckStop(f, Next::kFailExit);
}

// Runs the script open at fd with /bin/sh as system() would, but as a child that dies with the run.
// The shell reads the descriptor that was checked, not the name again; sourced through /dev/fd, the
// script keeps its own name as $0 and the shell's standard input stays /dev/null. -1 only when the
// shell could not be started or waited for; the script's own exit status is not examined.
int RunShellScript(int fd, const char* name) {
  char source[32];
  snprintf(source, sizeof source, ". /dev/fd/%d", fd);
  const char* const argv[] = {"sh", "-c", source, name, nullptr};
  const wlib::ExecDescriptor script{fd, false};
  wlib::Process shell = wlib::Process::Exec("/bin/sh", argv, 0, nullptr, 127, &script);
  if (!shell.started()) return -1;
  return shell.Wait() == wlib::Process::WaitResult::kEnded ? 0 : -1;
}

// The patch's own boot-loader script; only a shell that cannot be started counts as a failure.
Next BootLoaderScript(Flow& f) {
  if (!UPDTExists(kBootLoaderScript)) {
    WLOG_NAMED_ERR(kBootLoaderOperation, ": Skip bootloader update, no %s exists", kBootLoaderScript);
    return Next::kGoOn;
  }
  std::string refusal;
  wlib::Fd script(UPDTOpenChecked(kBootLoaderScript, f.paths.manifest, &refusal));
  if (script.fd < 0) {
    WLOG_ERR("the boot-loader script is not run: %s", refusal.c_str());
    if (f.paths.manifest) return NotAuthentic(f, refusal, Next::kFailExit);
    return f.Fail(UPDT_RC_BOOT_INIT, Next::kFailExit);
  }
  // Only logged: the script runs by argument vector, not through this command line.
  static constexpr const char kCommand[] = "/bin/sh uboot_do_upd.sh";
  if (RunShellScript(script.fd, kBootLoaderScript) == -1) {
    WLOG_NAMED_ERR(kBootLoaderOperation, ":Execute %s Error", kCommand);
    WLOG_ERR("fail to check if the uboot update is needed");
    return f.Fail(UPDT_RC_BOOT_INIT, Next::kFailExit);
  }
  return Next::kGoOn;
}

Next BootMedia(Flow& f) {
  WLOG_ERR("==== Start flash update ====");
  WLOG_ERR("This is X86 platform");
  if (UPDTBootFileRemove("i211Tools.tgz") < 0 || UPDTBootFileRemove("i211-tools.txz") < 0) {
    return f.Fail(UPDT_RC_BOOT_MEDIA, Next::kFailExit);
  }
  if (CheckStop(f, Next::kFailExit) != Next::kGoOn) return Next::kFailExit;
  PLIMBootImageTableCopy(f.table, PLIM_BOOT_IMAGE_COUNT);
  WLOG_ERR("The PlimBoot partitions exist.");
  UPDTProgressSet('A', 10);
  UPDTProgressSet('P', 0);
  f.letter = 'P';

  Next next = BootLoaderScript(f);
  if (next == Next::kGoOn) next = CheckStop(f, Next::kFailExit);
  // The images are copied by name: one more look, without reading, before the first is.
  if (next == Next::kGoOn) next = StillAuthentic(f, Next::kFailExit);
  if (next != Next::kGoOn) return next;

  int rollback = 0;
  int r =
      UPDTBootImageInstall(&f.paths, f.table, PLIM_BOOT_IMAGE_COUNT, f.run.group_update, f.run.small_update, &rollback);
  if (r != 0) return f.Fail(r, rollback ? Next::kRollback : Next::kFailExit);
  f.boot_prepared = true;
  // From here on the new images wait on the partition: a stop removes them.
  if (CheckStop(f, Next::kRollback) != Next::kGoOn) return Next::kRollback;

  if (UPDTFactoryUpdate() != 0) {
    WLOG_ERR("fail to upgrade factory partition");
    return f.Fail(UPDT_RC_BOOT_MEDIA, Next::kRollback);
  }
  if (CheckStop(f, Next::kRollback) != Next::kGoOn) return Next::kRollback;
  if (f.run.group_update && UPDTExists(UPDT_FACTORY_MARKER) && UPDTFactorySpecialUpdate() != 0) {
    WLOG_ERR("fail to specially upgrade factory partition");
    return f.Fail(UPDT_RC_BOOT_MEDIA, Next::kRollback);
  }
  std::string refusal;
  int bios = UPDTBiosUpdate(f.paths.manifest, &refusal);
  if (bios == UPDT_BIOS_NOT_AUTHENTIC) return NotAuthentic(f, refusal, Next::kRollback);
  if (bios == -1) {
    WLOG_ERR("fail to upgrade BIOS");
    return f.Fail(UPDT_RC_BOOT_MEDIA, Next::kRollback);
  }
  if (CheckStop(f, Next::kRollback) != Next::kGoOn) return Next::kRollback;
  UPDTProgressSet('P', 100);
  WLOG_ERR("==== Finish flash update ====");
  return Next::kGoOn;
}

// Archives staged for a boot that will not use them: what was moved out of the patch goes back into it.
void Unstage(Flow& f) {
  UPDTUnstageArchives(f.patch_dir, f.run.volume, f.staging.moved);
  f.staging = UPDT_STAGING();
}

// A stop once archives may be staged: they go with the rollback, as after a failed staging.
Next StopAfterStaging(Flow& f) {
  if (UPDTSignalCaught() == 0) return Next::kGoOn;
  Unstage(f);
  return CheckStop(f, Next::kRollback);
}

// The root-file-system archive as the patch's check read it; null when the patch was not checked. One
// that the check did not see matches no file.
const UPDT_FILE_IDENTITY* CheckedRootArchive(const Flow& f) {
  static const UPDT_FILE_IDENTITY kUnseen;
  if (!f.auth.checked) return nullptr;
  auto file = f.auth.files.find("hda1.tgz");
  return file == f.auth.files.end() ? &kUnseen : &file->second;
}

// The one step that changes what the unit boots, once nothing else can fail: under the boot lock, with
// a marker on the boot partition while it runs, the staged archives take their names on the volume
// (flushed), then the boot images theirs, back to back. Archives first: a cut between the two leaves
// the old images, which boot, beside a whole staging, never new images beside a partial one.
Next Commit(Flow& f) {
  wlib::BootMount boot;
  if (f.boot_prepared) {
    if (boot.Mount() != 0) {
      WLOG_ERR("fail to unlock boot partition");
      return f.Fail(UPDT_RC_BOOT_MEDIA, Next::kRollback);
    }
    if (UPDTBootCommitMark(BOOT_MOUNT_POINT) != 0) return f.Fail(UPDT_RC_BOOT_MEDIA, Next::kRollback);
  }
  if (UPDTCommitStaging(f.patch_dir, f.run.volume, &f.staging) != 0) {
    WLOG_ERR("Fail to move/extract hda1 and packages!!");
    return f.Fail(UPDT_RC_STAGING, Next::kRollback);
  }
  if (!f.boot_prepared) return Next::kGoOn;
  f.committed = true;
  if (UPDTBootCommitImages(&f.paths, f.table, PLIM_BOOT_IMAGE_COUNT, f.run.small_update) != 0) {
    WLOG_ERR("failed to install images");
    return f.Fail(UPDT_RC_BOOT_MEDIA, Next::kRollback);
  }
  UPDTBootCommitUnmark(BOOT_MOUNT_POINT);
  if (boot.Unmount() != 0) WLOG_ERR("fail to lock boot partition");
  return Next::kGoOn;
}

Next PostAction(Flow& f) {
  f.letter = 'C';
  UPDTProgressSet('C', 0);
  if (CheckStop(f, Next::kRollback) != Next::kGoOn) return Next::kRollback;
  if (StillAuthentic(f, Next::kRollback) != Next::kGoOn) return Next::kRollback;
  if (!f.run.small_update && !f.run.group_update && !WLIBCConfIsMinibay() &&
      UPDTRecoverPatchBackup(f.run.network_install) != 0 && WLIBCConfSupportDualHead()) {
    WLOG_ERR("Failed to backup image");
    return f.Fail(UPDT_RC_RECOVER_BACKUP, Next::kRollback);
  }
  if (CheckStop(f, Next::kRollback) != Next::kGoOn) return Next::kRollback;
  int staged =
      UPDTStageArchives(f.patch_dir, f.run.volume, f.run.decompress, f.patch, &f.staging, CheckedRootArchive(f));
  if (staged != 0) {
    Unstage(f);
    WLOG_ERR("Fail to move/extract hda1 and packages!!");
    // A decompression ended because the run was asked to stop reports the stop.
    if (CheckStop(f, Next::kRollback) != Next::kGoOn) return Next::kRollback;
    if (staged == UPDT_RC_NOT_AUTHENTIC) return NotAuthentic(f, "hda1.tgz: changed after the check", Next::kRollback);
    return f.Fail(UPDT_RC_STAGING, Next::kRollback);
  }
  if (StopAfterStaging(f) != Next::kGoOn) return Next::kRollback;
  UPDTProgressSet('C', 100);
  WLOG_ERR("==== Finish updater post-action ====");
  UPDTDatabaseDump();
  if (StopAfterStaging(f) != Next::kGoOn) return Next::kRollback;
  if (Commit(f) != Next::kGoOn) return Next::kRollback;

  // From here on nothing rolls back: the backup stops being one before the success is reported.
  UPDTBackupRecordDrop(std::string(f.run.volume) + "/" + UPDT_BOOT_BACKUP_DIR);
  f.letter = f.run.success_as_s ? 'S' : 'R';
  UPDTProgressSet(f.letter, 0);
  static constexpr const char kDone[] = "Congratulations!! The update has been completed!!";
  WLOG_ERR("%s", kDone);
  UPDTUpdateLog(kDone);
  return Next::kGoOn;
}

// A group update keeps no backup: before the commit its live images never changed, and only the
// prepared files go.
void Discard() {
  wlib::BootMount boot;
  if (boot.Mount() != 0) {
    WLOG_ERR("fail to unlock boot partition: the prepared boot files stay until the next run");
    return;
  }
  UPDTBootLeftoversRemove(BOOT_MOUNT_POINT, "the update did not finish");
}

// Puts the old boot images back unless the boot media were never touched. The restore removes the
// prepared files first and writes only images that differ from the backup: before this run's commit
// that is none, unless a run cut after its own commit left the partition for this one.
Next Rollback(Flow& f) {
  if (f.skip_rollback) return Next::kGoOn;
  if (f.run.group_update) {
    if (!f.committed) {
      Discard();
      Unstage(f);
    }
    return Next::kGoOn;
  }
  // A rollback that cannot finish says so in the run's status; the failure that called for it stays
  // in the log.
  wlib::BootMount boot;
  if (boot.Mount() != 0) {
    WLOG_ERR("fail to rollback flash (mount)");
    return f.Fail(UPDT_RC_ROLLBACK_FAILED, Next::kFailExit);
  }
  if (PLIMBootRestoreImages(&f.paths, f.table, PLIM_BOOT_IMAGE_COUNT) != 0) {
    WLOG_ERR("fail to rollback flash (restore)");
    WLOG_ERR("the run ends with status %d instead of %d: the rollback did not finish", UPDT_RC_ROLLBACK_FAILED,
             f.status);
    f.status = UPDT_RC_ROLLBACK_FAILED;
    f.keep_backup = true;
  }
  if (boot.Unmount() != 0) WLOG_ERR("fail to rollback flash (unmount)");
  Unstage(f);
  return Next::kGoOn;
}

void ReturnToSavedDirectory(Flow& f) {
  if (f.saved_dir.fd < 0) return;
  if (fchdir(f.saved_dir.fd) != 0) f.status = UPDT_RC_DIR_RETURN;
  f.saved_dir.Reset();
}

int FailureTail(Flow& f) {
  UPDTServiceReasonReset();
  UPDTFailureReport(f.letter, f.status);
  return f.status;
}

int End(Flow& f) {
  char backup[4096];
  snprintf(backup, sizeof backup, "%s/%s", f.run.volume, UPDT_BOOT_BACKUP_DIR);
  if (f.keep_backup) {
    WLOG_ERR("keeping %s: not every image could be restored from it", backup);
  } else {
    int r = UPDTBackupFolderRemove(f.run.volume);
    if (r != 0) WLOG_ERR("fail to remove %s [%d]", backup, r);
  }
  ReturnToSavedDirectory(f);
  if (f.status == 0) {
    UPDTProgressFinal(f.letter, 0);
    return 0;
  }
  return FailureTail(f);
}

int Finish(Flow& f, Next next) {
  switch (next) {
    case Next::kGoOn: return End(f);
    case Next::kRollback: return Rollback(f) == Next::kGoOn ? End(f) : Finish(f, Next::kFailExit);
    case Next::kFailExit: ReturnToSavedDirectory(f); return FailureTail(f);
    case Next::kFailTail: return FailureTail(f);
  }
  return FailureTail(f);
}
}  // namespace

int UPDTUpdateRun(const UPDT_RUN_STATE& run) {
  if (UPDTRunLockTake() != 0) return UPDTRunLockRefuse();
  Flow f(run);
  Next next = EnterPatchDirectory(f);
  if (next == Next::kGoOn) next = CheckStop(f, Next::kFailExit);
  if (next == Next::kGoOn) next = Authenticate(f);
  if (next == Next::kGoOn) next = PreChecks(f);
  if (next == Next::kGoOn) next = StillAuthentic(f, Next::kFailExit);
  if (next == Next::kGoOn) {
    if (UPDTExists("noflashupdate")) {
      WLOG_ERR("==== Skip flash update ====");
      f.skip_rollback = true;
    } else {
      next = BootMedia(f);
    }
  }
  if (next == Next::kGoOn) next = PostAction(f);
  return Finish(f, next);
}
