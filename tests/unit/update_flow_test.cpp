// The update flow driven through a fake system: every status the run can end with, the final record
// it writes, and whether it rolled back, kept the backup or took the staging back. No root needed:
// nothing is mounted and no program is started; the patch directory is a real scratch directory.
#include "update_flow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bios.h"
#include "result_codes.h"
#include "run_state.h"
#include "test_support.h"
#include "update_system.h"

namespace {

using test_support::TempDir;
using test_support::WriteFile;
using test_support::WriteFileWithDirs;

// Each call is noted by name; a call listed in `fail` returns that value (on every call, or only on
// the nth when `nth` names it); a stop is "caught" once the call named in stop_after has been made.
class FakeSystem final : public UPDTUpdateSystem {
 public:
  explicit FakeSystem(std::string root) : root_(std::move(root)) {}

  // Values by call name. The methods that return bool read a value other than 0 as a failure,
  // whatever its sign.
  std::map<std::string, int> fail;
  // Counts from 1. A name that is in fail but not here fails on every call.
  std::map<std::string, int> nth;
  // Must match an entry of calls in full, so a call noted with its argument is named as
  // "DatabaseDump:7135".
  std::string stop_after;
  std::vector<std::string> calls;
  std::vector<std::string> progress;
  // Holds the last record written by RefuseRun, FinalProgress or FailureReport. Ordinary progress
  // goes to the list above and does not touch it.
  std::string final_record;
  bool checked = false;                          // Authenticate reports a unit that trusts keys
  UPDT_UNDO install_undo = UPDT_UNDO::kNothing;  // what a failing InstallBootImages asks to undo

  // Compares whole entries: "Unstage" does not match "Unstage(moved)", and "MountBoot" does not
  // match "MountBoot(held)". The tables of cases depend on that difference.
  bool Called(const std::string& name) const { return std::count(calls.begin(), calls.end(), name) > 0; }
  // The position of the first call of name, or -1.
  long Position(const std::string& name) const {
    auto it = std::find(calls.begin(), calls.end(), name);
    return it == calls.end() ? -1 : it - calls.begin();
  }

  const char* SystemRoot() override { return root_.c_str(); }
  int TakeRunLock() override { return Call("TakeRunLock"); }
  // Writes its record directly and leaves no entry in calls, so a busy run is recognized by its
  // record and status.
  int RefuseRun() override {
    final_record = "A:-70";
    return UPDT_RC_BUSY;
  }
  // A duplicate of standard input gives the flow a real descriptor, which it can close without
  // closing the original.
  int OpenStartDirectory() override { return Call("OpenStartDirectory") == 0 ? dup(0) : -1; }
  // Leaves the working directory of the test process alone; only the answer is simulated.
  bool EnterDirectory(const char* /*dir*/) override { return Call("EnterDirectory") == 0; }
  bool ReturnToDirectory(int /*fd*/) override { return Call("ReturnToDirectory") == 0; }
  // Once the named call is in the list the signal stays pending, so later polls see it too. A call
  // that failed counts as made, which lets a case combine a stop with a failure.
  int StopSignal() override { return stop_after.empty() || !Called(stop_after) ? 0 : SIGTERM; }

  void Progress(char letter, int value) override { progress.push_back(Record(letter, value)); }
  void FinalProgress(char letter, int value) override { final_record = Record(letter, value); }
  // Takes a positive status and records it negated: letter A with status 72 becomes "A:-72".
  void FailureReport(char letter, int status) override { final_record = Record(letter, -status); }
  void UpdateLog(const char* /*text*/) override {}
  void Message(const char* /*text*/) override { calls.emplace_back("Message"); }

  UPDT_AUTHENTICITY Authenticate(const char* /*patch_dir*/) override {
    UPDT_AUTHENTICITY auth;
    auth.checked = checked;
    // A refusal text that is not empty is what marks the patch as refused. The checked flag is set
    // apart from it, so a case can have a patch that passes on a unit that trusts keys.
    if (Call("Authenticate") != 0) auth.refusal = "SHA256SUMS.sig: no key verifies it";
    return auth;
  }
  // The flow asks this at three points: before the boot media, before the install and before the
  // post-action. Cases pick one of them with nth 1, 2 or 3.
  bool PatchUnchanged(const UPDT_AUTHENTICITY& /*auth*/, const char* /*dir*/) override {
    return Call("PatchUnchanged") == 0;
  }
  int CheckPackageSize(UPDTVersionRecords& /*records*/, int /*network*/) override { return Call("CheckPackageSize"); }
  int ClusterGate() override { return Call("ClusterGate"); }

