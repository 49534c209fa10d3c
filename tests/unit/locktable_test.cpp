/*
 * Checks the per-thread table of lock files that WLIBCFileLockTableGet returns: its fixed
 * contents, that a second thread gets a table of its own, and that the locks held in it do not
 * pass to child processes. HeldLocks opens scratch files and stores them in the calling thread's
 * table as if they were held locks. The tests then fork, start programs or call
 * WLIBCFileLockCloseAll, and look in /proc/self/fd and the table for what is left. The table
 * outlives a single test, so TearDown has to empty it again.
 */
#include "wlib/locktable.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "wlib/proc.h"

namespace {

namespace fs = std::filesystem;

TEST(LockTable, HasTheLockFilesInOrderAndAnEndEntry) {
  WLIB_LOCK_ENTRY* table = WLIBCFileLockTableGet();
  ASSERT_NE(table, nullptr);
  // The rows stand in table order, which is not bit order: index 0 has bit 11 and so id 0x800,
  // index 1 has bit 4 and so id 0x10.
  const struct {
    unsigned bit;
    const char* name;
  } expected[] = {
      {11, "lock_pliminfo"},
      {4, "lock_pw"},
      {5, "lock_gr"},
      {7, "lock_rc"},
      {8, "lock_host"},
      {6, "lock_smb"},
      {9, "lock_exports"},
      {10, "lock_nw"},
      {12, "lock_apple"},
      {13, "lock_snmp"},
      {14, "lock_win"},
      {15, "lock_tapebkp"},
      {16, "lock_connect"},
      {17, "lock_usbidmap"},
      {18, "lock_duseruid"},
      {19, "lock_dusergid"},
      {20, "lock_fstab"},
      {21, "lock_hotswap"},
      {22, "lock_space"},
      {23, "lock_ttys1"},
      {24, "lock_srvmgr"},
      {25, "lock_plimmount"},
      {26, "lock_lunbkptask"},
      {27, "lock_lunbkp_env"},
      {28, "lock_pkg"},
      {29, "lock_ftp_currlog"},
      {30, "lock_sshd_refernce"},
      {31, "lock_sftp_currlog"},
  };
  // Adding a table entry without a row here stops the build, so the loop below cannot read past
  // expected.
  static_assert(sizeof expected / sizeof expected[0] == WLIB_LOCK_TABLE_ENTRIES);
  for (int i = 0; i < WLIB_LOCK_TABLE_ENTRIES; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].id, 1U << expected[i].bit);
    EXPECT_EQ(std::string(table[i].path), std::string("/run/plimsdk/lock/") + expected[i].name);
  }
  // The end entry sits at index WLIB_LOCK_TABLE_ENTRIES, so the array is one longer than that
  // constant.
  EXPECT_EQ(table[WLIB_LOCK_TABLE_ENTRIES].id, 0U);
  EXPECT_STREQ(table[WLIB_LOCK_TABLE_ENTRIES].path, "");
}

TEST(LockTable, OneTablePerThread) {
  WLIB_LOCK_ENTRY* mine = WLIBCFileLockTableGet();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(WLIBCFileLockTableGet(), mine);
  WLIB_LOCK_ENTRY* first = nullptr;
  WLIB_LOCK_ENTRY* again = nullptr;
  std::thread other([&] {
    first = WLIBCFileLockTableGet();
    again = WLIBCFileLockTableGet();
  });
  // first and again are written by the other thread and may be read here only after the join.
  other.join();
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, mine);
  EXPECT_EQ(first, again);
}

