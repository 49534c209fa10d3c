/*
 * Carries out the update flow's requests on the real unit, nearly all by handing the arguments
 * straight to the module that does the work. The methods with logic of their own are the cluster
 * gate, the script runner and the recover-patch calls, which decide here whether the module is
 * asked or how its result counts. The one state kept between calls is boot_, the boot partition's
 * mount, shared by the install, the commit and the rollback. Work done at the mount point does not
 * mount anything here, so the flow has to call MountBoot first, unless a failed install left the
 * partition mounted.
 */
#include "update_system.h"

#include <fcntl.h>
#include <unistd.h>

#include "bios.h"
#include "boot_backup_folder.h"
#include "boot_backup_record.h"
#include "boot_commit.h"
#include "boot_install.h"
#include "ccc_status.h"
#include "database_dump.h"
#include "factory.h"
#include "progress.h"
#include "recover_patch.h"
#include "run_lock.h"
#include "run_signals.h"
#include "service_reason_reset.h"
#include "space_check.h"
#include "upgrade_path.h"
#include "wlib/boot.h"
#include "wlib/conf.h"
#include "wlib/owners.h"
#include "wlib/proc.h"

int UPDTRealUpdateSystem::TakeRunLock() { return UPDTRunLockTake(); }
int UPDTRealUpdateSystem::RefuseRun() { return UPDTRunLockRefuse(); }
// "." is whatever directory is current at the call, so this has to come before EnterDirectory. The
// caller owns the descriptor, and O_CLOEXEC keeps it out of the programs the run executes.
int UPDTRealUpdateSystem::OpenStartDirectory() { return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
bool UPDTRealUpdateSystem::EnterDirectory(const char* dir) { return chdir(dir) == 0; }
// Going back by descriptor needs no path, so it still works if the start directory was renamed
// during the run.
bool UPDTRealUpdateSystem::ReturnToDirectory(int fd) { return fchdir(fd) == 0; }
int UPDTRealUpdateSystem::StopSignal() { return UPDTSignalCaught(); }

void UPDTRealUpdateSystem::Progress(char letter, int value) { UPDTProgressSet(letter, value); }
void UPDTRealUpdateSystem::FinalProgress(char letter, int value) { UPDTProgressFinal(letter, value); }
void UPDTRealUpdateSystem::FailureReport(char letter, int status) { UPDTFailureReport(letter, status); }
void UPDTRealUpdateSystem::UpdateLog(const char* text) { UPDTUpdateLog(text); }
void UPDTRealUpdateSystem::Message(const char* text) { UPDTExtraMessageSet(UPDT_MESSAGE_PATH, text, 1); }

UPDT_AUTHENTICITY UPDTRealUpdateSystem::Authenticate(const char* patch_dir) {
  return UPDTPatchAuthenticate(UPDT_TRUSTED_KEYS_DIR, patch_dir);
}
// auth has to be the result Authenticate gave for this same directory. The flow asks again after
// the pre-checks, before the boot images and before the recover patch.
bool UPDTRealUpdateSystem::PatchUnchanged(const UPDT_AUTHENTICITY& auth, const char* patch_dir) {
  return UPDTPatchUnchanged(auth, patch_dir);
}
int UPDTRealUpdateSystem::CheckPackageSize(UPDTVersionRecords& records, int network_install) {
  // The leading :: selects the free function. Without it the name would find this method, which
  // takes the same arguments, and the call would recurse without end.
  return ::CheckPackageSize(records, network_install);
}
int UPDTRealUpdateSystem::ClusterGate() {
  // Only exactly 1 counts as running: with any other value the gate passes with 0 and nothing is
  // prepared.
  if (CCCIsRunning() != 1) return 0;
  return CCCResultCode(CCCUpgradePrepare());
}

int UPDTRealUpdateSystem::RemoveBootFile(const char* name) { return UPDTBootFileRemove(name); }

// Runs the script open at fd with /bin/sh as system() would, but as a child that dies with the run.
// The shell reads the descriptor that was checked, not the name again; sourced through /dev/fd, the
// script keeps its own name as $0 and the shell's standard input stays /dev/null. -1 only when the
// shell could not be started or waited for; the script's own exit status is not examined.
int UPDTRealUpdateSystem::RunScript(int fd, const char* name) {
  // The text always fits: 10 characters of prefix, at most 11 for an int and the terminator make
  // 22 of the 32 bytes. Descriptor 7 gives ". /dev/fd/7", so the child must have it open under
  // that same number.
  char source[32];
  snprintf(source, sizeof source, ". /dev/fd/%d", fd);
  const char* const argv[] = {"sh", "-c", source, name, nullptr};
  const wlib::ExecDescriptor script{fd, false};
  wlib::Process shell = wlib::Process::Exec("/bin/sh", argv, 0, nullptr, 127, &script);
  if (!shell.started()) return -1;
  return shell.Wait() == wlib::Process::WaitResult::kEnded ? 0 : -1;
}

int UPDTRealUpdateSystem::InstallBootImages(const UPDT_BOOT_PATHS& paths, PLIM_BOOT_IMAGE* table, int group_update,
                                            int small_update, UPDT_UNDO* undo) {
  // Passing boot_ itself lets a mount left by a failed round be seen by BootMounted, so the
  // rollback does not mount a second time.
  return UPDTBootImageInstall(&paths, table, PLIM_BOOT_IMAGE_COUNT, group_update, small_update, boot_, undo);
}
int UPDTRealUpdateSystem::FactoryUpdate() { return UPDTFactoryUpdate(); }
int UPDTRealUpdateSystem::FactorySpecialUpdate(const char* patch_dir) { return UPDTFactorySpecialUpdate(patch_dir); }
int UPDTRealUpdateSystem::BiosUpdate(int patch_fd, const UPDT_MANIFEST* manifest, std::string* refusal) {
  return UPDTBiosUpdate(patch_fd, manifest, refusal);
}

// A minibay keeps no recover patch; elsewhere a failed copy only matters on a dual-head system.
bool UPDTRealUpdateSystem::RecoverPatchFailed(const char* patch_dir, int network_install) {
  // The order matters: the copy is tried on single-head units too, and the dual-head question is
  // asked only after it failed. Testing dual head first would leave the others without a copy.
  return !WLIBCConfIsMinibay() && UPDTRecoverPatchBackup(patch_dir, network_install) != 0 && WLIBCConfSupportDualHead();
}
int UPDTRealUpdateSystem::CommitRecoverPatch(int network_install) {
  // With no recover patch to replace, 0 keeps the caller from logging a failure.
  return WLIBCConfIsMinibay() ? 0 : UPDTRecoverPatchCommit(network_install);
}
int UPDTRealUpdateSystem::DiscardRecoverPatch(int network_install) {
  return WLIBCConfIsMinibay() ? 0 : UPDTRecoverPatchDiscard(network_install);
}
int UPDTRealUpdateSystem::StageArchives(const char* patch_dir, const char* volume, int decompress,
                                        const UPDT_PATCH_INFO& patch, UPDT_STAGING* staging,
                                        const UPDT_FILE_IDENTITY* checked) {
  return UPDTStageArchives(patch_dir, volume, decompress, patch, staging, checked);
}
void UPDTRealUpdateSystem::UnstageArchives(const char* patch_dir, const char* volume, UPDT_STAGING* staging) {
  UPDTUnstageArchives(patch_dir, volume, staging);
}
UPDT_STAGED_MOVES UPDTRealUpdateSystem::RecoverStaging(const char* patch_dir, const char* volume) {
  return UPDTRecoverStaging(patch_dir, volume);
}
void UPDTRealUpdateSystem::DatabaseDump(const char* installed_build) { UPDTDatabaseDump(installed_build); }

int UPDTRealUpdateSystem::MountBoot() { return boot_.Mount(); }
// Has to accept a partition that is not mounted: the commit's guard calls it on every exit, even
// after the explicit unmount or when no boot images were prepared.
int UPDTRealUpdateSystem::UnmountBoot() { return boot_.Unmount(); }
bool UPDTRealUpdateSystem::BootMounted() { return boot_.mounted(); }
int UPDTRealUpdateSystem::CommitMark() { return UPDTBootCommitMark(BOOT_MOUNT_POINT); }
void UPDTRealUpdateSystem::CommitUnmark() { UPDTBootCommitUnmark(BOOT_MOUNT_POINT); }
int UPDTRealUpdateSystem::CommitStaging(const char* patch_dir, const char* volume, UPDT_STAGING* staging) {
  return UPDTCommitStaging(patch_dir, volume, staging);
}
void UPDTRealUpdateSystem::FinishStaging(const char* volume, UPDT_STAGING* staging) {
  UPDTFinishStaging(volume, staging);
}
int UPDTRealUpdateSystem::CommitBootImages(const UPDT_BOOT_PATHS& paths, const PLIM_BOOT_IMAGE* table,
                                           int small_update) {
  return UPDTBootCommitImages(&paths, table, PLIM_BOOT_IMAGE_COUNT, small_update);
}
void UPDTRealUpdateSystem::RemoveLeftovers(const char* why) { UPDTBootLeftoversRemove(BOOT_MOUNT_POINT, why); }
int UPDTRealUpdateSystem::RestoreBootImages(const UPDT_BOOT_PATHS& paths, PLIM_BOOT_IMAGE* table) {
  return PLIMBootRestoreImages(&paths, table, PLIM_BOOT_IMAGE_COUNT);
}

// Takes the folder's path, while the removal below takes the volume. On success the record goes
// first and the folder only when the run ends.
void UPDTRealUpdateSystem::DropBackupRecord(const std::string& backup_dir) { UPDTBackupRecordDrop(backup_dir); }
int UPDTRealUpdateSystem::RemoveBackupFolder(const char* volume) { return UPDTBackupFolderRemove(volume); }
void UPDTRealUpdateSystem::ServiceReasonReset(const char* installed_build) { UPDTServiceReasonReset(installed_build); }