  int RemoveBootFile(const char* /*name*/) override { return Call("RemoveBootFile"); }
  int RunScript(int /*fd*/, const char* /*name*/) override { return Call("RunScript"); }
  // A failed install round leaves the partition mounted for the restore, as the real install does.
  int InstallBootImages(const UPDT_BOOT_PATHS& /*paths*/, PLIM_BOOT_IMAGE* /*table*/, int /*group*/, int /*small*/,
                        UPDT_UNDO* undo) override {
    int rc = Call("InstallBootImages");
    // The undo request is written only on failure. A case that leaves install_undo at kNothing
    // therefore gets a failing install that asks for no rollback.
    if (rc != 0) *undo = install_undo;
    if (rc != 0 && install_undo == UPDT_UNDO::kBootImages) mounted_ = true;
    return rc;
  }
  int FactoryUpdate() override { return Call("FactoryUpdate"); }
  int FactorySpecialUpdate(const char* /*dir*/) override { return Call("FactorySpecialUpdate"); }
  int BiosUpdate(int /*fd*/, const UPDT_MANIFEST* /*manifest*/, std::string* /*refusal*/) override {
    return Call("BiosUpdate");
  }

  bool RecoverPatchFailed(const char* /*dir*/, int /*network*/) override { return Call("RecoverPatchFailed") != 0; }
  int CommitRecoverPatch(int /*network*/) override { return Call("CommitRecoverPatch"); }
  int DiscardRecoverPatch(int /*network*/) override { return Call("DiscardRecoverPatch"); }
  int StageArchives(const char* /*dir*/, const char* /*volume*/, int /*decompress*/, const UPDT_PATCH_INFO& /*patch*/,
                    UPDT_STAGING* staging, const UPDT_FILE_IDENTITY* /*checked*/) override {
    staging->moved = 1;
    return Call("StageArchives");
  }
  UPDT_STAGED_MOVES RecoverStaging(const char* /*dir*/, const char* /*volume*/) override {
    calls.emplace_back("RecoverStaging");
    return 0;
  }
  void UnstageArchives(const char* /*dir*/, const char* /*volume*/, UPDT_STAGING* staging) override {
    calls.push_back(staging->moved ? "Unstage(moved)" : "Unstage");
  }
  void DatabaseDump(const char* build) override {
    calls.push_back(std::string("DatabaseDump:") + (build ? build : "-"));
  }

  // A mount owner that already holds the partition cannot mount it again.
  int MountBoot() override {
    if (mounted_) {
      calls.emplace_back("MountBoot(held)");
      return -1;
    }
    int rc = Call("MountBoot");
    mounted_ = rc == 0;
    return rc;
  }
  int UnmountBoot() override {
    int rc = Call("UnmountBoot");
    if (rc == 0) mounted_ = false;
    return rc;
  }
  bool BootMounted() override { return mounted_; }
  int CommitMark() override { return Call("CommitMark"); }
  void CommitUnmark() override { calls.emplace_back("CommitUnmark"); }
  int CommitStaging(const char* /*dir*/, const char* /*volume*/, UPDT_STAGING* /*staging*/) override {
    return Call("CommitStaging");
  }
  void FinishStaging(const char* /*volume*/, UPDT_STAGING* /*staging*/) override {
    calls.emplace_back("FinishStaging");
  }
  int CommitBootImages(const UPDT_BOOT_PATHS& /*paths*/, const PLIM_BOOT_IMAGE* /*table*/, int /*small*/) override {
    return Call("CommitBootImages");
  }
  void RemoveLeftovers(const char* /*why*/) override { calls.emplace_back("RemoveLeftovers"); }
  int RestoreBootImages(const UPDT_BOOT_PATHS& /*paths*/, PLIM_BOOT_IMAGE* /*table*/) override {
    return Call("RestoreBootImages");
  }

  void DropBackupRecord(const std::string& dir) override { calls.push_back("DropBackupRecord:" + dir); }
  int RemoveBackupFolder(const char* /*volume*/) override { return Call("RemoveBackupFolder"); }
  void ServiceReasonReset(const char* build) override {
    calls.push_back(std::string("ServiceReasonReset:") + (build ? build : "-"));
  }

 private:
  // Notes the call first, so the count below includes the current one. With nth 2 the first call
  // counts 1 and returns 0, the second returns the value from fail, and a third returns 0 again.
  int Call(const std::string& name) {
    calls.push_back(name);
    auto it = fail.find(name);
    if (it == fail.end()) return 0;
    auto which = nth.find(name);
    if (which != nth.end() && std::count(calls.begin(), calls.end(), name) != which->second) return 0;
    return it->second;
  }
  static std::string Record(char letter, int value) { return std::string(1, letter) + ":" + std::to_string(value); }

