// The cluster compatibility gate under a scratch root, with shell scripts standing in for the
// cluster programs.
#include "ccc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ccc_status.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Owner given to a marker to make it somebody else's. Any id but 0 would do, and no such account
// has to exist, since chown takes the bare number.
constexpr uid_t kOtherUser = 65534;

// Each test lays out a small system below root_: an information file, a VERSION file and scripts
// at the programs' usual paths, which the functions ending in At look up under that root. The
// scripts append to /calls, which Calls reads back, so a test that compares the calls of several
// gate runs has to remove that file in between.
class CccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With an empty path, Path("/calls") would name a file in the real root directory, so the test
    // must end here.
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    // LOG_PERROR copies the log messages to stderr, where PreHook captures them; the checks on log
    // text depend on it.
    openlog("ccc_test", LOG_PERROR, LOG_USER);
  }
  void TearDown() override { closelog(); }

  std::string Path(const std::string& p) const { return root_ + p; }

  void Write(const std::string& p, const std::string& content) const {
    test_support::WriteFileWithDirs(Path(p), content);
  }

  void Runccc(const char* value) const { Write(CCC_INFO_FILE, std::string("runccc=") + value + "\n"); }
  void Version(int build, int smallfix) const {
    Write(UPDT_SYS_VERSION_FILE, "majorversion=\"7\"\nbuildnumber=\"" + std::to_string(build) +
                                     "\"\nsmallfixnumber=\"" + std::to_string(smallfix) + "\"\n");
  }

  // A stand-in program that records how it was called and exits with the given shell code.
  void Program(const char* path, const std::string& exit_code = "exit 0") const {
    // The call is recorded before exit_code runs, so a script that kills itself still shows in
    // Calls. exit_code may be any shell text, and >> keeps the programs in the order they ran.
    Write(path, "#!/bin/sh\necho \"$0 $*\" >> " + Path("/calls") + "\n" + exit_code + "\n");
    chmod(Path(path).c_str(), 0755);
  }
  void AllPrograms() const {
    for (const char* p : {CCC_PREPARE_OLD, CCC_PREPARE, CCC_GUEST, CCC_TOOL}) Program(p);
  }

  // The programs that ran, in order, with their paths below the scratch root.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    std::ifstream in(Path("/calls"));
    // Each line starts with the root, which is cut off here. When no program ran the file is
    // absent, the stream reads nothing and the list stays empty.
    for (std::string line; std::getline(in, line);) calls.push_back(line.substr(root_.size()));
    return calls;
  }

  int PreHook(std::string* log) const {
    ::testing::internal::CaptureStderr();
    int rc = UPDTCCCPreHookAt(root_.c_str());
    *log = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  test_support::TempDir tmp_{"ccctest"};
  std::string root_;
};

// NOLINTBEGIN(cert-err58-cpp): test constants; a failure to build them ends the test program at start.
const std::string kGuest = std::string(CCC_GUEST) + " -S";
const std::string kTool = std::string(CCC_TOOL) + " --bootup-init-flag-remove";
// Run without arguments, "$0 $*" still prints the blank after the path, hence the trailing one
// here.
const std::string kPrepare = std::string(CCC_PREPARE) + " ";
const std::string kPrepareOld = std::string(CCC_PREPARE_OLD) + " ";
// NOLINTEND(cert-err58-cpp)

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(CccTest, GateRunsOnlyWhenTheToolingIsActive) {
  AllPrograms();
  // Build 7000 is incompatible by the default record, so the silent gate below is due to the
  // information file alone.
  Version(7000, 0);
  std::string log;
  EXPECT_EQ(PreHook(&log), 0);  // no information file
  // The value must be yes as a whole, so "yess" does not count; case is ignored, as YES shows
  // below.
  for (const char* value : {"no", "\"\"", "yess"}) {
    Runccc(value);
    EXPECT_EQ(PreHook(&log), 0) << value;
  }
  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(log, "");

  Runccc("YES");
  EXPECT_EQ(CCCIsRunningAt(root_.c_str()), 1);
  EXPECT_EQ(PreHook(&log), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kPrepareOld, kTool}));
}

