// What the update flow does outside its own process, behind one interface: the run lock, the
// directories, the stop signals, the reports the update service reads, and each step that mounts a
// partition or starts a program. UPDTRealUpdateSystem calls the modules that do the work; a test
// gives the flow another implementation and drives it down each of its branches without root.
#pragma once

#include <string>

#include "boot_image_table.h"
#include "boot_install.h"
#include "boot_paths.h"
#include "patch_authenticity.h"
#include "staging.h"
#include "version_records.h"
#include "wlib/boot_mount.h"

class UPDTUpdateSystem {
 public:
  UPDTUpdateSystem() = default;
  UPDTUpdateSystem(const UPDTUpdateSystem&) = delete;
  UPDTUpdateSystem& operator=(const UPDTUpdateSystem&) = delete;
  virtual ~UPDTUpdateSystem() = default;

  // The root of the installed system whose version record the run reads.
  virtual const char* SystemRoot() { return "/"; }

  // The run: one at a time on a unit, from the patch directory, stopped only at safe points.
  virtual int TakeRunLock() = 0;                     // 0, or UPDT_RC_BUSY (logged)
  virtual int RefuseRun() = 0;                       // the reports of a refused run; UPDT_RC_BUSY
  virtual int OpenStartDirectory() = 0;              // a descriptor of ".", or -1 with errno
  virtual bool EnterDirectory(const char* dir) = 0;  // false with errno
  virtual bool ReturnToDirectory(int fd) = 0;
  virtual int StopSignal() = 0;  // the first of TERM, HUP, INT caught, or 0

  // The reports: the progress record, the operator's message and the update log.
  virtual void Progress(char letter, int value) = 0;
  virtual void FinalProgress(char letter, int value) = 0;
  virtual void FailureReport(char letter, int status) = 0;
  virtual void UpdateLog(const char* text) = 0;
  virtual void Message(const char* text) = 0;

  // Pre-checks.
  virtual UPDT_AUTHENTICITY Authenticate(const char* patch_dir) = 0;
  virtual bool PatchUnchanged(const UPDT_AUTHENTICITY& auth, const char* patch_dir) = 0;
  virtual int CheckPackageSize(UPDTVersionRecords& records, int network_install) = 0;
  virtual int ClusterGate() = 0;  // 0, or the cluster gate's result code

  // Boot media.
  virtual int RemoveBootFile(const char* name) = 0;
  virtual int RunScript(int fd, const char* name) = 0;  // -1 only when the shell could not run
  // On the mount below; a failed install round leaves it mounted for the rollback's restore.
  virtual int InstallBootImages(const UPDT_BOOT_PATHS& paths, PLIM_BOOT_IMAGE* table, int group_update,
                                int small_update, UPDT_UNDO* undo) = 0;
  virtual int FactoryUpdate() = 0;
  virtual int FactorySpecialUpdate(const char* patch_dir) = 0;
  virtual int BiosUpdate(int patch_fd, const UPDT_MANIFEST* manifest, std::string* refusal) = 0;

  // Post-action: true when the recover-patch copy failed where it must not (dual head). The copy is
  // prepared beside the old one: the commit puts it in place, a rollback discards it (0, or -1 logged).
  virtual bool RecoverPatchFailed(const char* patch_dir, int network_install) = 0;
  virtual int CommitRecoverPatch(int network_install) = 0;
  virtual int DiscardRecoverPatch(int network_install) = 0;
  // Before the patch is checked: a staging folder a cut run left is undone; the names at the top that
  // an earlier run of this very patch committed.
  virtual UPDT_STAGED_MOVES RecoverStaging(const char* patch_dir, const char* volume) = 0;
  virtual int StageArchives(const char* patch_dir, const char* volume, int decompress, const UPDT_PATCH_INFO& patch,
                            UPDT_STAGING* staging, const UPDT_FILE_IDENTITY* checked) = 0;
  virtual void UnstageArchives(const char* patch_dir, const char* volume, UPDT_STAGING* staging) = 0;
  virtual void DatabaseDump(const char* installed_build) = 0;

