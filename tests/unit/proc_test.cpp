/*
 * Runs real programs through the process helpers and checks what comes back: exit statuses,
 * captured output, error codes, and the state a child starts in. Most programs are small shell
 * scripts that report on themselves through a file, a pipe or their exit status, since a failed
 * expectation inside a child would not reach the test program. Tests that change signals, the
 * environment or errno work on state shared by the whole process, so they put signal dispositions
 * and variables back before they end. Several tests finish by checking that no child and no
 * descriptor is left over, which only works if earlier tests cleaned up as well.
 */
#include "wlib/proc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"
#include "wlib/error.h"

namespace {

namespace fs = std::filesystem;
// Ends the variable argument lists. A typed pointer is needed there: a bare 0 would be passed as
// an int, which need not have the size of the pointer the callee reads.
constexpr const char* kEnd = nullptr;

using test_support::ReadFile;

// The count includes the descriptor the directory iterator itself holds while it reads. It is
// there in each call, so two counts can be compared, but one alone is too high.
long CountOpenFds() { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); }

// True when this process has no child left to wait for (nothing running, no zombie).
bool NoChildLeft() {
  // With WNOHANG, waitpid returns 0 while a child is still running and a pid when it finds a
  // zombie; only -1 with ECHILD means there is none. A zombie found this way is reaped by the
  // check.
  errno = 0;
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Returns the exit status, -1 for a child ended by a signal and -2 when the wait itself failed, so
// neither can pass for an expected status.
int AwaitExit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Compares device numbers instead of names, so it does not matter how the descriptor was opened.
// The S_ISCHR test is needed because a regular file's st_rdev says nothing about a device.
bool IsDevNull(int fd) {
  struct stat a {};
  struct stat b {};
  return fstat(fd, &a) == 0 && stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

bool StdioIsNull() { return IsDevNull(0) && IsDevNull(1) && IsDevNull(2); }

// Reports which of the child's standard descriptors are /dev/null, on stdout as "out" and on stderr as "err".
constexpr const char* kReportNull =
    "r=; for n in 0 1 2; do [ /proc/self/fd/$n -ef /dev/null ] && r=$r$n; done; echo out $r; echo err $r >&2";

// Restores SIGCHLD's disposition when a test is done with it.
class SigchldSaver {
 public:
  // The saving and restoring are tied to scope because a failed ASSERT returns from the middle of
  // a test, and an ignored SIGCHLD left behind would change how waitpid behaves in later tests.
  SigchldSaver() { sigaction(SIGCHLD, nullptr, &saved_); }
  ~SigchldSaver() { sigaction(SIGCHLD, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

// ---- WLIBCProcExecl and its argument-vector forms ----

TEST(ProcExecl, ReturnsTheExitStatus) {
  struct Case {
    const char* script;
    int flags;
    int status;
  };
  // 255 is both the largest exit status and what these calls return when the program cannot be
  // started, as the nonexistent path below shows, so a caller cannot tell the two apart by the
  // value.
  for (const Case& c : {Case{"exit 0", 0, 0}, Case{"exit 3", 0, 3}, Case{"exit 255", 0, 255},
                        Case{"exit 3", WLIB_FORK_COPY_FLAGS, 3}, Case{"exit 7", WLIB_FORK_CLOSE_FDS, 7}}) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(WLIBCProcExecl("/bin/sh", c.flags, "-c", c.script, kEnd), c.status);
  }
  EXPECT_EQ(WLIBCProcExecQuiet("/bin/sh", "-c", "exit 4", nullptr, nullptr), 4);
  EXPECT_EQ(WLIBCProcExecl("/bin/true", 0, kEnd), 0);
  EXPECT_EQ(WLIBCProcExecl("/nonexistent/program", 0, "arg", kEnd), 255);
  EXPECT_TRUE(NoChildLeft());
}

TEST(ProcExecl, AChildEndedByASignalIsAFailure) {
  // The stored error is cleared first, so the code read after the call can only come from that
  // call.
  WLIBCErrorSet(0, "", 0);
  EXPECT_EQ(WLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", kEnd), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_CHILD);
  // The vector forms take the arguments after the program's name, so the array starts with "-c"
  // and not with the name itself.
  const char* args[] = {"-c", "kill -TERM $$", nullptr};
  EXPECT_EQ(WLIBCProcExecv("/bin/sh", WLIB_FORK_QUIET_FLAGS, args), -1);
  EXPECT_TRUE(NoChildLeft());
}

TEST(ProcExecl, ChildrenStayWaitableWhateverTheSigchldDisposition) {
  SigchldSaver restore;
  struct Case {
    const char* name;
    void (*handler)(int);
    int flags;
  };
  // With SIGCHLD ignored, or with SA_NOCLDWAIT, the kernel discards a child's status at its exit
  // and waitpid fails with ECHILD. The helper must still deliver 3 and -1 in both settings, and
  // leave the caller's disposition as it was, which is checked at the end of each round.
  for (const Case& c : {Case{"ignored", SIG_IGN, 0}, Case{"no-child-wait", SIG_DFL, SA_NOCLDWAIT}}) {
    SCOPED_TRACE(c.name);
    struct sigaction act {};
    act.sa_handler = c.handler;
    act.sa_flags = c.flags;
    ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
    EXPECT_EQ(WLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", kEnd), 3);
    EXPECT_EQ(WLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", kEnd), -1);
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, c.handler);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.flags);
  }
}

TEST(ProcExecl, ArgumentsReachTheProgramUntouched) {
  test_support::TempDir dir("proc_test");
  std::string out = dir / "out";
  std::string marker = dir / "pwned";
  std::string hostile = "$(touch " + marker + ") `id` ; > x";
  // printf applies its format again for each further argument, so every argument comes out in
  // brackets and an empty one shows as []. Had a shell seen the text, the touch command in it
  // would have created the marker file.
  const char* args[] = {"[%s]", hostile.c_str(), "two words", "", nullptr};
  EXPECT_EQ(WLIBCProcExecvToFile("/usr/bin/printf", 0, args, out.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(out), "[" + hostile + "][two words][]");
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ProcFexecv, RunsTheOpenedFileWhateverItsNameLeadsToByNow) {
  test_support::TempDir dir("fexecv");
  test_support::WriteFile(dir / "tool", "#!/bin/sh\nexit 7\n");
  chmod((dir / "tool").c_str(), 0755);
  // The descriptor is taken before the rename puts another file under the same name. It still
  // refers to the first file, so the run must end with 7; 3 would mean the name was looked up
  // again.
  int fd = open((dir / "tool").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  test_support::WriteFile(dir / "swapped", "#!/bin/sh\nexit 3\n");
  chmod((dir / "swapped").c_str(), 0755);
  ASSERT_EQ(rename((dir / "swapped").c_str(), (dir / "tool").c_str()), 0);
  long before = CountOpenFds();
  EXPECT_EQ(WLIBCProcFexecv(fd, "./tool", 0, nullptr), 7);
  EXPECT_EQ(CountOpenFds(), before);
  // The flag has to be off in the child, since a script's interpreter opens the script through the
  // descriptor after exec. The caller's copy must keep it, or programs started later would inherit
  // the file.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);  // cleared in the child alone
  // A descriptor every other descriptor is closed for cannot be kept.
  EXPECT_EQ(WLIBCProcFexecv(fd, "./tool", WLIB_FORK_CLOSE_FDS, nullptr), -1);
  EXPECT_EQ(WLIBCProcFexecv(-1, "./tool", 0, nullptr), -1);
  close(fd);
}

// What a script run from its descriptor sees as $0, its arguments and its argument zero, by its first
// line: a POSIX shell keeps the script's name (and the line's option), another interpreter gets the
// descriptor's path.
TEST(ProcFexecv, AShellScriptKeepsItsNameAndArguments) {
  test_support::TempDir dir("fexecv_name");
  const std::string out = dir / "out";
  // The script writes $0 and its arguments, each followed by a bar, then the first entry of its
  // own command line. After that comes "false": under "sh -e" it ends the script with status 1
  // before "late" is written, which shows that the option on the first line took effect.
  const std::string body = "printf '%s|' \"$0\" \"$@\" >" + out + "\ntr '\\0' '\\n' </proc/$$/cmdline | head -n 1 >>" +
                           out + "\nfalse\necho late >>" + out + "\n";
  struct Case {
    // zero is the expected $0 and argument_zero the first entry of the command line. They differ
    // where the kernel started the interpreter: for bash the script sees ./tool, but the command
    // line starts with /bin/bash.
    const char* first_line;
    const char* zero;  // "" for the descriptor's path
    const char* argument_zero;
    int status;
  };
  const Case cases[] = {
      {"#!/bin/sh", "./tool", "./tool", 0},    {"#!/bin/sh -e", "./tool", "./tool", 1},
      {"#! /bin/sh -", "./tool", "./tool", 0}, {"#!/bin/bash", "./tool", "/bin/bash", 0},
      {"#!/usr/bin/env sh", "", "sh", 0},
  };
  const char* args[] = {"a b", "c", nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_line);
    test_support::WriteFile(dir / "tool", std::string(c.first_line) + "\n" + body);
    chmod((dir / "tool").c_str(), 0755);
    int fd = open((dir / "tool").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string zero = *c.zero ? c.zero : "/dev/fd/" + std::to_string(fd);
    EXPECT_EQ(WLIBCProcFexecv(fd, "./tool", 0, args), c.status);
    // For the first row the file must hold "./tool|a b|c|./tool" and then "late". The blank inside
    // "a b" shows that the arguments were not split on the way.
    EXPECT_EQ(ReadFile(out), zero + "|a b|c|" + c.argument_zero + "\n" + (c.status == 0 ? "late\n" : ""));
    close(fd);
  }
  // A script without execute permission is no more run through its shell than fexecve runs it.
  chmod((dir / "tool").c_str(), 0644);
  // The file is opened again after chmod, and reading it is still allowed. What is missing is the
  // permission to execute, so the run must fail as a failed exec does, with 255.
  int fd = open((dir / "tool").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WLIBCProcFexecv(fd, "./tool", 0, args), 255);
  close(fd);
}

TEST(ProcExecToFile, WritesAppendsAndCreatesOwnerOnly) {
  test_support::TempDir dir("proc_test");
  std::string out = dir / "log";
  const char* hello[] = {"hello", nullptr};
  const char* world[] = {"world", nullptr};
  // The first call creates the file and the second appends to it. Without the append option the
  // file is emptied first, which the call further down checks.
  ASSERT_EQ(WLIBCProcExecvToFile("/bin/echo", WLIB_FORK_COPY_FLAGS, hello, out.c_str(), 0), 0);
  ASSERT_EQ(WLIBCProcExecvToFile("/bin/echo", 0, world, out.c_str(), WLIB_EXEC_OUT_APPEND), 0);
  EXPECT_EQ(ReadFile(out), "hello\nworld\n");
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(WLIBCProcExecvToFile("/bin/echo", 0, world, out.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(out), "world\n");  // truncated

  // The output file is the one stream the child keeps; the others are /dev/null, never the caller's.
  const char* report[] = {"-c", kReportNull, nullptr};
  // The digits name the descriptors that are /dev/null: "out 02" means standard output alone leads
  // to the file, and the "err" line is lost. With the option for standard error only 0 is left,
  // and both lines arrive.
  ASSERT_EQ(WLIBCProcExecvToFile("/bin/sh", 0, report, out.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(out), "out 02\n");
  ASSERT_EQ(WLIBCProcExecvToFile("/bin/sh", 0, report, out.c_str(), WLIB_EXEC_OUT_STDERR), 0);
  EXPECT_EQ(ReadFile(out), "out 0\nerr 0\n");

  // Exclusive creation refuses an existing file; the child never runs.
  EXPECT_EQ(WLIBCProcExecvToFile("/bin/echo", 0, hello, out.c_str(), WLIB_EXEC_OUT_EXCL), 255);
  EXPECT_EQ(ReadFile(out), "out 0\nerr 0\n");
  EXPECT_EQ(WLIBCProcExecvToFile("/bin/echo", 0, hello, (dir / "new").c_str(), WLIB_EXEC_OUT_EXCL), 0);
  EXPECT_EQ(ReadFile(dir / "new"), "hello\n");
  EXPECT_TRUE(NoChildLeft());
}

TEST(ProcExecToFile, NeverWritesThroughASymbolicLink) {
  test_support::TempDir dir("proc_test");
  std::string victim = dir / "victim";
  std::string link = dir / "link";
  { std::ofstream(victim) << "precious\n"; }
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  const char* hello[] = {"hello", nullptr};
  // Creating or truncating and appending are both tried, because each could reach the victim
  // through the link.
  for (int options : {0, WLIB_EXEC_OUT_APPEND}) {
    EXPECT_EQ(WLIBCProcExecvToFile("/bin/echo", 0, hello, link.c_str(), options), 255);
  }
  EXPECT_EQ(ReadFile(victim), "precious\n");
  WLIBCErrorSet(0, "", 0);
  // A missing output path is refused as a bad parameter with -1, unlike the 255 of an output file
  // that could not be opened.
  EXPECT_EQ(WLIBCProcExecvToFile("/bin/echo", 0, hello, nullptr, 0), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  EXPECT_EQ(WLIBCProcExecv(nullptr, 0, hello), -1);
}

TEST(ProcExecl, CleanEnvironmentKeepsOnlyPath) {
  test_support::TempDir dir("proc_test");
  std::string out = dir / "env";
  const char* saved_path = getenv("PATH");
  // The value is copied because setenv may change or free the memory that getenv's pointer refers
  // to, and it is needed again at the end.
  std::string path_value = saved_path ? saved_path : "";
  setenv("PROC_TEST_SECRET", "x", 1);
  ASSERT_EQ(WLIBCProcExecvToFile("/usr/bin/env", WLIB_FORK_CLEAN_ENV, nullptr, out.c_str(), 0), 0);
  // This run shows that PATH is passed on with the caller's current value and that the secret set
  // above is not. The run after it, with PATH unset, must give an empty environment and not one
  // with a default PATH.
  setenv("PATH", "/only/this", 1);
  ASSERT_EQ(WLIBCProcExecvToFile("/usr/bin/env", WLIB_FORK_CLEAN_ENV, nullptr, out.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(out), "PATH=/only/this\n");
  unsetenv("PATH");
  ASSERT_EQ(WLIBCProcExecvToFile("/usr/bin/env", WLIB_FORK_CLEAN_ENV, nullptr, out.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(out), "");
  if (saved_path) setenv("PATH", path_value.c_str(), 1);
  unsetenv("PROC_TEST_SECRET");
}

// A started program shares the caller's memory until its exec: what it starts with must still be what
// the flags ask, with the caller's signal mask and ignored signals (not the all-blocked mask of the
// start), its standard streams on /dev/null and its own process group.
TEST(ProcExecl, TheProgramStartsAsTheFlagsAskWithTheCallersSignalState) {
  test_support::TempDir dir("proc_test");
  std::string out = dir / "state";
  // Opened without O_CLOEXEC on purpose, so only a flag that closes descriptors can keep it from
  // the program. It must be 3 or higher, since the standard streams are replaced in any case.
  int inheritable = open("/dev/zero", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  // The sed command cuts /proc/<pid>/stat after the program's name, which may contain blanks
  // itself. What remains is the state, the parent, the process group and the session, so $3 and $4
  // are compared with the shell's own pid.
  std::string script =
      "set -- $(sed 's/.*) //' /proc/$$/stat); [ $3 = $$ ] && echo own-group; "
      "[ $4 = $$ ] && echo own-session; readlink /proc/$$/fd/0 /proc/$$/fd/2; [ -e /proc/$$/fd/" +
      std::to_string(inheritable) + " ] && echo inherited; pwd";
  const char* argv[] = {"-c", script.c_str(), nullptr};
  // The shell clears its signal mask as it starts; grep shows the mask it was started with.
  std::string signals = dir / "signals";
  const char* grep_argv[] = {"-E", "^Sig(Blk|Ign)", "/proc/self/status", nullptr};
  sigset_t usr2;
  sigset_t saved;
  sigemptyset(&usr2);
  // In the masks that grep prints, signal n is bit n - 1. SIGUSR2 is 12 on common Linux platforms,
  // which gives 0x800 for the blocked set; the ignored SIGUSR1 is 10, which gives 0x200.
  sigaddset(&usr2, SIGUSR2);
  sigprocmask(SIG_BLOCK, &usr2, &saved);
  struct sigaction ignore {};
  struct sigaction old_usr1 {};
  struct sigaction handle {};
  struct sigaction old_term {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ignore, &old_usr1);
  // A signal with a handler goes back to its default action at exec. SIGTERM must therefore not
  // appear among the ignored signals, and the exact value expected for SigIgn would show it.
  handle.sa_handler = [](int) {};
  sigaction(SIGTERM, &handle, &old_term);
  struct Case {
    int flags;
    std::vector<std::string> expected;
    std::vector<std::string> unexpected;
  };
  // Every program gets a process group of its own; with SETSID a session too.
  const Case cases[] = {
      {0,
       {"SigBlk:\t0000000000000800", "SigIgn:\t0000000000000200", "own-group", "/dev/null\n/dev/null", "inherited"},
       {"own-session"}},
      {WLIB_FORK_CLOSE_FDS | WLIB_FORK_CHDIR_ROOT, {"own-group", "\n/\n"}, {"inherited", "own-session"}},
      {WLIB_FORK_COPY_FLAGS, {"SigBlk:\t0000000000000800", "own-group", "own-session"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(WLIBCProcExecvToFile("/bin/sh", c.flags, argv, out.c_str(), 0), 0);
    ASSERT_EQ(WLIBCProcExecvToFile("/bin/grep", c.flags, grep_argv, signals.c_str(), 0), 0);
    // One text holds the reports of both programs, which were started with the same flags. The
    // pattern with a slash between two line breaks finds the output of pwd when the working
    // directory is the root.
    std::string state = ReadFile(signals) + ReadFile(out);
    for (const std::string& e : c.expected) EXPECT_NE(state.find(e), std::string::npos) << e << "\n" << state;
    for (const std::string& u : c.unexpected) EXPECT_EQ(state.find(u), std::string::npos) << u << "\n" << state;
  }
  // Put back in the test program itself, which carried these settings throughout; later tests
  // start children that would inherit them.
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  close(inheritable);
}

// ---- WLIBCProcFork ----

TEST(ProcFork, SetsTheChildUpAsTheFlagsAsk) {
  int inheritable = open("/dev/zero", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  struct Case {
    int flags;
    // The check runs in the child and its result travels back as the exit status, 0 for good.
    // Lambdas without captures convert to this plain function type, so the descriptor has to be
    // passed as an argument.
    int (*check)(int fd);
  };
  // Whatever the flags, the child never gets the caller's standard streams.
  const Case cases[] = {
      {WLIB_FORK_NULL_STDIO, [](int) { return StdioIsNull() ? 0 : 1; }},
      {WLIB_FORK_CLOSE_FDS, [](int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF && StdioIsNull() ? 0 : 1; }},
      {0, [](int fd) { return fcntl(fd, F_GETFD) >= 0 && StdioIsNull() ? 0 : 1; }},
      {WLIB_FORK_OUTLIVE_RUN, [](int) { return StdioIsNull() ? 0 : 1; }},
      {WLIB_FORK_CHDIR_ROOT, [](int) { return fs::current_path() == "/" ? 0 : 1; }},
      {WLIB_FORK_SETSID, [](int) { return getsid(0) == getpid() ? 0 : 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    pid_t pid = WLIBCProcFork(c.flags);
    if (pid == 0) _exit(c.check(inheritable));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(AwaitExit(pid), 0);
  }
  close(inheritable);
}

TEST(ProcFork, ResetPriorityBringsTheNiceValueBackToZero) {
  if (geteuid() != 0) GTEST_SKIP() << "lowering the nice value needs root";
  // The nice value is raised in a process made for this purpose, so the test program keeps its
  // own. That process starts the child under test and hands the child's verdict on as its own exit
  // status.
  pid_t outer = fork();
  if (outer == 0) {
    setpriority(PRIO_PROCESS, 0, 10);
    pid_t pid = WLIBCProcFork(WLIB_FORK_RESET_PRIORITY);
    if (pid == 0) {
      // getpriority may return -1 as a real priority, so an error can be recognised only by an
      // errno that was cleared beforehand.
      errno = 0;
      _exit(getpriority(PRIO_PROCESS, 0) == 0 && errno == 0 ? 0 : 1);
    }
    _exit(AwaitExit(pid));
  }
  EXPECT_EQ(AwaitExit(outer), 0);
}

TEST(ProcFork, DaemonForkReturnsOneAndTheGrandchildRunsDetached) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t me = getpid();
  // The caller gets 1 and not a pid, because the process that goes on running is not its child and
  // cannot be waited for. That is why the grandchild reports through a pipe.
  pid_t rc = WLIBCProcFork(WLIB_FORK_DAEMON | WLIB_FORK_SETSID);
  if (rc == 0) {
    // The grandchild: not our child, in a session of its own.
    char verdict = (getppid() != me && getsid(0) == getpid()) ? 'y' : 'n';
    if (write(report[1], &verdict, 1) != 1) _exit(1);
    _exit(0);
  }
  // Closed before the read, so that a grandchild that ends without writing gives an end of file
  // and a failed check instead of a test that hangs.
  close(report[1]);
  EXPECT_EQ(rc, 1);
  char verdict = 0;
  EXPECT_EQ(read(report[0], &verdict, 1), 1);
  EXPECT_EQ(verdict, 'y');
  close(report[0]);
  // The process between this one and the grandchild must have been waited for inside
  // WLIBCProcFork, or it would show up here as a zombie.
  EXPECT_TRUE(NoChildLeft());
  // The run-and-wait form starts a daemon and does not wait for it.
  EXPECT_EQ(WLIBCProcExecl("/bin/true", WLIB_FORK_DAEMON | WLIB_FORK_NULL_STDIO, kEnd), 0);
  EXPECT_TRUE(NoChildLeft());
}

TEST(ProcWaitWatched, TheWatchSeesEachPeriodUntilTheChildEnds) {
  int gate[2];
  ASSERT_EQ(pipe(gate), 0);
  // The watch gets this through its context pointer: it notes each count it is called with and
  // holds the pipe end that releases the child.
  struct Seen {
    std::vector<int> periods;
    int gate;
  } seen{{}, gate[1]};
  // The child waits on the gate (a minute at most, should the watch never come); the third period
  // lets it go.
  auto watch = [](int periods, void* context) {
    auto* s = static_cast<Seen*>(context);
    s->periods.push_back(periods);
    // Releasing the child from the third call makes the test independent of timing: however slow
    // the machine is, the child cannot end before the watch has been called three times.
    if (s->periods.size() == 3 && write(s->gate, "g", 1) != 1) abort();
  };
  pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    char c;
    _exit(read(gate[0], &c, 1) == 1 ? 7 : 1);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  EXPECT_EQ(WLIBCProcWaitWatched(pid, &status, 20, watch, &seen), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  ASSERT_GE(seen.periods.size(), 3U);
  EXPECT_GE(seen.periods[0], 1);
  // Looks for a neighbouring pair in which the first count is not smaller than the second. Finding
  // none means strictly rising counts: 1, 3, 4 passes, since a late wake-up may skip a number, but
  // 2, 2 does not.
  EXPECT_TRUE(std::adjacent_find(seen.periods.begin(), seen.periods.end(), std::greater_equal<int>()) ==
              seen.periods.end());
  close(gate[0]);
  close(gate[1]);

  // No period: a plain wait, no watch.
  seen.periods.clear();
  pid = fork();
  if (pid == 0) _exit(3);
  EXPECT_EQ(WLIBCProcWaitWatched(pid, &status, 0, watch, &seen), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_TRUE(seen.periods.empty());
  // Not a child of ours.
  errno = 0;
  // Process 1 exists but is not a child of this one, so the wait must fail with ECHILD instead of
  // watching forever.
  EXPECT_EQ(WLIBCProcWaitWatched(1, &status, 20, watch, &seen), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(NoChildLeft());
}

TEST(ProcFork, ForkCloseIOPutsStdioOnDevNull) {
  pid_t pid = WLIBCProcForkCloseIO();
  if (pid == 0) _exit(StdioIsNull() ? 0 : 1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(AwaitExit(pid), 0);
}

// ---- WLIBCProcPopen / WLIBCProcPclose ----

std::string ReadAll(FILE* stream) {
  // Reads until WLIBCProcFgets returns null. A line longer than the buffer comes in pieces that
  // are joined here, so the text is complete either way.
  std::string text;
  char line[256];
  while (WLIBCProcFgets(line, sizeof line, stream)) text += line;
  return text;
}

TEST(ProcPopen, ReadModesChooseWhichStreamsReachThePipe) {
  // "r" carries standard output, a B adds standard error, and an E carries standard error alone; a
  // lower-case e leaves the streams as they are. In "err 01" the digits say that input and output
  // are /dev/null, so just the "err" line can arrive.
  struct Case {
    const char* mode;
    const char* text;
  };
  for (const Case& c : {Case{"r", "out 02\n"}, Case{"rB", "out 0\nerr 0\n"}, Case{"rE", "err 01\n"},
                        Case{"re", "out 02\n"}, Case{"reB", "out 0\nerr 0\n"}}) {
    SCOPED_TRACE(c.mode);
    FILE* stream = WLIBCProcPopen("/bin/sh", c.mode, "-c", kReportNull, kEnd);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadAll(stream), c.text);
    EXPECT_EQ(WLIBCProcPclose(stream), 0);
  }
}

TEST(ProcPopen, TheCallersEndIsCloseOnExecOnlyWithE) {
  for (const char* mode : {"r", "re", "w", "we"}) {
    SCOPED_TRACE(mode);
    // cat suits both directions: opened for reading it finds /dev/null as its input and ends at
    // once, and opened for writing it ends when the close of the stream gives it an end of file.
    FILE* stream = WLIBCProcPopen("/bin/cat", mode, kEnd);
    ASSERT_NE(stream, nullptr);
    int fd_flags = fcntl(fileno(stream), F_GETFD);
    EXPECT_EQ((fd_flags & FD_CLOEXEC) != 0, std::string(mode).find('e') != std::string::npos);
    EXPECT_EQ(WLIBCProcPclose(stream), 0);
  }
}

TEST(ProcPopen, WriteModeFeedsStdinAndSendsOutputToDevNull) {
  test_support::TempDir dir("proc_test");
  std::string out = dir / "got";
  // r is worked out before the report's own lines are printed, so discarding those does no harm.
  // The expected "12" means output and error are /dev/null while standard input, the pipe, is not.
  std::string script = std::string(kReportNull) + " 2>/dev/null >/dev/null; read line; echo \"$line $r\" > " + out;
  FILE* stream = WLIBCProcPopen("/bin/sh", "w", "-c", script.c_str(), kEnd);
  ASSERT_NE(stream, nullptr);
  ASSERT_GT(fputs("hello\n", stream), 0);
  EXPECT_EQ(WLIBCProcPclose(stream), 0);
  EXPECT_EQ(ReadFile(out), "hello 12\n");
}

TEST(ProcPopen, ExitStatusesComeBackRaw) {
  struct Case {
    const char* path;
    const char* arg;
    int status;
  };
  // The value is the one waitpid delivers, with the exit status in the second byte: exit 1 gives 1
  // * 256 = 256. A program that cannot be started counts as 127 here, not as the 255 of the
  // run-and-wait calls.
  for (const Case& c :
       {Case{"/bin/sh", "exit 1", 256}, Case{"/bin/sh", "exit 0", 0}, Case{"/nonexistent/tool", "x", 127 << 8}}) {
    SCOPED_TRACE(c.arg);
    FILE* stream = WLIBCProcPopen(c.path, "r", "-c", c.arg, kEnd);
    ASSERT_NE(stream, nullptr);
    ReadAll(stream);
    EXPECT_EQ(WLIBCProcPclose(stream), c.status);
  }
  FILE* stream = WLIBCProcPopen("/bin/sh", "r", "-c", "kill -KILL $$", kEnd);
  ASSERT_NE(stream, nullptr);
  // The raw form keeps what those calls reduce to -1: which signal ended the child.
  int status = WLIBCProcPclose(stream);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ProcPopen, BadModesAndArgumentsAreRefused) {
  // A mode needs exactly one direction, so both together are refused, and so are unknown letters
  // and modifiers that stand alone.
  for (const char* mode : {"", "rw", "wr", "x", "rx", "B", "e"}) {
    SCOPED_TRACE(mode);
    WLIBCErrorSet(0, "", 0);
    EXPECT_EQ(WLIBCProcPopen("/bin/true", mode, kEnd), nullptr);
    EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  }
  EXPECT_EQ(WLIBCProcPopen(nullptr, "r", kEnd), nullptr);
  EXPECT_EQ(WLIBCProcPopen("/bin/true", nullptr, kEnd), nullptr);
  EXPECT_TRUE(NoChildLeft());
}

TEST(ProcPclose, RefusesStreamsItDidNotOpen) {
  // A stream from fopen has no child behind it. The refusal must leave it open, which the
  // successful fclose further down confirms: the caller still owns it.
  FILE* foreign = fopen("/dev/null", "r");
  ASSERT_NE(foreign, nullptr);
  WLIBCErrorSet(0, "", 0);
  EXPECT_EQ(WLIBCProcPclose(foreign), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_NOT_OUR_STREAM);
  EXPECT_EQ(fclose(foreign), 0);  // still open
  EXPECT_EQ(WLIBCProcPclose(nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
}

TEST(ProcPopen, AChildDoesNotInheritOtherPipes) {
  // cat only ends once every copy of its pipe's write end is closed.
  FILE* feeder = WLIBCProcPopen("/bin/cat", "w", kEnd);
  ASSERT_NE(feeder, nullptr);
  // ls runs while the feeder is open and lists its own descriptors. A pipe appears there as
  // "pipe:[inode]", so the feeder's inode number, taken from the caller's end, must not occur in
  // the listing.
  FILE* listing = WLIBCProcPopen("/bin/ls", "r", "-l", "/proc/self/fd", kEnd);
  ASSERT_NE(listing, nullptr);
  std::string text = ReadAll(listing);
  EXPECT_EQ(WLIBCProcPclose(listing), 0);
  struct stat st {};
  ASSERT_EQ(fstat(fileno(feeder), &st), 0);
  EXPECT_EQ(text.find("pipe:[" + std::to_string(st.st_ino) + "]"), std::string::npos) << text;
  EXPECT_EQ(WLIBCProcPclose(feeder), 0);
}

// ---- WLIBCProcFgets / WLIBCProcWrite ----

volatile sig_atomic_t g_alarms = 0;
// Read by the signal handler, hence the type. 0 stands for no limit.
volatile sig_atomic_t g_alarm_limit = 0;

// SIGALRM without SA_RESTART, so blocking calls fail with EINTR. With a limit, the periodic timer
// stops after that many alarms, and one more comes only after two seconds: a call that gives up
// after `limit` interruptions sees exactly that many, however the scheduler runs the test.
class InterruptingTimer {
 public:
  InterruptingTimer(long first_ms, long every_ms, int limit = 0) {
    // The counters are set before the timer is armed, since the first alarm may come at any moment
    // after that.
    g_alarms = 0;
    g_alarm_limit = limit;
    struct sigaction act {};
    act.sa_handler = [](int) {
      g_alarms = g_alarms + 1;
      if (g_alarm_limit != 0 && g_alarms == g_alarm_limit) {
        struct itimerval later {};
        // The interval of this setting is zero, so it replaces the periodic timer with a single
        // late alarm. That alarm keeps a call that wrongly continues from blocking forever, and
        // the count of 4 then gives it away.
        later.it_value.tv_sec = 2;
        setitimer(ITIMER_REAL, &later, nullptr);
      }
    };
    sigaction(SIGALRM, &act, &saved_);
    struct itimerval t {};
    // The value goes into the microseconds field, which must stay below one million, so first_ms
    // and every_ms have to be under 1000. An every_ms of 0 gives a single alarm.
    t.it_value.tv_usec = first_ms * 1000;
    t.it_interval.tv_usec = every_ms * 1000;
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~InterruptingTimer() {
    struct itimerval off {};
    // The timer is stopped before the old handler returns: the default action of SIGALRM would end
    // the test program if an alarm came in between.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &saved_, nullptr);
  }

 private:
  struct sigaction saved_ {};
};

TEST(ProcFgets, GivesUpAfterThreeInterruptionsAndKeepsErrno) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  FILE* in = fdopen(ends[0], "r");
  ASSERT_NE(in, nullptr);
  char buf[32];
  {
    // Nothing is written and the write end stays open, so the read can be ended only by the
    // alarms. The odd errno value set next shows whether the call leaves the caller's errno alone.
    InterruptingTimer timer(20, 20, 3);
    errno = 1234;
    EXPECT_EQ(WLIBCProcFgets(buf, sizeof buf, in), nullptr);
    EXPECT_EQ(errno, 1234);
  }
  EXPECT_EQ(g_alarms, 3);
  fclose(in);  // NOLINT(cert-err33-c): read only
  close(ends[1]);
}

TEST(ProcFgets, AnInterruptedReadIsRetried) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  pid_t writer = fork();
  if (writer == 0) {
    // The data comes after 300 ms and the single alarm after 50 ms, so the read is interrupted
    // while it waits and has to be resumed to get the line.
    usleep(300 * 1000);
    _exit(write(ends[1], "line\nrest", 9) == 9 ? 0 : 1);
  }
  close(ends[1]);
  FILE* in = fdopen(ends[0], "r");
  ASSERT_NE(in, nullptr);
  char buf[32];
  {
    InterruptingTimer timer(50, 0);
    errno = 42;
    EXPECT_EQ(WLIBCProcFgets(buf, sizeof buf, in), buf);
    EXPECT_EQ(errno, 42);
  }
  EXPECT_EQ(g_alarms, 1);
  EXPECT_STREQ(buf, "line\n");
  // A size of 3 leaves room for two characters and the terminator, so "rest" arrives as "re" and
  // "st". The second piece ends at the end of input, without a line break.
  EXPECT_EQ(WLIBCProcFgets(buf, 3, in), buf);
  EXPECT_STREQ(buf, "re");
  EXPECT_EQ(WLIBCProcFgets(buf, sizeof buf, in), buf);
  EXPECT_STREQ(buf, "st");
  EXPECT_EQ(WLIBCProcFgets(buf, sizeof buf, in), nullptr);  // end of input
  fclose(in);                                               // NOLINT(cert-err33-c): read only
  EXPECT_EQ(AwaitExit(writer), 0);
}

TEST(ProcWrite, RetriesInterruptionsAndReturnsWhatOneWriteDid) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  EXPECT_EQ(WLIBCProcWrite(ends[1], "abc", 3), 3);
  // Fill the pipe so that the next write blocks.
  fcntl(ends[1], F_SETFL, O_NONBLOCK);
  char block[4096] = {};
  // Whole blocks go first, then single bytes for room too small for a block. Only a pipe without a
  // free byte makes the one-byte write below block; the pipe is switched back to blocking before
  // that.
  while (write(ends[1], block, sizeof block) > 0) {
  }
  while (write(ends[1], block, 1) > 0) {
  }
  fcntl(ends[1], F_SETFL, 0);
  {
    InterruptingTimer timer(20, 20, 3);
    errno = 99;
    // Nobody reads from the pipe, so the write can only be interrupted. After the third time it
    // must give up with -1 instead of waiting on.
    EXPECT_EQ(WLIBCProcWrite(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, 99);
  }
  EXPECT_EQ(g_alarms, 3);
  close(ends[0]);
  close(ends[1]);
}

TEST(ProcFgetsWrite, BadArgumentsGiveTheParameterCodeAndKeepErrno) {
  char buf[8];
  FILE* devnull = fopen("/dev/null", "r");
  ASSERT_NE(devnull, nullptr);
  // Each row has one bad argument and is otherwise valid, so each check is tested by itself. The
  // sizes 0 and -1 leave no room even for the terminator.
  struct {
    char* buf;
    int size;
    FILE* stream;
  } reads[] = {{nullptr, 8, devnull}, {buf, 8, nullptr}, {buf, 0, devnull}, {buf, -1, devnull}};
  for (const auto& r : reads) {
    WLIBCErrorSet(0, "", 0);
    errno = 5;
    EXPECT_EQ(WLIBCProcFgets(r.buf, r.size, r.stream), nullptr);
    EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
    EXPECT_EQ(errno, 5);
  }
  fclose(devnull);  // NOLINT(cert-err33-c): read only
  // A count of 0 is refused here, although write itself would accept it on a valid descriptor.
  struct {
    int fd;
    const void* buf;
    size_t count;
  } writes[] = {{1, nullptr, 1}, {1, "x", 0}, {-1, "x", 1}};
  for (const auto& w : writes) {
    WLIBCErrorSet(0, "", 0);
    errno = 6;
    EXPECT_EQ(WLIBCProcWrite(w.fd, w.buf, w.count), -1);
    EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
    EXPECT_EQ(errno, 6);
  }
}

// ---- Nothing leaks ----

TEST(Proc, ManyCallsLeakNoDescriptorAndLeaveNoChild) {
  // One round goes through successful runs, a program that does not exist, a refused mode, and two
  // streams open at the same time. A hundred rounds make a leak visible on whichever of these ways
  // it happens.
  test_support::TempDir dir("proc_test");
  std::string out = dir / "out";
  const char* args[] = {"-c", "echo hi", nullptr};
  // Taken after the directory is set up, so the count covers what the loop does and nothing before
  // it.
  long before = CountOpenFds();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(WLIBCProcExecl("/bin/true", WLIB_FORK_COPY_FLAGS, kEnd), 0);
    ASSERT_EQ(WLIBCProcExecl("/nonexistent", 0, kEnd), 255);
    ASSERT_EQ(WLIBCProcExecvToFile("/bin/sh", 0, args, out.c_str(), WLIB_EXEC_OUT_APPEND), 0);
    FILE* r = WLIBCProcPopen("/bin/sh", "rB", "-c", "echo a; echo b >&2", kEnd);
    ASSERT_NE(r, nullptr);
    FILE* w = WLIBCProcPopen("/bin/cat", "w", kEnd);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(ReadAll(r), "a\nb\n");
    ASSERT_EQ(WLIBCProcPclose(r), 0);
    ASSERT_EQ(WLIBCProcPclose(w), 0);
    ASSERT_EQ(WLIBCProcPopen("/bin/true", "rw", kEnd), nullptr);
    pid_t pid = WLIBCProcForkCloseIO();
    if (pid == 0) _exit(0);
    ASSERT_EQ(AwaitExit(pid), 0);
  }
  EXPECT_EQ(CountOpenFds(), before);
  EXPECT_TRUE(NoChildLeft());
}

}  // namespace