// Builds are compared first and the small-fix level decides only between equal builds: by the
// default record of 7333, build 7332 with level 5 is incompatible, while against 8000:2 build 8000
// fails at level 1 and passes at 2. An override lacking critnum is ignored as a whole, or its 9000
// would refuse 7333.
TEST_F(CccTest, CompatibilityDecision) {
  struct Case {
    const char* what;
    int build, smallfix;
    const char* override_file;  // null: none
    bool incompatible;
  };
  const std::vector<Case> cases = {
      {"default record, same build", 7333, 0, nullptr, false},
      {"default record, older build", 7332, 5, nullptr, true},
      {"default record, newer build", 7334, 0, nullptr, false},
      {"override, lower small-fix level", 8000, 1, "vernum_compatible=8000\ncritnum_compatible=2\n", true},
      {"override, equal small-fix level", 8000, 2, "vernum_compatible=8000\ncritnum_compatible=2\n", false},
      {"override, higher small-fix level", 8000, 3, "vernum_compatible=8000\ncritnum_compatible=2\n", false},
      {"override without critnum: default record", 7333, 0, "vernum_compatible=9000\n", false},
      {"override with blank values reads as 0/0", 1, 0, "vernum_compatible= \ncritnum_compatible=\"\"\n", false},
  };
  Runccc("yes");
  AllPrograms();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path("/calls"));
    fs::remove(Path(CCC_OVERRIDE_FILE));
    if (c.override_file) Write(CCC_OVERRIDE_FILE, c.override_file);
    Version(c.build, c.smallfix);
    // 2 means incompatible and 0 compatible; 1, tested further down, means the version could not
    // be read.
    EXPECT_EQ(CCCCheckCompatibleAt(root_.c_str()), c.incompatible ? 2 : 0);

    std::string log;
    EXPECT_EQ(PreHook(&log), 0);
    if (c.incompatible) {
      // The incompatible rows use builds 7332 and 8000, both above 7145, so the newer prepare
      // location is expected.
      EXPECT_EQ(Calls(), (std::vector<std::string>{kPrepare, kTool}));
      EXPECT_TRUE(Has(log, "ccc:")) << log;
      EXPECT_TRUE(Has(log, "New version KLS is INCOMPATIBLE")) << log;
      EXPECT_TRUE(Has(log, "CCC upgrade prepare result[0]")) << log;
    } else {
      EXPECT_EQ(Calls(), (std::vector<std::string>{kGuest, kTool}));
      EXPECT_TRUE(Has(log, "New version KLS is compatible with current cluster")) << log;
      EXPECT_TRUE(Has(log, "Start to shutdown guests before upgrading")) << log;
    }
    // The && guards the null override_file, which Has could not turn into a string.
    EXPECT_EQ(Has(log, "use compatibility.record.overwrite.qc"), c.override_file && Has(c.override_file, "critnum"))
        << log;
  }
  Write(CCC_OVERRIDE_FILE, "vernum_compatible=8000\ncritnum_compatible=2\n");
  std::string log;
  ::testing::internal::CaptureStderr();
  int vernum = 0;
  int critnum = 0;
  EXPECT_EQ(CCCGetCompatibleVersionAt(root_.c_str(), &vernum, &critnum), 0);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(vernum, 8000);
  EXPECT_EQ(critnum, 2);
  EXPECT_TRUE(Has(log, "use compatibility.record.overwrite.qc 8000:2")) << log;
  EXPECT_EQ(CCCGetCompatibleVersionAt(root_.c_str(), nullptr, &critnum), -1);
}