  std::string root_;
  // Follows MountBoot and UnmountBoot, and is also set by a failed install that asks for
  // kBootImages.
  bool mounted_ = false;
};

// A scratch unit: an installed system's records under root/ and the patch in root/volume1/upd@te.
class UpdateFlowTest : public ::testing::Test {
 public:
  // Public, like PatchFile, because the setup functions of the cases are not members of the
  // fixture and reach the patch through it.
  std::string patch_dir() const { return dir_ / "volume1/upd@te"; }
  void PatchFile(const std::string& name) const { WriteFile(patch_dir() + "/" + name, "#!/bin/sh\n"); }

 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Also makes etc.defaults, which the plain WriteFile below needs. The unique value equals the
    // one in the patch's VERSION, so a small update matches this unit unless a case changes it.
    WriteFileWithDirs(dir_ / "etc.defaults/pliminfo.conf", "unique=\"plim_x86_model9\"\n");
    // Build number 7135 is the one expected in "DatabaseDump:7135" and "ServiceReasonReset:7135".
    WriteFile(dir_ / "etc.defaults/VERSION",
              "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"7135\"\n");
    WriteFileWithDirs(dir_ / "volume1/upd@te/VERSION", "unique=\"plim_x86_model9\"\n");
    UPDTRunStateReset(run_);
    // Kept in a member because run_ stores only the pointer. No file named updater is made: the
    // patch directory in this path is what the run needs.
    invocation_ = patch_dir() + "/updater";
    run_.invocation = invocation_.c_str();
    snprintf(run_.volume, sizeof run_.volume, "/volume1");
  }

  TempDir dir_{"update_flow_test"};
  UPDT_RUN_STATE run_{};
  std::string invocation_;
};

// One row of the tables: what to change in a run that would otherwise succeed, and how that run
// must end. An empty list checks nothing about the calls.
struct Case {
  std::string name;
  std::function<void(FakeSystem&, UPDT_RUN_STATE&, UpdateFlowTest&)> setup;
  int status;
  std::string final_record;
  std::vector<std::string> called;      // each must have been called
  std::vector<std::string> not_called;  // none may have been
};

// gtest names a failed case by this.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// With nth left at 0 the call fails every time. A value of 0 leaves the call succeeding, which
// lets one test loop over a good and a bad outcome.
void Fail(FakeSystem& sys, const std::string& call, int value, int nth = 0) {
  sys.fail[call] = value;
  if (nth) sys.nth[call] = nth;
}

// What tells the three ends apart: a rollback restores (and then removes the backup folder), a failure
// before the boot media does neither, a failed restore keeps the backup.
std::vector<std::string> RolledBack() { return {"RestoreBootImages", "RemoveBackupFolder"}; }
// Meant for not_called. MountBoot is in it because both the commit and a rollback of the boot
// images would mount, so its absence shows that neither was begun.
std::vector<std::string> NothingUndone() { return {"RestoreBootImages", "RemoveBackupFolder", "MountBoot"}; }

class UpdateFlowStatusTest : public UpdateFlowTest, public ::testing::WithParamInterface<Case> {};

// The fixture's SetUp has already built the working unit, so the case's setup changes only what it
// is about. The trace holds every noted call in order and is printed when an expected call is
// absent or an unwanted one is present.
TEST_P(UpdateFlowStatusTest, EndsWithItsStatusAndRecord) {
  const Case& c = GetParam();
  FakeSystem sys(dir_.path());
  c.setup(sys, run_, *this);
  EXPECT_EQ(UPDTUpdateRunWith(run_, sys), c.status);
  EXPECT_EQ(sys.final_record, c.final_record);
  std::string trace;
  for (const std::string& call : sys.calls) trace += call + " ";
  for (const std::string& call : c.called) EXPECT_TRUE(sys.Called(call)) << call << " not in: " << trace;
  for (const std::string& call : c.not_called) EXPECT_FALSE(sys.Called(call)) << call << " in: " << trace;
}

void None(FakeSystem& /*sys*/, UPDT_RUN_STATE& /*run*/, UpdateFlowTest& /*t*/) {}

