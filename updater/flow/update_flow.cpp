// The default run mode: the runner of the update's steps (update_steps.cpp), with the stop checks at
// their safe points, the one rollback and the final record on every path.
#include "update_flow.h"

#include "boot_backup_folder.h"
#include "result_codes.h"
#include "update_context.h"
#include "update_steps.h"
#include "update_system.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";

// A safe point: when TERM, HUP or INT was caught, the run ends here through its failure path, after
// the previous step took back what a stop must not leave (the staged archives).
bool StopBefore(UPDT_UPDATE_CONTEXT& ctx, const UPDT_UPDATE_STEP* previous) {
  if (ctx.sys.StopSignal() == 0) return false;
  if (previous && previous->undo) previous->undo(ctx);
  return UPDTStopCaught(ctx);
}

// True when every step ran; false with ctx.status set at the first that failed or stop.
bool RunSteps(UPDT_UPDATE_CONTEXT& ctx) {
  const UPDT_UPDATE_STEP* previous = nullptr;
  for (size_t i = 0; i < kUPDTUpdateStepCount; ++i) {
    const UPDT_UPDATE_STEP& step = kUPDTUpdateSteps[i];
    if (step.boot_media && ctx.skip_flash) continue;
    if (step.safe_point && StopBefore(ctx, previous)) return false;
    if (step.letter) ctx.letter = step.letter;
    if (!step.run(ctx)) return false;
    previous = &step;
  }
  return true;
}

// A group update keeps no backup: before the commit its live images never changed, and only the
// prepared files go.
void Discard(UPDT_UPDATE_CONTEXT& ctx) {
  if (ctx.sys.MountBoot() != 0) {
    WLOG_ERR("fail to unlock boot partition: the prepared boot files stay until the next run");
    return;
  }
  ctx.sys.RemoveLeftovers("the update did not finish");
  ctx.sys.UnmountBoot();
}

// The one rollback, and the one place that restores the boot images: puts the old ones back unless the
// boot media were never touched. The restore removes the prepared files first and writes only images
// that differ from the backup: before this run's commit that is none, unless a run cut after its own
// commit left the partition for this one. After a failed install round (kBootImages) the restore runs
// on the mount the install still holds, so no other writer comes in between, and the backup folder
// stays; nothing was staged yet. False (status 73) when the partition cannot even be mounted; a
// restore that cannot finish says so in the run's status and keeps the backup, the failure that called
// for it stays in the log.
bool Rollback(UPDT_UPDATE_CONTEXT& ctx) {
  // Before its commit the recover patch never changed: only the copy prepared beside it goes.
  if (ctx.recover_prepared && ctx.sys.DiscardRecoverPatch(ctx.run.network_install) != 0) {
    WLOG_ERR("the prepared recover patch stays until the next update");
  }
  if (ctx.skip_flash) return true;
  if (ctx.run.group_update) {
    if (!ctx.committed) {
      Discard(ctx);
      UPDTUnstage(ctx);
    }
    return true;
  }
  const bool images_only = ctx.undo == UPDT_UNDO::kBootImages;
  if (images_only) ctx.keep_backup = true;
  if (!ctx.sys.BootMounted() && ctx.sys.MountBoot() != 0) {
    WLOG_ERR("fail to rollback flash (mount)");
    ctx.status = UPDT_RC_ROLLBACK_FAILED;
    return false;
  }
  if (ctx.sys.RestoreBootImages(ctx.paths, ctx.table) != 0) {
    WLOG_ERR("fail to rollback flash (restore)");
    WLOG_ERR("the run ends with status %d instead of %d: the rollback did not finish", UPDT_RC_ROLLBACK_FAILED,
             ctx.status);
    ctx.status = UPDT_RC_ROLLBACK_FAILED;
    ctx.keep_backup = true;
  }
  if (ctx.sys.UnmountBoot() != 0) WLOG_ERR("fail to rollback flash (unmount)");
  if (!images_only) UPDTUnstage(ctx);
  return true;
}

void ReturnToStartDirectory(UPDT_UPDATE_CONTEXT& ctx) {
  if (ctx.start_dir.fd < 0) return;
  if (!ctx.sys.ReturnToDirectory(ctx.start_dir.fd)) ctx.status = UPDT_RC_DIR_RETURN;
  ctx.start_dir.Reset();
}

int FailureTail(UPDT_UPDATE_CONTEXT& ctx) {
  ctx.sys.ServiceReasonReset(ctx.records.InstalledBuild());
  ctx.sys.FailureReport(ctx.letter, ctx.status);
  return ctx.status;
}

// A failure before anything needs undoing: back to the start directory, the failure reported.
int FailExit(UPDT_UPDATE_CONTEXT& ctx) {
  ReturnToStartDirectory(ctx);
  return FailureTail(ctx);
}

// The end of a run that finished or rolled back: the backup folder goes unless it must stay.
int End(UPDT_UPDATE_CONTEXT& ctx) {
  if (ctx.keep_backup) {
    // After a failed install round the folder stays whatever the restore did: nothing to explain.
    if (ctx.undo != UPDT_UNDO::kBootImages) {
      WLOG_ERR("keeping %s: not every image could be restored from it", ctx.backup_dir.c_str());
    }
  } else {
    int r = ctx.sys.RemoveBackupFolder(ctx.run.volume);
    if (r != 0) WLOG_ERR("fail to remove %s [%d]", ctx.backup_dir.c_str(), r);
  }
  ReturnToStartDirectory(ctx);
  if (ctx.status == 0) {
    ctx.sys.FinalProgress(ctx.letter, 0);
    return 0;
  }
  return FailureTail(ctx);
}
}  // namespace

UPDT_UPDATE_CONTEXT::UPDT_UPDATE_CONTEXT(const UPDT_RUN_STATE& state, UPDTUpdateSystem& system)
    : run(state),
      sys(system),
      backup_dir(UPDTBackupFolderPath(state.volume)),
      records(system.SystemRoot(), patch_dir) {}

int UPDTUpdateRunWith(const UPDT_RUN_STATE& run, UPDTUpdateSystem& sys) {
  if (sys.TakeRunLock() != 0) return sys.RefuseRun();
  UPDT_UPDATE_CONTEXT ctx(run, sys);
  if (RunSteps(ctx)) return End(ctx);
  if (ctx.undo == UPDT_UNDO::kNothing) return FailExit(ctx);
  return Rollback(ctx) ? End(ctx) : FailExit(ctx);
}

int UPDTUpdateRun(const UPDT_RUN_STATE& run) {
  UPDTRealUpdateSystem sys;
  return UPDTUpdateRunWith(run, sys);
}