TEST_F(CccTest, MarkersInTmpCountOnlyWhenOwnedAndNotLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "markers count only when root owns them: needs root";
  Runccc("yes");
  AllPrograms();
  Version(7400, 0);  // compatible by the default record
  std::string log;

  // An empty file is enough: its presence alone overrules build 7400, which the record would let
  // through.
  Write(CCC_FORCE_MARKER, "");
  EXPECT_EQ(PreHook(&log), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kPrepare, kTool}));
  EXPECT_TRUE(Has(log, "New version KLS is INCOMPATIBLE")) << log;

  // Another user's marker, or a link, steers nothing.
  fs::remove(Path("/calls"));
  ASSERT_EQ(chown(Path(CCC_FORCE_MARKER).c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(PreHook(&log), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kGuest, kTool}));
  fs::remove(Path(CCC_FORCE_MARKER));
  // The links lead to a root-owned record that would refuse build 7400, so only their being links
  // explains the results of 0.
  Write("/owned", "vernum_compatible=9000\ncritnum_compatible=0\n");
  fs::create_symlink(Path("/owned"), Path(CCC_FORCE_MARKER));
  fs::create_symlink(Path("/owned"), Path(CCC_OVERRIDE_FILE));
  EXPECT_EQ(CCCIsForcedIncompatibleAt(root_.c_str()), 0);
  EXPECT_EQ(CCCCheckCompatibleAt(root_.c_str()), 0);

  fs::remove(Path(CCC_OVERRIDE_FILE));
  // The same text in a regular root-owned file does count, until the chown below returns the
  // decision to the default record.
  Write(CCC_OVERRIDE_FILE, "vernum_compatible=9000\ncritnum_compatible=0\n");
  EXPECT_EQ(CCCCheckCompatibleAt(root_.c_str()), 2);
  ASSERT_EQ(chown(Path(CCC_OVERRIDE_FILE).c_str(), kOtherUser, kOtherUser), 0);
  EXPECT_EQ(CCCCheckCompatibleAt(root_.c_str()), 0);
}

// 7145 is the first build with the newer location; 7144 still uses the old one. Both are older
// than 7333, so preparation runs even where the marker does not count because the test is not
// root.
TEST_F(CccTest, PrepareProgramLocationFollowsTheInstalledBuild) {
  Runccc("yes");
  AllPrograms();
  Write(CCC_FORCE_MARKER, "");
  std::string log;
  Version(7144, 0);
  EXPECT_EQ(PreHook(&log), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kPrepareOld, kTool}));
  fs::remove(Path("/calls"));
  Version(7145, 0);
  EXPECT_EQ(PreHook(&log), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kPrepare, kTool}));
}

// Answers 0 and 1 let the update go on, 2 and 3 have statuses of their own (56 and 58), and the
// others here give 57. A script killed by a signal answers 4 and a missing one -1, while exit 9
// keeps its own number.
TEST_F(CccTest, PrepareOutcomesMapToResultCodes) {
  struct Case {
    const char* what;
    const char* script;  // null: no prepare program
    int answer;
    CCC_RESULT gate;  // the gate's own result
    int result;       // the updater's status for it
    const char* message;
  };
  const std::vector<Case> cases = {
      {"success", "exit 0", 0, CCC_RESULT_CONTINUE, 0, "CCC upgrade prepare result[0]"},
      {"exit 1", "exit 1", 1, CCC_RESULT_CONTINUE, 0, "CCC upgrade prepare result[1]"},
      {"exit 2", "exit 2", 2, CCC_RESULT_PREPARE_2, 56, "CCC upgrade prepare result[2]"},
      {"exit 3", "exit 3", 3, CCC_RESULT_PREPARE_3, 58, "CCC upgrade prepare result[3]"},
      {"exit 9", "exit 9", 9, CCC_RESULT_FAILED, 57, "CCC upgrade prepare result[9]"},
      {"killed", "kill -9 $$", 4, CCC_RESULT_FAILED, 57, "CCC upgrade prepare failed"},
      {"missing", nullptr, -1, CCC_RESULT_FAILED, 57, nullptr},
  };
  Runccc("yes");
  Program(CCC_TOOL);
  // Build 7000 is below 7145, so only the old location has to be filled.
  Version(7000, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(Path("/calls"));
    fs::remove(Path(CCC_PREPARE_OLD));
    if (c.script) Program(CCC_PREPARE_OLD, c.script);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CCCUpgradePrepareAt(root_.c_str()), c.answer);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CCCResultOf(c.answer), c.gate);
    EXPECT_EQ(CCCResultCode(c.answer), c.result);
    if (c.script) {
      EXPECT_TRUE(Has(log, c.message)) << log;
    } else {
      EXPECT_TRUE(Has(log, "Failed to exec " + Path(CCC_PREPARE_OLD) + ", file not exist")) << log;
    }
    // The cluster tool runs only after a successful preparation.
    std::vector<std::string> expected;
    if (c.script) expected.push_back(kPrepareOld);
    if (c.answer == 0) expected.push_back(kTool);
    EXPECT_EQ(Calls(), expected);
  }
}