  // The boot partition's one mount owner for the install, the commit and the rollback, and what is
  // done on it. MountBoot is never asked of a partition the owner already holds.
  virtual int MountBoot() = 0;
  virtual int UnmountBoot() = 0;
  virtual bool BootMounted() = 0;
  virtual int CommitMark() = 0;
  virtual void CommitUnmark() = 0;
  virtual int CommitStaging(const char* patch_dir, const char* volume, UPDT_STAGING* staging) = 0;
  virtual void FinishStaging(const char* volume, UPDT_STAGING* staging) = 0;
  virtual int CommitBootImages(const UPDT_BOOT_PATHS& paths, const PLIM_BOOT_IMAGE* table, int small_update) = 0;
  virtual void RemoveLeftovers(const char* why) = 0;
  virtual int RestoreBootImages(const UPDT_BOOT_PATHS& paths, PLIM_BOOT_IMAGE* table) = 0;

  // The backup folder and the end of a failed run.
  virtual void DropBackupRecord(const std::string& backup_dir) = 0;
  virtual int RemoveBackupFolder(const char* volume) = 0;
  virtual void ServiceReasonReset(const char* installed_build) = 0;
};

/// The unit itself: each call is the module's own.
class UPDTRealUpdateSystem final : public UPDTUpdateSystem {
 public:
  int TakeRunLock() override;
  int RefuseRun() override;
  int OpenStartDirectory() override;
  bool EnterDirectory(const char* dir) override;
  bool ReturnToDirectory(int fd) override;
  int StopSignal() override;

  void Progress(char letter, int value) override;
  void FinalProgress(char letter, int value) override;
  void FailureReport(char letter, int status) override;
  void UpdateLog(const char* text) override;
  void Message(const char* text) override;

  UPDT_AUTHENTICITY Authenticate(const char* patch_dir) override;
  bool PatchUnchanged(const UPDT_AUTHENTICITY& auth, const char* patch_dir) override;
  int CheckPackageSize(UPDTVersionRecords& records, int network_install) override;
  int ClusterGate() override;

  int RemoveBootFile(const char* name) override;
  int RunScript(int fd, const char* name) override;
  int InstallBootImages(const UPDT_BOOT_PATHS& paths, PLIM_BOOT_IMAGE* table, int group_update, int small_update,
                        UPDT_UNDO* undo) override;
  int FactoryUpdate() override;
  int FactorySpecialUpdate(const char* patch_dir) override;
  int BiosUpdate(int patch_fd, const UPDT_MANIFEST* manifest, std::string* refusal) override;

  bool RecoverPatchFailed(const char* patch_dir, int network_install) override;
  int CommitRecoverPatch(int network_install) override;
  int DiscardRecoverPatch(int network_install) override;
  UPDT_STAGED_MOVES RecoverStaging(const char* patch_dir, const char* volume) override;
  int StageArchives(const char* patch_dir, const char* volume, int decompress, const UPDT_PATCH_INFO& patch,
                    UPDT_STAGING* staging, const UPDT_FILE_IDENTITY* checked) override;
  void UnstageArchives(const char* patch_dir, const char* volume, UPDT_STAGING* staging) override;
  void DatabaseDump(const char* installed_build) override;

  int MountBoot() override;
  int UnmountBoot() override;
  bool BootMounted() override;
  int CommitMark() override;
  void CommitUnmark() override;
  int CommitStaging(const char* patch_dir, const char* volume, UPDT_STAGING* staging) override;
  void FinishStaging(const char* volume, UPDT_STAGING* staging) override;
  int CommitBootImages(const UPDT_BOOT_PATHS& paths, const PLIM_BOOT_IMAGE* table, int small_update) override;
  void RemoveLeftovers(const char* why) override;
  int RestoreBootImages(const UPDT_BOOT_PATHS& paths, PLIM_BOOT_IMAGE* table) override;

  void DropBackupRecord(const std::string& backup_dir) override;
  int RemoveBackupFolder(const char* volume) override;
  void ServiceReasonReset(const char* installed_build) override;

 private:
  wlib::BootMount boot_;
};