// Cases that end in or before the pre-checks, which report under the letter A, along with the
// plain successes. Two reach further: a failed return to the start directory ends at R after the
// commit, and a patch that changed before the install ends at P.
std::vector<Case> PreCheckCases() {
  std::vector<Case> cases = {
      {"success",
       None,
       0,
       "R:0",
       {"CommitBootImages", "RemoveBackupFolder", "DatabaseDump:7135"},
       {"RestoreBootImages"}},
      {"success reported as S",
       [](FakeSystem&, UPDT_RUN_STATE& run, UpdateFlowTest&) { run.success_as_s = 1; },
       0,
       "S:0",
       {},
       {}},
      {"busy",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "TakeRunLock", UPDT_RC_BUSY); },
       UPDT_RC_BUSY,
       "A:-70",
       {},
       {"OpenStartDirectory"}},
      {"start directory cannot be opened",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "OpenStartDirectory", -1); },
       UPDT_RC_DIR_OPEN,
       "A:-1",
       {"ServiceReasonReset:7135"},
       {"ReturnToDirectory", "Authenticate"}},
      {"patch directory missing",
       [](FakeSystem&, UPDT_RUN_STATE& run, UpdateFlowTest&) { run.invocation = "/nonexistent/dir/updater"; },
       UPDT_RC_CHDIR,
       "A:-3",
       {"ReturnToDirectory"},
       {"EnterDirectory", "Authenticate"}},
      {"patch directory cannot be entered",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "EnterDirectory", -1); },
       UPDT_RC_CHDIR,
       "A:-3",
       {},
       {"Authenticate"}},
      {"start directory cannot be returned to",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "ReturnToDirectory", -1); },
       UPDT_RC_DIR_RETURN,
       "R:-2",
       {"CommitBootImages"},
       {}},
      {"not signed by a trusted key",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "Authenticate", 1); },
       UPDT_RC_NOT_AUTHENTIC,
       "A:-72",
       {"Message"},
       {"CheckPackageSize"}},
      {"changed after the check, before the boot media",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "PatchUnchanged", 1, 1); },
       UPDT_RC_NOT_AUTHENTIC,
       "A:-72",
       {},
       {"RemoveBootFile"}},
      {"changed after the check, before the install",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "PatchUnchanged", 1, 2); },
       UPDT_RC_NOT_AUTHENTIC,
       "P:-72",
       {},
       {"InstallBootImages", "RestoreBootImages"}},
      {"small update for another unit",
       [](FakeSystem&, UPDT_RUN_STATE& run, UpdateFlowTest& t) {
         run.small_update = 1;
         // Replaces the matching VERSION from SetUp. For a small update the patch must name this
         // unit, and the run ends before the size check.
         WriteFile(t.patch_dir() + "/VERSION", "unique=\"plim_other\"\n");
       },
       UPDT_RC_MODEL,
       "A:-12",
       {},
       {"CheckPackageSize", "RemoveBootFile"}},
      {"small update for this unit",
       [](FakeSystem&, UPDT_RUN_STATE& run, UpdateFlowTest&) { run.small_update = 1; },
       0,
       "R:0",
       {"InstallBootImages"},
       {"CheckPackageSize"}},
      {"small update without a patch VERSION",
       [](FakeSystem&, UPDT_RUN_STATE& run, UpdateFlowTest& t) {
         run.small_update = 1;
         // A patch that does not say which unit it is for is refused with the same status as one
         // for another unit.
         unlink((t.patch_dir() + "/VERSION").c_str());
       },
       UPDT_RC_MODEL,
       "A:-12",
       {},
       {}},
  };
  // Every status of the size check and of the cluster gate ends the run at A, before the boot media.
  for (int code :
       {UPDT_RC_ROOT_MOUNT, UPDT_RC_SYS_VERSION, UPDT_RC_PATCH_VERSION, UPDT_RC_SYS_UNIQUE, UPDT_RC_PATCH_UNIQUE,
        UPDT_RC_NOT_NEWER, UPDT_RC_MODEL, UPDT_RC_UPGRADE_PATH_BAD, UPDT_RC_NO_SPACE, UPDT_RC_UPGRADE_FIRST}) {
    // The status is captured by value, since the setup runs long after this loop has ended. The
    // status returned by the call must come out unchanged: 12 gives status 12 and the record
    // "A:-12".
    cases.push_back({"size check " + std::to_string(code),
                     [code](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "CheckPackageSize", code); },
                     code,
                     "A:-" + std::to_string(code),
                     {},
                     NothingUndone()});
  }
  for (int code : {CCC_RC_PREPARE_2, CCC_RC_FAILED, CCC_RC_PREPARE_3}) {
    cases.push_back({"cluster gate " + std::to_string(code),
                     [code](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "ClusterGate", code); },
                     code,
                     "A:-" + std::to_string(code),
                     {},
                     NothingUndone()});
  }
  return cases;
}