TEST_F(CccTest, AlreadyUpgradingAndUnreadableVersions) {
  Runccc("yes");
  AllPrograms();
  Version(7000, 0);
  Write(CCC_INCOMPATIBLE_MARKER, "");
  std::string log;
  // An upgrade already under way is no failure: the gate returns 0 and starts nothing, and the
  // answer 1 maps to continue like a script's exit 1.
  EXPECT_EQ(PreHook(&log), 0);
  EXPECT_TRUE(Has(log, "Cluster is already under incompatible upgrading...")) << log;
  EXPECT_EQ(CCCUpgradePrepareAt(root_.c_str()), 1);
  EXPECT_TRUE(Calls().empty());

  // The marker also covers an unreadable VERSION; without it the gate cannot decide.
  fs::remove(Path(UPDT_SYS_VERSION_FILE));
  EXPECT_EQ(CCCUpgradePrepareAt(root_.c_str()), 1);
  fs::remove(Path(CCC_INCOMPATIBLE_MARKER));
  // With no version the check answers 1 and the gate goes on to prepare; there the program's
  // location cannot be chosen either, so the run ends with 57 and no program started.
  EXPECT_EQ(PreHook(&log), 57);
  EXPECT_TRUE(Has(log, "Get buildnumber fail[0x0900 file_get_key_value:")) << log;
  EXPECT_TRUE(Has(log, "CCC host upgrade preparing...")) << log;
  EXPECT_TRUE(Has(log, "Failed to get plimcccupdateprepare location")) << log;
  EXPECT_EQ(CCCCheckCompatibleAt(root_.c_str()), 1);
  EXPECT_TRUE(Calls().empty());

  // Missing keys read as 0: build 0 is older than any record.
  Write(UPDT_SYS_VERSION_FILE, "majorversion=7\n");
  // Preset to -1 so that the 0 below must have been written by the call.
  int build = -1;
  int smallfix = -1;
  EXPECT_EQ(CCCGetLocalVersionAt(root_.c_str(), &build, &smallfix), 0);
  EXPECT_EQ(build, 0);
  EXPECT_EQ(smallfix, 0);
  EXPECT_EQ(PreHook(&log), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{kPrepareOld, kTool}));
  EXPECT_EQ(CCCGetLocalVersionAt(root_.c_str(), nullptr, &smallfix), -1);

  // A small-fix level that does not fit its buffer is logged and read as 0.
  Write(UPDT_SYS_VERSION_FILE, "buildnumber=7400\nsmallfixnumber=12345678901234567\n");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CCCGetLocalVersionAt(root_.c_str(), &build, &smallfix), 0);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(build, 7400);
  EXPECT_EQ(smallfix, 0);
  EXPECT_TRUE(Has(log, "Get smallfixnumber fail[0x0100 ")) << log;
}

// Unlike a failed preparation, trouble with the guest tool does not stop the gate: the status
// stays 0, and the cluster tool runs even after the guest script was killed.
TEST_F(CccTest, CompatiblePathToleratesMissingOrFailingGuestTools) {
  Runccc("yes");
  Version(7400, 0);
  std::string log;
  EXPECT_EQ(PreHook(&log), 0);  // nothing installed at all
  EXPECT_TRUE(Has(log, "Failed to exec " + Path(CCC_GUEST) + ", file not exist")) << log;
  Program(CCC_GUEST, "kill -9 $$");
  Program(CCC_TOOL, "exit 7");
  EXPECT_EQ(PreHook(&log), 0);
  EXPECT_TRUE(Has(log, "Failed to shutdown guests before upgrading")) << log;
  EXPECT_EQ(Calls(), (std::vector<std::string>{kGuest, kTool}));
}

}  // namespace
