// The progress file writer with its lock, and the update log.
#include "progress.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "test_support.h"

namespace {

using test_support::ReadFile;

class ProgressTest : public test_support::TempDirTest {
 protected:
  ProgressTest() : TempDirTest("progresstest") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    path_ = dir_ + "/update.progress";
  }
  std::string path_;
};

TEST_F(ProgressTest, RecordsOverwriteWithoutTruncating) {
  struct Step {
    char letter;
    int value;
    const char* file;
  } steps[] = {
      {'A', 10, "A:10:      "},                              // a missing file is created
      {'C', 100, "C:100:      "}, {'R', 0, "R:0:        "},  // two spaces of the old record stay behind
      {'P', 250, "P:100:      "},                            // clamped
      {'P', -16, "P:-16:      "},                            // negative values unchanged
      {'A', -21, "A:-21:      "},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(UPDTProgressSetAt(path_.c_str(), s.letter, s.value), 0);
    EXPECT_EQ(ReadFile(path_), s.file) << s.letter << s.value;
  }
}

TEST_F(ProgressTest, RecordDroppedWhileAnotherProcessHoldsTheLock) {
  ASSERT_EQ(UPDTProgressSetAt(path_.c_str(), 'P', 10), 0);
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(release[1]);
    int fd = open(path_.c_str(), O_RDONLY);
    char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char c;
    while (read(release[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  EXPECT_EQ(UPDTFileWriteLocked(path_.c_str(), "C:0:      ", 1), -2);
  EXPECT_EQ(UPDTFileWriteLocked(path_.c_str(), "C:0:      ", 0), -2);
  EXPECT_EQ(UPDTProgressSetAt(path_.c_str(), 'C', 0), -2);
  EXPECT_EQ(ReadFile(path_), "P:10:      ");
  // A run's last record is never dropped: the held file is replaced.
  EXPECT_EQ(UPDTProgressFinalAt(path_.c_str(), 'A', -7), 0);
  EXPECT_EQ(ReadFile(path_), "A:-7:      ");

  close(release[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(ready[0]);
  EXPECT_EQ(UPDTProgressSetAt(path_.c_str(), 'C', 0), 0);
  EXPECT_EQ(ReadFile(path_), "C:0:       ");
}

// Whatever stands at the name and is not a regular file of ours with one link is replaced by one,
// never written through, and the open never blocks.
TEST_F(ProgressTest, PlantedNamesAreReplacedNeverWrittenThrough) {
  std::string victim = dir_ + "/victim";
  struct Plant {
    const char* name;
    std::function<void()> make;
  } plants[] = {
      {"link", [&] { ASSERT_EQ(symlink(victim.c_str(), path_.c_str()), 0); }},
      {"dangling link", [&] { ASSERT_EQ(symlink((dir_ + "/absent").c_str(), path_.c_str()), 0); }},
      {"fifo", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0666), 0); }},
      {"hard link", [&] { ASSERT_EQ(link(victim.c_str(), path_.c_str()), 0); }},
      {"empty directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0755), 0); }},
  };
  for (const Plant& plant : plants) {
    std::ofstream(victim) << "R:0:      ";
    plant.make();
    EXPECT_EQ(UPDTProgressSetAt(path_.c_str(), 'A', -7), 0) << plant.name;
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0) << plant.name;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1) << plant.name;
    EXPECT_EQ(st.st_mode & 0777, 0644U) << plant.name;
    EXPECT_EQ(ReadFile(path_), "A:-7:      ") << plant.name;
    EXPECT_EQ(ReadFile(victim), "R:0:      ") << plant.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/absent")) << plant.name;
    unlink(path_.c_str());
  }
}

TEST_F(ProgressTest, OpenAndWriteFailures) {
  EXPECT_EQ(UPDTFileWriteLocked((dir_ + "/missing/update.progress").c_str(), "A:0:      ", 1), -1);
  std::string full_dir = dir_ + "/full";  // a directory that holds something is never removed
  std::filesystem::create_directories(full_dir + "/keep");
  EXPECT_EQ(UPDTFileWriteLocked(full_dir.c_str(), "A:0:      ", 1), -1);
  EXPECT_TRUE(std::filesystem::exists(full_dir + "/keep"));

  // A write cut short by the file-size limit is reported as a write failure.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);  // NOLINT(cert-err33-c): a valid signal; the write's error is what is tested
    struct rlimit rl = {2, 2};
    setrlimit(RLIMIT_FSIZE, &rl);
    _exit(UPDTFileWriteLocked(path_.c_str(), "A:10:      ", 1) == -3 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(ProgressTest, UpdateLogLines) {
  std::string log = dir_ + "/plimupdate.log";
  UPDTUpdateLogAt(log.c_str(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(log));

  std::string long_message(5000, 'm');
  UPDTUpdateLogAt(log.c_str(), "Start of the update...");
  UPDTUpdateLogAt(log.c_str(), "");
  UPDTUpdateLogAt(log.c_str(), long_message.c_str());
  const std::string stamp = "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}";
  std::regex expected(stamp + "\tStart of the update\\.\\.\\.\n" + stamp + "\t\n" + stamp + "\tm{5000}\n");
  EXPECT_TRUE(std::regex_match(ReadFile(log), expected)) << ReadFile(log).substr(0, 200);
}

}  // namespace