// Cases around the boot media. The first still ends at A, because the old tools are removed before
// the phase changes; the others end at P. They differ in what has to be undone: nothing, the boot
// images, or only the leftovers of a group update.
std::vector<Case> BootMediaCases() {
  std::vector<Case> cases = {
      {"old boot tools cannot be removed",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "RemoveBootFile", -1); },
       UPDT_RC_BOOT_MEDIA,
       "A:-21",
       {},
       NothingUndone()},
      {"boot-loader script cannot be run",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest& t) {
         // Without this file in the patch the run has no script to start, and the failure set
         // below would not be met.
         t.PatchFile("uboot_do_upd.sh");
         Fail(sys, "RunScript", -1);
       },
       UPDT_RC_BOOT_INIT,
       "P:-19",
       {"RunScript"},
       NothingUndone()},
      {"boot-loader script not the signed one",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest& t) {
         t.PatchFile("uboot_do_upd.sh");
         // On a unit that trusts keys the script must be listed in the manifest. The run has to
         // refuse it before RunScript, which not_called checks.
         sys.checked = true;  // an empty manifest lists no file
       },
       UPDT_RC_NOT_AUTHENTIC,
       "P:-72",
       {"Message"},
       {"RunScript", "InstallBootImages"}},
      {"install asks for the rollback",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) {
         Fail(sys, "InstallBootImages", UPDT_RC_BOOT_MEDIA);
         // With kAll the fake does not hold the partition, so the rollback has to mount it before
         // restoring.
         sys.install_undo = UPDT_UNDO::kAll;
       },
       UPDT_RC_BOOT_MEDIA,
       "P:-21",
       RolledBack(),
       {"FactoryUpdate"}},
      {"factory partition fails",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "FactoryUpdate", -1); },
       UPDT_RC_BOOT_MEDIA,
       "P:-21",
       RolledBack(),
       {"BiosUpdate"}},
      {"group update's factory copy fails",
       [](FakeSystem& sys, UPDT_RUN_STATE& run, UpdateFlowTest& t) {
         // A group update's rollback removes leftovers instead of restoring images. Nothing was
         // staged yet, so the entry is the plain "Unstage".
         run.group_update = 1;
         t.PatchFile(".update_plimboot1");
         Fail(sys, "FactorySpecialUpdate", -1);
       },
       UPDT_RC_BOOT_MEDIA,
       "P:-21",
       {"RemoveLeftovers", "Unstage"},
       {"RestoreBootImages", "BiosUpdate"}},
      {"firmware fails",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "BiosUpdate", -1); },
       UPDT_RC_BOOT_MEDIA,
       "P:-21",
       RolledBack(),
       {}},
      {"firmware not the signed one",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "BiosUpdate", UPDT_BIOS_NOT_AUTHENTIC); },
       UPDT_RC_NOT_AUTHENTIC,
       "P:-72",
       RolledBack(),
       {}},
  };
  // An install that fails before its first round (or a group update's round) asks for nothing: the run
  // ends without the rollback and keeps whatever backup folder there is.
  for (int code : {UPDT_RC_BOOT_BACKUP, UPDT_RC_BOOT_INSTALL, UPDT_RC_BOOT_INIT, UPDT_RC_BOOT_MEDIA}) {
    // install_undo stays at kNothing here. Status 21 also appears in the case above with kAll and
    // ends in a rollback there, so it is the undo request and not the status that decides.
    cases.push_back(
        {"install " + std::to_string(code),
         [code](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "InstallBootImages", code); },
         code,
         "P:-" + std::to_string(code),
         {},
         NothingUndone()});
  }
  return cases;
}