// Puts a few entries of this thread's table in the "held" state on files of a scratch directory.
class HeldLocks : public test_support::TempDirTest {
 protected:
  HeldLocks() : TempDirTest("locktable_test") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    table_ = WLIBCFileLockTableGet();
    ASSERT_NE(table_, nullptr);
    // The first entry, one between and the last of the 28, so a close loop that stops short at
    // either end is noticed.
    for (int i : {0, 5, 27}) {
      std::string path = dir_ + "/held" + std::to_string(i);
      FILE* f = fopen(path.c_str(), "w");  // inheritable on purpose
      ASSERT_NE(f, nullptr);
      // From here the table owns the stream; the WLIBCFileLockCloseAll in TearDown closes it.
      table_[i].stream = f;
      table_[i].count = 2;
      table_[i].count2 = 1;
    }
  }
  void TearDown() override { WLIBCFileLockCloseAll(); }

  // 0 when this process holds no file of the scratch directory and every count is 0.
  int HoldsNothing() const {
    // Descriptors whose link cannot be read are passed over. A path counts when it begins with
    // dir_.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      fs::path target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().rfind(dir_, 0) == 0) return 1;
    }
    for (int i = 0; i < WLIB_LOCK_TABLE_ENTRIES; ++i) {
      // Returns 2, not 1, so that a child's exit status tells a leftover table entry from an open
      // descriptor.
      if (table_[i].stream || table_[i].count || table_[i].count2) return 2;
    }
    return 0;
  }

  static int ChildStatus(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  WLIB_LOCK_ENTRY* table_ = nullptr;
};

TEST_F(HeldLocks, ChildrenOfEveryKindHoldNoLockFile) {
  // The parent must hold something first, or the zero results of the children would prove nothing.
  ASSERT_NE(HoldsNothing(), 0);
  // The fork handler works for any fork; the flags close them again explicitly.
  for (int flags : {0, WLIB_FORK_CLOSE_LOCKS, WLIB_FORK_CLOSE_FDS, WLIB_FORK_COPY_FLAGS}) {
    SCOPED_TRACE(flags);
    pid_t pid = WLIBCProcFork(flags);
    // _exit keeps the child from going on with the test run and from flushing stdio buffers copied
    // from the parent.
    if (pid == 0) _exit(HoldsNothing());
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ChildStatus(pid), 0);
  }
  pid_t pid = fork();
  if (pid == 0) _exit(HoldsNothing());
  EXPECT_EQ(ChildStatus(pid), 0);
  // The parent still holds them.
  EXPECT_NE(table_[5].stream, nullptr);
  EXPECT_EQ(table_[5].count, 2);
}

TEST_F(HeldLocks, AStartedProgramSeesNoLockFile) {
  // Started without a fork, a program runs no fork handler: the start closes them itself.
  std::string listed = dir_ + "/listed";
  const char* argv[] = {"-l", "/proc/self/fd", nullptr};
  ASSERT_EQ(WLIBCProcExecvToFile("/bin/ls", 0, argv, listed.c_str(), 0), 0);
  std::string own = test_support::ReadFile(listed);
  // The listing file is itself in dir_ and open as the program's standard output, so the search is
  // for the held files' names and not for dir_.
  EXPECT_EQ(own.find(dir_ + "/held"), std::string::npos) << own;
  FILE* listing = WLIBCProcPopen("/bin/ls", "r", "-l", "/proc/self/fd", static_cast<char*>(nullptr));
  ASSERT_NE(listing, nullptr);
  std::string text;
  char line[512];
  while (WLIBCProcFgets(line, sizeof line, listing)) text += line;
  EXPECT_EQ(WLIBCProcPclose(listing), 0);
  // Shows that the listing really arrived; an empty text would pass the next check as well.
  EXPECT_NE(text.find("pipe:"), std::string::npos) << text;  // its standard output
  EXPECT_EQ(text.find(dir_), std::string::npos) << text;
}

TEST_F(HeldLocks, CloseAllClosesAndResetsCounts) {
  // The iterator's own descriptor is counted both times, so it cancels out in the difference.
  auto count_fds = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()); };
  auto fds_before = count_fds();
  EXPECT_EQ(WLIBCFileLockCloseAll(), 0);
  for (int i = 0; i < WLIB_LOCK_TABLE_ENTRIES; ++i) {
    EXPECT_EQ(table_[i].stream, nullptr);
    EXPECT_EQ(table_[i].count, 0);
  }
  EXPECT_EQ(count_fds(), fds_before - 3);
  EXPECT_EQ(WLIBCFileLockCloseAll(), 0);  // nothing left to close
}

}  // namespace
