// The recover-patch backup over a plain directory standing for the mounted system partition.
#include "recover_patch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using test_support::Files;
using test_support::ReadFile;
using test_support::WriteFile;

std::vector<std::string> SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A record line as the patch's producer writes it; only the path matters to the backup.
std::string Line(const std::string& name) { return "123 4 " + name + " 9 10"; }

class RecoverBackupTest : public test_support::TempDirTest {
 protected:
  RecoverBackupTest() : TempDirTest("recover_patch_test") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    patch_ = dir_ + "/upd@te";
    root_ = dir_ + "/root";
    scratch_ = dir_ + "/checksum.plim.recover";
    fs::create_directories(patch_);
    fs::create_directories(root_);
    ASSERT_NE(getcwd(saved_cwd_, sizeof saved_cwd_), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // not the patch directory: it is named
  }
  void TearDown() override { EXPECT_EQ(chdir(saved_cwd_), 0); }

  // Patch files {name: content} and a record with a line for each of record_names.
  void MakePatch(const std::map<std::string, std::string>& files, const std::vector<std::string>& record_names) {
    for (const auto& [name, content] : files) WriteFile(patch_ + "/" + name, content);
    std::string record;
    for (const std::string& name : record_names) record += Line(name) + "\n";
    WriteFile(patch_ + "/checksum.plim", record);
  }

  int Backup() { return UPDTRecoverPatchBackupTo(patch_.c_str(), root_.c_str(), scratch_.c_str()); }
  std::string RecoverDir() const { return root_ + "/.plim/patch"; }
  std::string PreparedDir() const { return root_ + "/.plim/patch.new"; }

  std::string patch_, root_, scratch_;
  char saved_cwd_[4096] = {};
};