// Cases after the install, reported under C apart from the last success. Most of them fail after
// the boot images are prepared and must roll back; group updates and patches without a flash
// update have no images to restore.
std::vector<Case> PostActionCases() {
  return {
      {"changed after the check, before the post-action",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "PatchUnchanged", 1, 3); },
       UPDT_RC_NOT_AUTHENTIC,
       "C:-72",
       RolledBack(),
       {"RecoverPatchFailed"}},
      {"recover-patch copy fails on a dual-head unit",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "RecoverPatchFailed", 1); },
       UPDT_RC_RECOVER_BACKUP,
       "C:-61",
       RolledBack(),
       {"StageArchives"}},
      {"staging fails",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "StageArchives", 26); },
       UPDT_RC_STAGING,
       "C:-26",
       {"Unstage(moved)", "RestoreBootImages"},
       {"CommitStaging"}},
      {"root archive changed while staged",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "StageArchives", UPDT_RC_NOT_AUTHENTIC); },
       UPDT_RC_NOT_AUTHENTIC,
       "C:-72",
       {"Unstage(moved)", "RestoreBootImages"},
       {}},
      {"boot partition cannot be mounted for the commit",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "MountBoot", -1, 1); },
       UPDT_RC_BOOT_MEDIA,
       "C:-21",
       RolledBack(),
       {"CommitStaging"}},
      {"commit of the staging fails",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "CommitStaging", -1); },
       UPDT_RC_STAGING,
       "C:-26",
       RolledBack(),
       {"CommitBootImages"}},
      {"commit of the images fails",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "CommitBootImages", -1); },
       UPDT_RC_BOOT_MEDIA,
       "C:-21",
       RolledBack(),
       {"CommitUnmark"}},
      {"restore incomplete: the backup stays",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) {
         // Two failures in a row: the commit starts the rollback and the restore then fails too.
         // The rollback's status 73 replaces the commit's 21, and the backup folder stays because
         // it is still needed.
         Fail(sys, "CommitBootImages", -1);
         Fail(sys, "RestoreBootImages", -1);
       },
       UPDT_RC_ROLLBACK_FAILED,
       "C:-73",
       {"RestoreBootImages", "Unstage(moved)"},
       {"RemoveBackupFolder"}},
      {"rollback cannot mount",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) {
         Fail(sys, "CommitBootImages", -1);
         // The first mount is the commit's and succeeds; the second is the rollback's and fails.
         // For the second to be reached the run must have unmounted in between, or the fake would
         // note it as held.
         Fail(sys, "MountBoot", -1, 2);
       },
       UPDT_RC_ROLLBACK_FAILED,
       "C:-73",
       {},
       {"RestoreBootImages", "RemoveBackupFolder"}},
      {"group update rolls back by discarding",
       [](FakeSystem& sys, UPDT_RUN_STATE& run, UpdateFlowTest&) {
         run.group_update = 1;
         // A trap: if the run did ask, it would end with status 61 instead of the 26 expected from
         // the staging.
         Fail(sys, "RecoverPatchFailed", 1);  // never asked in a group update
         Fail(sys, "StageArchives", 26);
       },
       UPDT_RC_STAGING,
       "C:-26",
       {"RemoveLeftovers", "RemoveBackupFolder"},
       {"RecoverPatchFailed", "RestoreBootImages"}},
      {"no flash update: nothing on the boot media, nothing to roll back",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest& t) {
         // This marker file makes the run leave the boot media alone. The failed commit of the
         // staging then still removes the backup folder, but does so without a mount.
         t.PatchFile("noflashupdate");
         Fail(sys, "CommitStaging", -1);
       },
       UPDT_RC_STAGING,
       "C:-26",
       {"RemoveBackupFolder"},
       {"RemoveBootFile", "InstallBootImages", "MountBoot"}},
      {"no flash update succeeds",
       [](FakeSystem&, UPDT_RUN_STATE&, UpdateFlowTest& t) { t.PatchFile("noflashupdate"); },
       0,
       "R:0",
       {"CommitStaging"},
       {"InstallBootImages", "MountBoot", "CommitBootImages"}},
  };
}

// A stop is seen at the next safe point: before the boot media it ends the run as it is; once the
// images are prepared it rolls back; once archives are staged they go back first.
std::vector<Case> StopCases() {
  // Builds a setup that only plants the stop. The inner function keeps the pointer, which is fine
  // for the string literals passed here because they last for the whole program.
  auto stop_after = [](const char* call) {
    return [call](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { sys.stop_after = call; };
  };
  // The letter shows the phase in which the stop was noticed, not where the signal came from.
  // After CommitBootImages the new images are in place, so the last case ignores the stop and ends
  // as a success.
  return {
      {"stop after entering the patch directory",
       stop_after("EnterDirectory"),
       UPDT_RC_SIGNAL,
       "A:-71",
       {},
       {"Authenticate", "MountBoot"}},
      {"stop during the pre-checks",
       stop_after("ClusterGate"),
       UPDT_RC_SIGNAL,
       "A:-71",
       {},
       {"PatchUnchanged", "MountBoot"}},
      {"stop after the install",
       stop_after("InstallBootImages"),
       UPDT_RC_SIGNAL,
       "P:-71",
       RolledBack(),
       {"FactoryUpdate"}},
      {"stop after the firmware", stop_after("BiosUpdate"), UPDT_RC_SIGNAL, "P:-71", RolledBack(), {}},
      {"stop after the recover patch",
       stop_after("RecoverPatchFailed"),
       UPDT_RC_SIGNAL,
       "C:-71",
       RolledBack(),
       {"StageArchives"}},
      {"stop after the staging",
       stop_after("StageArchives"),
       UPDT_RC_SIGNAL,
       "C:-71",
       {"Unstage(moved)", "RestoreBootImages"},
       {"DatabaseDump:7135", "CommitStaging"}},
      {"stop ending a staging",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) {
         sys.stop_after = "StageArchives";
         // The staging fails and a stop is pending at the same time. The stop wins: the run ends
         // with 71, not 26, and the archives still go back.
         Fail(sys, "StageArchives", UPDT_RC_STAGING);
       },
       UPDT_RC_SIGNAL,
       "C:-71",
       {"Unstage(moved)"},
       {}},
      {"stop after the database dump",
       stop_after("DatabaseDump:7135"),
       UPDT_RC_SIGNAL,
       "C:-71",
       {"Unstage(moved)"},
       {"CommitStaging"}},
      {"stop after the commit is too late", stop_after("CommitBootImages"), 0, "R:0", {}, {"RestoreBootImages"}},
  };
}

