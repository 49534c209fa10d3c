// Version hooks: row selection by build, hard and soft failures, and actions isolated in a child.
#include "hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ccc.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Actions run in a child: they report through a file in the test's directory.
std::string g_trace;

int Record(const char* name, int rc) {
  std::ofstream(g_trace, std::ios::app) << name << "\n";
  return rc;
}
int ActionA() { return Record("a", 0); }
int ActionB() { return Record("b", 0); }
int ActionC() { return Record("c", 0); }
int Fails57() { return Record("fail57", 57); }
int Fails3() { return Record("fail3", 3); }
int Returns300() { return 300; }
int Crashes() {
  Record("crash", 0);
  abort();
}
int Killed() {
  raise(SIGKILL);  // NOLINT(cert-err33-c): the test sees the kill, or the return below
  return 0;
}
// 0 when standard output is /dev/null.
int StdoutIsNull() {
  struct stat out;
  struct stat null;
  if (fstat(1, &out) != 0 || stat("/dev/null", &null) != 0) return 2;
  return out.st_rdev == null.st_rdev && S_ISCHR(out.st_mode) ? 0 : 1;
}

class HooksTest : public test_support::TempDirTest {
 protected:
  HooksTest() : TempDirTest("hookstest") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    g_trace = dir_ + "/trace";
    fs::create_directories(dir_ + "/etc.defaults");
    version_ = dir_ + "/etc.defaults/VERSION";
    openlog("hooks_test", LOG_PERROR, LOG_USER);
  }
  void TearDown() override { closelog(); }

  void Build(const std::string& value) const { std::ofstream(version_) << "buildnumber=\"" << value << "\"\n"; }

  static std::vector<std::string> Trace() {
    std::vector<std::string> out;
    std::ifstream in(g_trace);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    fs::remove(g_trace);
    return out;
  }

  int Run(const UPDT_HOOK* table, int pre, std::string* log) const {
    ::testing::internal::CaptureStderr();
    int rc = UPDTRunHookTable(table, pre, dir_.c_str());
    *log = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  std::string version_;
};

bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

TEST_F(HooksTest, RowsRunUpToTheirVersion) {
  const UPDT_HOOK table[] = {
      {7000, ActionA, 0}, {7001, ActionB, 0}, {0, ActionC, 0}, {6999, Fails57, UPDT_HOOK_HARD}, {0, nullptr, 0},
  };
  std::string log;
  Build("7000");
  EXPECT_EQ(Run(table, 1, &log), 0);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(Has(log, "updater_hook:")) << log;
  EXPECT_TRUE(Has(log, "execute hook action for version: 7000")) << log;
  EXPECT_TRUE(Has(log, "execute hook action for version: 7001")) << log;
  EXPECT_FALSE(Has(log, "6999")) << log;

  Build("7001");
  EXPECT_EQ(Run(table, 1, &log), 0);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"b", "c"}));

  // A build that cannot be read is 0: every row runs, and the hard row stops the walk.
  Build("abc");
  EXPECT_EQ(Run(table, 1, &log), 57);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"a", "b", "c", "fail57"}));
  fs::remove(version_);
  EXPECT_EQ(Run(table, 1, &log), 57);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"a", "b", "c", "fail57"}));
  EXPECT_TRUE(Has(log, "Failed to get buildnum from " + version_)) << log;
  Build("123456789012345678");  // longer than its 16-byte field: unreadable
  EXPECT_EQ(Run(table, 1, &log), 57);
  EXPECT_TRUE(Has(log, "Failed to get buildnum from ")) << log;
  Trace();

  // The comparison is unsigned and inclusive.
  const UPDT_HOOK top{0xFFFFFFFFU, ActionA, 0};
  EXPECT_EQ(UPDTRunHook(&top, 0xFFFFFFFFU), 0);
  EXPECT_EQ(Trace(), std::vector<std::string>{"a"});
  EXPECT_EQ(UPDTRunHook(nullptr, 0), -1);
}

TEST_F(HooksTest, HardPreHookFailureStopsSoftAndPostFailuresDoNot) {
  Build("7000");
  std::string log;
  const UPDT_HOOK pre[] = {
      {0, Fails3, 0},
      {0, Fails57, UPDT_HOOK_HARD},
      {0, ActionA, UPDT_HOOK_HARD},
      {0, nullptr, 0},
  };
  EXPECT_EQ(Run(pre, 1, &log), 57);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"fail3", "fail57"}));
  EXPECT_TRUE(Has(log, "upgrade flow is interruptted by hard type pre-hook, err=57")) << log;
  EXPECT_TRUE(Has(log, "failed to execute action: 0")) << log;

  // The same table as post-hooks: the type does not matter, every failure is logged and passed over.
  EXPECT_EQ(Run(pre, 0, &log), 0);
  EXPECT_EQ(Trace(), (std::vector<std::string>{"fail3", "fail57", "a"}));
  EXPECT_TRUE(Has(log, "post-hook of version 0 failed, err=3")) << log;
  EXPECT_TRUE(Has(log, "post-hook of version 0 failed, err=57")) << log;
  const UPDT_HOOK post[] = {{8000, Fails3, 0}, {0, nullptr, 0}};
  EXPECT_EQ(Run(post, 5, &log), 0);
  EXPECT_TRUE(Has(log, "post-hook of version 8000 failed, err=3")) << log;
  EXPECT_TRUE(Has(log, "failed to execute action: 8000")) << log;
}

TEST_F(HooksTest, ActionsRunInAnIsolatedChild) {
  const UPDT_HOOK wide{0, Returns300, 0};
  EXPECT_EQ(UPDTRunHookAction(&wide), 44);  // only the exit status's 8 bits arrive
  const UPDT_HOOK quiet{0, StdoutIsNull, 0};
  EXPECT_EQ(UPDTRunHookAction(&quiet), 0);
  const UPDT_HOOK killed{0, Killed, 0};
  EXPECT_EQ(UPDTRunHookAction(&killed), 128 + SIGKILL);

  // A crashing hard pre-hook stops the update instead of passing as a success.
  Build("7000");
  const UPDT_HOOK pre[] = {{0, Crashes, UPDT_HOOK_HARD}, {0, ActionA, 0}, {0, nullptr, 0}};
  std::string log;
  EXPECT_EQ(Run(pre, 1, &log), 128 + SIGABRT);
  EXPECT_EQ(Trace(), std::vector<std::string>{"crash"});
}

TEST_F(HooksTest, CompiledInHooksPassOutsideACluster) {
  // The pre-hook is the cluster gate's: on a unit that is in no cluster (this machine) it lets the
  // update go on; there are no post-hooks.
  Build("7000");
  std::string log;
  EXPECT_EQ(Run(g_updtPreHooks, 1, &log), 0) << log;
  EXPECT_EQ(Run(g_updtPostHooks, 0, &log), 0) << log;
  EXPECT_FALSE(Has(log, "failed")) << log;
}

}  // namespace
