/*
 * Starts real child processes and checks how their owner reports, times out, kills and reaps them.
 * Children come from Process::Exec, for programs, or Process::Call, for a function run in the
 * child. Two helpers ask the kernel instead of Process, so a wrong report cannot confirm itself.
 * NoChildLeft covers the whole test process: it holds only once the children started before it
 * have been reaped.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "test_support.h"
#include "wlib/owners.h"

namespace {

using wlib::Process;
using Result = Process::WaitResult;

// With WNOHANG, waitpid gives 0 while a child still runs and a pid when it reaps one; -1 with
// ECHILD means there is nothing left to reap.
bool NoChildLeft() {
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Signal 0 delivers nothing and only tests that the pid exists. An unreaped zombie still exists,
// so false also proves the reaping.
bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

int Sleeper(void* /*unused*/) {
  pause();
  return 0;
}

TEST(Process, ExecReportsWhyAProgramCouldNotRunAndKeepsTheCallersStatus) {
  struct Case {
    const char* path;
    int flags;
    int exec_error;
    int exit_status;
  };
  // The last argument of Exec is the status expected when the program cannot run. /bin/false gives
  // 1 with exec_error 0, so a program's own failure stays distinct from a failed exec.
  for (const Case& c : {Case{"/bin/true", 0, 0, 0}, Case{"/bin/false", WLIB_FORK_CLOSE_FDS, 0, 1},
                        Case{"/nonexistent/program", 0, ENOENT, 127},
                        Case{"/nonexistent/program", WLIB_FORK_CLOSE_FDS | WLIB_FORK_COPY_FLAGS, ENOENT, 127},
                        Case{"/etc", 0, EACCES, 127}}) {
    SCOPED_TRACE(c.path);
    const char* const argv[] = {c.path, nullptr};
    Process child = Process::Exec(c.path, argv, c.flags, nullptr, 127);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.exec_error(), c.exec_error);
    ASSERT_EQ(child.Wait(), Result::kEnded);
    ASSERT_TRUE(WIFEXITED(child.status()));
    EXPECT_EQ(WEXITSTATUS(child.status()), c.exit_status);
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST(Process, AnOutputFileThatCannotBeOpenedIsReportedLikeAFailedExec) {
  test_support::TempDir dir("process_test");
  const std::string blocker = dir.path() + "/not_a_dir";
  test_support::WriteFile(blocker, "x");
  // A path below a regular file gives ENOTDIR. /bin/true would exit with 0, so 255 shows that it
  // never ran.
  const std::string out_path = blocker + "/out";
  const wlib::ExecOutput out{out_path.c_str(), 0};
  const char* const argv[] = {"/bin/true", nullptr};
  Process child = Process::Exec("/bin/true", argv, 0, &out, 255);
  EXPECT_EQ(child.exec_error(), ENOTDIR);
  ASSERT_EQ(child.Wait(), Result::kEnded);
  EXPECT_EQ(WEXITSTATUS(child.status()), 255);
}

TEST(Process, TimedWaitSeesTheEndAtOnceAndOtherwiseReturnsAfterTheTimeout) {
  Process sleeper = Process::Call(0, Sleeper, nullptr);
  ASSERT_TRUE(sleeper.started());
  EXPECT_EQ(sleeper.WaitFor(20), Result::kRunning);
  EXPECT_FALSE(sleeper.ended());

  const char* const argv[] = {"/bin/sh", "-c", "exit 5", nullptr};
  Process quick = Process::Exec("/bin/sh", argv, 0, nullptr, 127);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(quick.WaitFor(10000), Result::kEnded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(WEXITSTATUS(quick.status()), 5);
  EXPECT_EQ(quick.WaitFor(10), Result::kEnded);  // asking again keeps the answer
}

TEST(Process, AChildStillRunningWhenItsOwnerGoesIsKilledAndReaped) {
  pid_t pid = -1;
  {
    Process sleeper = Process::Call(0, Sleeper, nullptr);
    pid = sleeper.pid();
    // Needed before Alive: kill treats 0 and negative pids as groups of processes.
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Alive(pid));
    Process moved = std::move(sleeper);  // ownership moves; the moved-from owner leaves it alone
    EXPECT_FALSE(sleeper.started());     // NOLINT(bugprone-use-after-move): checking the moved-from state
  }
  EXPECT_FALSE(Alive(pid));
  EXPECT_TRUE(NoChildLeft());
}

TEST(Process, AChildStartedToOutliveTheRunIsWaitedForNotKilled) {
  const char* const argv[] = {"/bin/sh", "-c", "sleep 0.2; exit 3", nullptr};
  const auto start = std::chrono::steady_clock::now();
  { Process flash = Process::Exec("/bin/sh", argv, WLIB_FORK_OUTLIVE_RUN, nullptr, 127); }
  // The closing brace above must block for the child's 0.2 s; killing it would return sooner. The
  // bound leaves 50 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_TRUE(NoChildLeft());
}

TEST(Process, KillEndsTheChildsWholeProcessGroup) {
  const char* const argv[] = {"/bin/sh", "-c", "sleep 100 & echo $! > \"$0\"; wait", nullptr};
  test_support::TempDir dir("process_test");
  const std::string pid_file = dir.path() + "/grandchild";
  // sh -c takes the next argument as $0, so the path needs no quoting inside the script.
  const char* const with_file[] = {argv[0], argv[1], argv[2], pid_file.c_str(), nullptr};
  Process shell = Process::Exec("/bin/sh", with_file, 0, nullptr, 127);
  std::string text;
  for (int i = 0; i < 500 && text.empty(); ++i) {
    usleep(10000);
    text = test_support::ReadFile(pid_file);
  }
  ASSERT_FALSE(text.empty());
  const pid_t grandchild = std::stoi(text);
  shell.Kill();
  EXPECT_TRUE(shell.ended());
  // The orphaned grandchild is reaped by another process, so its pid may linger briefly; poll for
  // up to 5 s.
  for (int i = 0; i < 500 && Alive(grandchild); ++i) usleep(10000);
  EXPECT_FALSE(Alive(grandchild));
}

}  // namespace