// gtest accepts only letters, digits and underscores in these names, so "install 16" style names
// become "install_16". Two cases of one group must not differ only in other characters, or their
// names would clash.
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  // The cast is needed because isalnum is undefined for negative char values other than EOF.
  for (char c : info.param.name) name += isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

// One instantiation per table: the prefix keeps the groups apart in test names and lets a filter
// run one phase alone.
INSTANTIATE_TEST_SUITE_P(PreChecks, UpdateFlowStatusTest, ::testing::ValuesIn(PreCheckCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(BootMedia, UpdateFlowStatusTest, ::testing::ValuesIn(BootMediaCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(PostAction, UpdateFlowStatusTest, ::testing::ValuesIn(PostActionCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(Stops, UpdateFlowStatusTest, ::testing::ValuesIn(StopCases()), CaseName);

// The order that makes a stop after the staging safe: the archives go back into the patch before the
// boot images are restored, and the progress records run A, P, C as the phases do.
TEST_F(UpdateFlowTest, StopAfterStagingUnstagesBeforeTheRestore) {
  FakeSystem sys(dir_.path());
  sys.stop_after = "StageArchives";
  EXPECT_EQ(UPDTUpdateRunWith(run_, sys), UPDT_RC_SIGNAL);
  // Checked first because an absent call has position -1, which would pass as being before the
  // restore.
  ASSERT_GE(sys.Position("Unstage(moved)"), 0);
  EXPECT_LT(sys.Position("Unstage(moved)"), sys.Position("RestoreBootImages"));
  // No record follows "C:0" here: the stop ends the phase, and its own record goes to
  // final_record.
  EXPECT_EQ(sys.progress, (std::vector<std::string>{"A:10", "P:0", "P:100", "C:0"}));
}

// A failed install round: the rollback restores once, on the mount the install still holds (no unmount
// and mount in between), leaves the staging alone and keeps the backup folder, whether the restore
// finishes (16) or not (73).
TEST_F(UpdateFlowTest, AFailedInstallRoundIsRestoredOnceOnItsOwnMount) {
  struct Row {
    int restore;
    int status;
    std::string final_record;
  };
  // Restore value 0 lets the restore succeed and keeps the install's own status. With -1 the
  // restore fails and its status takes the place of the install's.
  for (const Row& row : {Row{0, UPDT_RC_BOOT_INSTALL, "P:-16"}, Row{-1, UPDT_RC_ROLLBACK_FAILED, "P:-73"}}) {
    FakeSystem sys(dir_.path());
    Fail(sys, "InstallBootImages", UPDT_RC_BOOT_INSTALL);
    // Makes the fake keep the partition mounted after the failed install, which is the state this
    // test is about.
    sys.install_undo = UPDT_UNDO::kBootImages;
    Fail(sys, "RestoreBootImages", row.restore);
    EXPECT_EQ(UPDTUpdateRunWith(run_, sys), row.status);
    EXPECT_EQ(sys.final_record, row.final_record);
    // Everything after the install is compared as an exact list. That rules out a second restore,
    // a new mount, an unstaging and the removal of the backup folder without naming each of them.
    auto install = std::find(sys.calls.begin(), sys.calls.end(), "InstallBootImages");
    ASSERT_NE(install, sys.calls.end());
    EXPECT_EQ(
        std::vector<std::string>(install + 1, sys.calls.end()),
        (std::vector<std::string>{"RestoreBootImages", "UnmountBoot", "ReturnToDirectory", "ServiceReasonReset:7135"}))
        << "restore " << row.restore;
  }
}

// The recover-patch copy waits beside the old one: it takes its place only once the boot images are
// committed, and any rollback discards it, the noflashupdate run's too. A failed swap leaves the
// update standing; updates that make no copy neither swap nor discard.
TEST_F(UpdateFlowTest, TheRecoverPatchIsSwappedAfterTheCommitAndDiscardedByARollback) {
  struct Row {
    const char* what;
    std::function<void(FakeSystem&, UPDT_RUN_STATE&, UpdateFlowTest&)> setup;
    int status;
    const char* made;  // CommitRecoverPatch, DiscardRecoverPatch or null: neither
  };
  const Row rows[] = {
      {"success", None, 0, "CommitRecoverPatch"},
      {"failed swap", [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "CommitRecoverPatch", -1); }, 0,
       "CommitRecoverPatch"},
      {"copy fails on a dual-head unit",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "RecoverPatchFailed", 1); },
       UPDT_RC_RECOVER_BACKUP, "DiscardRecoverPatch"},
      {"staging fails", [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "StageArchives", 26); },
       UPDT_RC_STAGING, "DiscardRecoverPatch"},
      {"stop after the copy",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { sys.stop_after = "RecoverPatchFailed"; }, UPDT_RC_SIGNAL,
       "DiscardRecoverPatch"},
      {"commit of the images fails",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) { Fail(sys, "CommitBootImages", -1); }, UPDT_RC_BOOT_MEDIA,
       "DiscardRecoverPatch"},
      {"no flash update, commit of the staging fails",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest& t) {
         t.PatchFile("noflashupdate");
         Fail(sys, "CommitStaging", -1);
       },
       UPDT_RC_STAGING, "DiscardRecoverPatch"},
      {"no flash update succeeds",
       [](FakeSystem&, UPDT_RUN_STATE&, UpdateFlowTest& t) { t.PatchFile("noflashupdate"); }, 0, "CommitRecoverPatch"},
      {"install fails before the copy",
       [](FakeSystem& sys, UPDT_RUN_STATE&, UpdateFlowTest&) {
         Fail(sys, "InstallBootImages", UPDT_RC_BOOT_MEDIA);
         sys.install_undo = UPDT_UNDO::kAll;
       },
       UPDT_RC_BOOT_MEDIA, nullptr},
      {"small update", [](FakeSystem&, UPDT_RUN_STATE& run, UpdateFlowTest&) { run.small_update = 1; }, 0, nullptr},
      {"group update staging fails",
       [](FakeSystem& sys, UPDT_RUN_STATE& run, UpdateFlowTest&) {
         run.group_update = 1;
         Fail(sys, "StageArchives", 26);
       },
       UPDT_RC_STAGING, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakeSystem sys(dir_.path());
    UPDT_RUN_STATE run = run_;
    row.setup(sys, run, *this);
    EXPECT_EQ(UPDTUpdateRunWith(run, sys), row.status);
    for (const char* call : {"CommitRecoverPatch", "DiscardRecoverPatch"}) {
      EXPECT_EQ(sys.Called(call), row.made && std::string(row.made) == call) << call;
    }
    if (row.made && std::string(row.made) == "CommitRecoverPatch") {
      EXPECT_EQ(sys.final_record, "R:0");
      const char* committed = sys.Called("CommitBootImages") ? "CommitBootImages" : "CommitStaging";
      EXPECT_LT(sys.Position(committed), sys.Position("CommitRecoverPatch"));
      EXPECT_LT(sys.Position("CommitRecoverPatch"), sys.Position("DropBackupRecord:/volume1/plimb@ckup"));
    }
    unlink((patch_dir() + "/noflashupdate").c_str());
  }
}

// The run reads the installed build number once, from the system root, for every step that needs it.
TEST_F(UpdateFlowTest, TheBackupPathAndTheBuildNumberAreTheRunsOwn) {
  FakeSystem sys(dir_.path());
  EXPECT_EQ(UPDTUpdateRunWith(run_, sys), 0);
  EXPECT_TRUE(sys.Called("DatabaseDump:7135"));
  // The path is the run's volume, /volume1, followed by the backup folder's name; the scratch root
  // is not part of it.
  EXPECT_TRUE(sys.Called("DropBackupRecord:/volume1/plimb@ckup"));
  // Looks at the ordinary progress list, so it shows that the run entered the last phase as well
  // as writing its final record.
  EXPECT_EQ(sys.progress.back(), "R:0");
}

}  // namespace