TEST_F(RecoverBackupTest, CopiesThePatchFilesWithTheirRecordLinesAndDropsTheOldCopy) {
  MakePatch({{"zImage", "kernel"},
             {"rd.gz", "ramdisk"},
             {"VERSION", "buildnumber=\"7400\"\n"},
             {"hda1.tgz", "root fs"},
             {"indexdb.txz", "index"}},
            {"zImage", "rd.gz", "VERSION", "hda1.tgz", "indexdb.txz"});
  // The summary line is not a file's line and stays behind.
  std::ofstream(patch_ + "/checksum.plim", std::ios::app) << "#Plimcksum 1 2 3\n";
  fs::create_directories(RecoverDir());
  WriteFile(RecoverDir() + "/stale.bin", "from an older update");

  ASSERT_EQ(Backup(), 0);
  // The old copy stays whole until the commit.
  EXPECT_EQ(Files(RecoverDir()), (std::map<std::string, std::string>{{"stale.bin", "from an older update"}}));
  ASSERT_EQ(UPDTRecoverPatchCommitAt(root_.c_str()), 0);
  EXPECT_FALSE(fs::exists(PreparedDir()));

  auto copied = Files(RecoverDir());
  std::string record = copied["checksum.plim"];
  copied.erase("checksum.plim");
  EXPECT_EQ(copied, (std::map<std::string, std::string>{
                        {"zImage", "kernel"}, {"rd.gz", "ramdisk"}, {"VERSION", "buildnumber=\"7400\"\n"}}));
  EXPECT_EQ(SortedLines(record), SortedLines(Line("zImage") + "\n" + Line("rd.gz") + "\n" + Line("VERSION") + "\n"));
  // The scratch file was made by this run alone, owner-only.
  struct stat st;
  ASSERT_EQ(lstat(scratch_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(RecoverBackupTest, FailsWithoutALineForEveryFile) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::vector<std::string> record;
  };
  const Case cases[] = {
      {"one file without a line", {{"zImage", "k"}, {"rd.gz", "r"}}, {"zImage"}},
      {"nothing but the archive and the record", {{"hda1.tgz", "root fs"}}, {"hda1.tgz"}},
      {"a record without any line", {{"zImage", "k"}}, {}},
      {"nothing but the signature files", {{"SHA256SUMS", "d"}, {"SHA256SUMS.sig", "s"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(patch_);
    fs::remove_all(root_);
    fs::create_directories(patch_);
    fs::create_directories(root_);
    ASSERT_EQ(chdir(dir_.c_str()), 0);  // not the patch directory: it is named
    MakePatch(c.files, c.record);
    EXPECT_EQ(Backup(), -1);
    EXPECT_EQ(Files(PreparedDir()).count("checksum.plim"), 0U);
  }
}

TEST_F(RecoverBackupTest, NothingListedNeverTakesARecordFromTheScratchName) {
  // A directory planted at the scratch name survives the removal before the copies; with no file
  // listed, nothing of it may become the recover patch's record.
  MakePatch({{"hda1.tgz", "root fs"}}, {"hda1.tgz"});
  fs::create_directories(scratch_);
  WriteFile(scratch_ + "/planted", Line("zImage") + "\n");
  EXPECT_EQ(Backup(), -1);
  EXPECT_FALSE(fs::exists(PreparedDir() + "/checksum.plim"));
}

TEST_F(RecoverBackupTest, FailsWhenTheDirectoryCannotBeMade) {
  MakePatch({{"zImage", "k"}}, {"zImage"});
  WriteFile(root_ + "/.plim", "a file where the directory belongs");
  EXPECT_EQ(Backup(), -1);
  EXPECT_EQ(ReadFile(root_ + "/.plim"), "a file where the directory belongs");
}

// Names are arguments: they never reach a shell and never read as options.
TEST_F(RecoverBackupTest, HostileFileNamesAreOnlyFileNames) {
  const std::vector<std::string> names = {
      "$(touch${IFS}pwned)", "`touch${IFS}pwned`", "x;touch${IFS}pwned", "-v", "--help", "zImage"};
  std::map<std::string, std::string> files;
  for (const std::string& name : names) files[name] = "content of " + name;
  MakePatch(files, names);

  ASSERT_EQ(Backup(), 0);

  auto copied = Files(PreparedDir());
  std::string record = copied["checksum.plim"];
  copied.erase("checksum.plim");
  EXPECT_EQ(copied, files);
  std::string expected;
  for (const std::string& name : names) expected += Line(name) + "\n";
  EXPECT_EQ(SortedLines(record), SortedLines(expected));
  for (const std::string& dir : {patch_, root_, PreparedDir(), dir_}) EXPECT_FALSE(fs::exists(dir + "/pwned")) << dir;
}

TEST_F(RecoverBackupTest, ANameWithABlankIsOneName) {
  // Its line is found by the whole name, blanks included, and never taken for "a"'s or "b"'s.
  MakePatch({{"a b", "both"}, {"a", "one"}, {"b", "two"}}, {"a b", "a", "b"});
  ASSERT_EQ(Backup(), 0);
  auto copied = Files(PreparedDir());
  EXPECT_EQ(copied["a b"], "both");
  EXPECT_EQ(SortedLines(copied["checksum.plim"]),
            SortedLines(Line("a b") + "\n" + Line("a") + "\n" + Line("b") + "\n"));

  // Without a line of its own, the lines of "a" and "b" do not stand in for it.
  fs::remove_all(root_);
  fs::create_directories(root_);
  MakePatch({{"a b", "both"}, {"a", "one"}, {"b", "two"}}, {"a", "b"});
  EXPECT_EQ(Backup(), -1);
  EXPECT_EQ(Files(PreparedDir()).count("checksum.plim"), 0U);
}

// The signed manifest covers checksum.plim, so the record cannot list the manifest or its signature:
// they are copied without a line, and the signature is what vouches for them.
TEST_F(RecoverBackupTest, TakesTheManifestAndSignatureWithoutRecordLines) {
  const std::map<std::string, std::string> files = {
      {"zImage", "kernel"}, {"rd.gz", "ramdisk"}, {"SHA256SUMS", "digests\n"}, {"SHA256SUMS.sig", "signature"}};
  MakePatch(files, {"zImage", "rd.gz"});

  ASSERT_EQ(Backup(), 0);

  auto copied = Files(PreparedDir());
  std::string record = copied["checksum.plim"];
  copied.erase("checksum.plim");
  EXPECT_EQ(copied, files);
  EXPECT_EQ(SortedLines(record), SortedLines(Line("zImage") + "\n" + Line("rd.gz") + "\n"));
}

// Whatever sits at the scratch name before the run is removed, never written through or kept.
TEST_F(RecoverBackupTest, WhatSitsAtTheScratchNameIsReplaced) {
  MakePatch({{"zImage", "kernel"}}, {"zImage"});
  const std::string victim = dir_ + "/victim";
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "symbolic link" : "stale file");
    WriteFile(victim, "victim\n");
    fs::remove(scratch_);
    if (link) {
      fs::create_symlink(victim, scratch_);
    } else {
      WriteFile(scratch_, "999 9 planted 1 1\n");
    }
    ASSERT_EQ(Backup(), 0);
    EXPECT_EQ(ReadFile(victim), "victim\n");
    EXPECT_EQ(ReadFile(PreparedDir() + "/checksum.plim"), Line("zImage") + "\n");
    EXPECT_FALSE(fs::is_symlink(scratch_));
  }
}

// The commit exchanges the prepared copy with the old one and removes the old; the discard removes only
// the prepared copy. What a cut run left at the prepared name is removed by the next backup first.
TEST_F(RecoverBackupTest, CommitPutsThePreparedCopyInPlaceAndDiscardKeepsTheOldOne) {
  const std::map<std::string, std::string> old_copy = {{"zImage", "old kernel"}, {"checksum.plim", "old\n"}};
  struct Row {
    const char* what;
    bool old_present;
    bool prepare;  // a backup runs (over a leftover of a cut run)
    bool commit;   // the commit, else the discard
    std::map<std::string, std::string> after;
  };
  const std::map<std::string, std::string> none;
  const std::map<std::string, std::string> fresh = {{"zImage", "kernel"}, {"checksum.plim", Line("zImage") + "\n"}};
  const Row rows[] = {
      {"commit over an old copy", true, true, true, fresh},
      {"commit with no old copy", false, true, true, fresh},
      {"discard keeps the old copy", true, true, false, old_copy},
      {"discard with no old copy", false, true, false, none},
      {"commit with nothing prepared drops the old copy", true, false, true, none},
  };
  MakePatch({{"zImage", "kernel"}}, {"zImage"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(root_);
    fs::create_directories(root_);
    if (row.old_present) {
      for (const auto& [name, content] : old_copy) test_support::WriteFileWithDirs(RecoverDir() + "/" + name, content);
    }
    if (row.prepare) {
      test_support::WriteFileWithDirs(PreparedDir() + "/stray", "left by a cut run");
      ASSERT_EQ(Backup(), 0);
      EXPECT_EQ(Files(PreparedDir()), fresh);
      EXPECT_EQ(Files(RecoverDir()), row.old_present ? old_copy : none);
    }
    EXPECT_EQ(row.commit ? UPDTRecoverPatchCommitAt(root_.c_str()) : UPDTRecoverPatchDiscardAt(root_.c_str()), 0);
    EXPECT_EQ(Files(RecoverDir()), row.after);
    EXPECT_FALSE(fs::exists(PreparedDir()));
  }
  // With no .plim folder at all, or a file at its name, there is nothing to put in place or discard.
  fs::remove_all(root_);
  fs::create_directories(root_);
  EXPECT_EQ(UPDTRecoverPatchCommitAt(root_.c_str()), 0);
  WriteFile(root_ + "/.plim", "a file");
  EXPECT_EQ(UPDTRecoverPatchCommitAt(root_.c_str()), 0);
  EXPECT_EQ(UPDTRecoverPatchDiscardAt(root_.c_str()), 0);
  EXPECT_EQ(ReadFile(root_ + "/.plim"), "a file");
}

}  // namespace
