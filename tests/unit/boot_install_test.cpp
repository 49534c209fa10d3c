// Boot image table, checksum line selection, install/backup/restore on plain directories, the staged
// archive removal and the patch file list.
#include "boot_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "boot_commit.h"
#include "patch_file_list.h"
#include "staging.h"
#include "test_support.h"
#include "wlib/checksum.h"

namespace fs = std::filesystem;

namespace {

using test_support::Files;
using test_support::ReadFile;
using test_support::WriteFileWithDirs;

// Runs the checksum line selector, the boot image steps and the patch file listing on files in a
// temporary directory, then compares return codes and what is left on disk. The boot tests share a
// row table and a set of paths. A fresh table copy is marked by init, backup saves the partition,
// install prepares new files beside the live ones, commit puts them in place, and restore goes
// back to the backup. Each step reads the marks that init left in the table, so init must come
// before the others, and a fresh round starts from a new copy of the table.
class BootDirTest : public test_support::TempDirTest {
 protected:
  BootDirTest() : TempDirTest("boot_install_test") {}
};

// ---------------------------------------------------------------------------------------------
// Checksum line selection

class ChecksumSelectTest : public BootDirTest {
 protected:
  void SetUp() override {
    BootDirTest::SetUp();
    // Each line is a trap for a loose match: "ZIMAGE" differs in case, "rdXgz" would match "rd.gz"
    // if the dot were a pattern, "zImage.old" only begins with a wanted name, and "a b" holds a
    // blank inside the path field.
    WriteFileWithDirs(Path("checksum.plim"),
                      "11 5 ZIMAGE 9 100\n"
                      "22 6 rd.gz 8 200\n"
                      "33 7 rdXgz 9 300\n"
                      "44 8 zImage.old 9 400\n"
                      "55 9 a b 9 500\n");
    record_ = Path("checksum.plim");
    // Only the name is set. The file is not created, so a test can ask for exclusive creation or
    // plant something there first.
    scratch_ = Path("scratch");
  }
  std::string record_, scratch_;
};

TEST_F(ChecksumSelectTest, LinesWhosePathNamesTheFileAppendedInRecordOrder) {
  // Replaces the fixture's record. Two of the new lines mention zImage outside the path field, one
  // after a path leading out of the directory and one in a "#" line, and neither may be selected.
  WriteFileWithDirs(record_,
                    "11 5 ZIMAGE 9 100\n"
                    "22 6 rd.gz 8 200\n"
                    "33 7 rdXgz 9 300\n"
                    "44 8 zImage.old 9 400\n"
                    "66 9 ../../../../etc/passwd 9 zImage\n"
                    "#Plimcksum zImage\n"
                    "77 9 zimage 9 700");  // the last line, without its newline
  // The last argument of 1 demands a new file, and the 0 in the next call adds to it. So both
  // zImage lines come first, then the rd.gz line. The final record line has no newline of its own,
  // yet the result must have one there, or the rd.gz line would run into it.
  ASSERT_EQ(WLIBCChecksumRecordSelect(record_.c_str(), "zImage", scratch_.c_str(), 1), 0);
  ASSERT_EQ(WLIBCChecksumRecordSelect(record_.c_str(), "rd.gz", scratch_.c_str(), 0), 0);
  // The path field decides, in any case: neither a longer name, nor a pattern match, nor the name
  // elsewhere in the line.
  EXPECT_EQ(ReadFile(scratch_), "11 5 ZIMAGE 9 100\n77 9 zimage 9 700\n22 6 rd.gz 8 200\n");
  // The mode is compared exactly: the scratch file must be readable and writable by its owner and
  // by nobody else.
  struct stat st;
  ASSERT_EQ(stat(scratch_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST_F(ChecksumSelectTest, NoMatchOrNoRecordFails) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);  // never opened for writing: must not block
  EXPECT_EQ(WLIBCChecksumRecordSelect(Path("fifo").c_str(), "zImage", scratch_.c_str(), 0), 2);
  // Known text in the scratch file shows that a failed selection neither empties it nor adds to
  // it. The codes differ: 1 means that no line matched, 2 was the FIFO's answer, and a null name
  // gives -1.
  WriteFileWithDirs(scratch_, "kept\n");
  EXPECT_EQ(WLIBCChecksumRecordSelect(record_.c_str(), "grub_cksum.plim", scratch_.c_str(), 0), 1);
  EXPECT_NE(WLIBCChecksumRecordSelect(Path("none").c_str(), "zImage", scratch_.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(scratch_), "kept\n");
  EXPECT_EQ(WLIBCChecksumRecordSelect(record_.c_str(), nullptr, scratch_.c_str(), 0), -1);
}

TEST_F(ChecksumSelectTest, ExclusiveRefusesAnExistingFileOrLink) {
  WriteFileWithDirs(Path("victim"), "victim\n");
  // The link points to an existing file, so a selector that followed it would add lines to
  // "victim". Both the exclusive and the appending mode must refuse.
  ASSERT_EQ(symlink(Path("victim").c_str(), scratch_.c_str()), 0);
  EXPECT_NE(WLIBCChecksumRecordSelect(record_.c_str(), "zImage", scratch_.c_str(), 1), 0);
  EXPECT_NE(WLIBCChecksumRecordSelect(record_.c_str(), "zImage", scratch_.c_str(), 0), 0);  // no link
  EXPECT_EQ(ReadFile(Path("victim")), "victim\n");
  // The link has to go first, otherwise the next write would pass through it into "victim" instead
  // of making an ordinary file.
  ASSERT_EQ(unlink(scratch_.c_str()), 0);
  WriteFileWithDirs(scratch_, "planted\n");
  EXPECT_NE(WLIBCChecksumRecordSelect(record_.c_str(), "zImage", scratch_.c_str(), 1), 0);
  EXPECT_EQ(ReadFile(scratch_), "planted\n");
}

TEST_F(ChecksumSelectTest, KeyIsNeverShellText) {
  // Were the name ever put into a shell command, the substitution would run touch and leave
  // "pwned" behind. Taken as plain text it just matches no line, which gives 1.
  std::string key = "$(touch " + Path("pwned") + ")";
  EXPECT_EQ(WLIBCChecksumRecordSelect(record_.c_str(), key.c_str(), scratch_.c_str(), 1), 1);
  // The path field holds the blank: the line is "a b"'s, not "a"'s.
  EXPECT_EQ(WLIBCChecksumRecordSelect(record_.c_str(), "a", scratch_.c_str(), 0), 1);
  EXPECT_EQ(WLIBCChecksumRecordSelect(record_.c_str(), "a b", scratch_.c_str(), 0), 0);
  EXPECT_FALSE(fs::exists(Path("pwned")));
  EXPECT_EQ(ReadFile(scratch_), "55 9 a b 9 500\n");
}

// ---------------------------------------------------------------------------------------------
// Init, backup, install and restore on plain directories

// A patch directory, a "mounted" boot partition, a volume and an installed system's root.
class BootImagesTest : public BootDirTest {
 protected:
  // Builds a patch with build number 7400 for an installed system with 7321, both with the same
  // "unique" value. The texts "new X" and "old X" let a test tell from a file's content which side
  // it came from.
  void SetUp() override {
    BootDirTest::SetUp();
    for (const char* d : {"patch", "boot", "volume", "root"}) fs::create_directories(Path(d));
    WriteFileWithDirs(Path("root/etc.defaults/VERSION"),
                      "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nbuildnumber=\"7321\"\n");
    WriteFileWithDirs(Path("root/etc.defaults/pliminfo.conf"), "unique=\"plim_x86_test\"\n");
    WritePatch("VERSION",
               "unique=\"plim_x86_test\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"GM\"\n"
               "buildnumber=\"7400\"\nextractsize=\"1\"\npackageextractsize=\"1\"\n"
               "indexdbextractsize=\"0\"\nplimhdpackimgextractsize=\"0\"\n");
    // Lines deliberately out of table order, with lines for files the install does not take.
    WritePatch("checksum.plim",
               "4 10 grub_cksum.plim 14 40\n"
               "1 10 zImage 12 10\n"
               "9 10 packages/x.spk 11 90\n"
               "5 10 hda1.tgz 13 50\n"
               "2 10 rd.gz 11 20\n"
               "#Plimcksum 50 61 210\n");
    // "vender" is left out on purpose, so its row stays unmarked unless a test writes the file.
    // VERSION and checksum.plim were already written above.
    for (const char* f : {"zImage", "rd.gz", "grub_cksum.plim", "hda1.tgz", "updater"}) {
      WritePatch(f, std::string("new ") + f);
    }
    for (const char* f : {"zImage", "rd.gz", "grub_cksum.plim", "checksum.plim", "updater", "hda1.tgz"}) {
      WriteFileWithDirs(Path("boot/") + f, std::string("old ") + f);
    }
    mount_ = Path("boot");
    volume_ = Path("volume");
    scratch_ = Path("checksum.plim.tmp");
    root_ = Path("root");
    patch_ = Path("patch");
    // The structure holds bare pointers into the member strings. Those strings must outlive it,
    // and a test that assigns a new value to one must set the pointer again.
    paths_ = {mount_.c_str(), volume_.c_str(), scratch_.c_str(), root_.c_str(), patch_.c_str(), 0, nullptr};
    PLIMBootImageTableCopy(table_, PLIM_BOOT_IMAGE_COUNT);
  }
  void WritePatch(const std::string& name, const std::string& text) { WriteFileWithDirs(Path("patch/") + name, text); }
  // Gathers the marks in row order, so one comparison checks the whole table.
  std::vector<int> Present() const {
    std::vector<int> out;
    for (const auto& row : table_) out.push_back(row.present);
    return out;
  }

  std::string mount_, volume_, scratch_, root_, patch_;
  UPDT_BOOT_PATHS paths_{};
  PLIM_BOOT_IMAGE table_[PLIM_BOOT_IMAGE_COUNT];
};

TEST(BootImageTable, CopyFillsAtMostTheRowsGiven) {
  PLIM_BOOT_IMAGE table[PLIM_BOOT_IMAGE_COUNT + 2];
  // A pattern that is not zero proves that the zeros checked below were written by the copy.
  // Asking for two rows more than exist returns the real count, asking for 3 returns 3, and a null
  // table gives 0.
  memset(table, 0x5A, sizeof table);
  EXPECT_EQ(PLIMBootImageTableCopy(table, PLIM_BOOT_IMAGE_COUNT + 2), PLIM_BOOT_IMAGE_COUNT);
  for (int i = 0; i < PLIM_BOOT_IMAGE_COUNT; ++i) EXPECT_EQ(table[i].present, 0);
  EXPECT_EQ(PLIMBootImageTableCopy(table, 3), 3);
  EXPECT_EQ(PLIMBootImageTableCopy(nullptr, 8), 0);
}

// What each row of the table does to the partition, with every patch file present and an old file of
// every name there: copied under the patch's name, removed, or the record written from the lines taken.
TEST_F(BootImagesTest, EachRowDoesItsPartToThePartition) {
  enum Effect { kCopied, kRemoved, kRecord };
  // The rows stand in table order, because the expected record is built by walking them. Just
  // hda1.tgz differs between the two columns: removed on a boot device, copied on eMMC.
  struct Row {
    const char* patch_file;
    Effect plain;
    Effect emmc;
  } rows[] = {
      {"zImage", kCopied, kCopied},          {"rd.gz", kCopied, kCopied},         {"vender", kCopied, kCopied},
      {"grub_cksum.plim", kCopied, kCopied}, {"hda1.tgz", kRemoved, kCopied},     {"updater", kRemoved, kRemoved},
      {"VERSION", kRemoved, kRemoved},       {"checksum.plim", kRecord, kRecord},
  };
  // The key is the patch's file name, while the line carries the record's own path. They differ
  // for "vender", whose line says "vendor", so the selection for that row must use the second
  // spelling.
  const std::map<std::string, std::string> lines = {
      {"zImage", "1 10 zImage 12 10\n"},     {"rd.gz", "2 10 rd.gz 11 20\n"},
      {"vender", "3 10 vendor 12 30\n"},     {"grub_cksum.plim", "4 10 grub_cksum.plim 14 40\n"},
      {"hda1.tgz", "5 10 hda1.tgz 13 50\n"},
  };
  std::string record;
  // A map is walked in key order, so the patch's record begins with grub_cksum.plim and ends with
  // zImage. That is not the table's order, so the final comparison also proves that the lines were
  // reordered.
  for (const auto& line : lines) record += line.second;
  for (int emmc = 0; emmc <= 1; ++emmc) {
    SCOPED_TRACE(emmc ? "eMMC boot" : "boot device");
    WritePatch("vender", "new vender");
    WritePatch("checksum.plim", record);
    // The first round removed some of these files and replaced others. Writing them all again
    // gives the eMMC round the same start, and a removal can be seen only if the file was there
    // before.
    for (const Row& row : rows) WriteFileWithDirs(Path("boot/") + row.patch_file, std::string("old ") + row.patch_file);
    paths_.emmc_boot = emmc;
    PLIMBootImageTableCopy(table_, PLIM_BOOT_IMAGE_COUNT);
    ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
    ASSERT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
    ASSERT_EQ(UPDTBootCommitImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
    auto boot = Files(Path("boot"));
    std::string taken;  // the record lines of the copied rows, in table order
    for (const Row& row : rows) {
      SCOPED_TRACE(row.patch_file);
      Effect effect = emmc ? row.emmc : row.plain;
      if (effect == kCopied) {
        EXPECT_EQ(boot[row.patch_file], std::string("new ") + row.patch_file);
        taken += lines.at(row.patch_file);
      } else if (effect == kRemoved) {
        // Uses count because indexing the map would insert an empty entry for a missing name.
        EXPECT_EQ(boot.count(row.patch_file), 0U);
      }
    }
    // On a boot device this is the lines of zImage, rd.gz, vender and grub_cksum.plim; on eMMC the
    // hda1.tgz line follows them. Rows that are removed add no line.
    EXPECT_EQ(boot["checksum.plim"], taken);
  }
}

// Without its patch file a required row stops the install before the partition changes; any other
// row is simply not there.
TEST_F(BootImagesTest, OnlyTheImagesTheBootNeedsAreRequired) {
  for (const char* file : {"zImage", "rd.gz", "grub_cksum.plim", "vender", "hda1.tgz", "updater", "checksum.plim"}) {
    SCOPED_TRACE(file);
    // The text is kept so the file can be put back, leaving one file missing per pass. The
    // fixture's patch has no "vender", so nothing is kept for it and none is created.
    std::string kept = ReadFile(Path("patch/") + file);
    fs::remove(Path("patch/") + file);
    PLIMBootImageTableCopy(table_, PLIM_BOOT_IMAGE_COUNT);
    bool required = strcmp(file, "zImage") == 0 || strcmp(file, "rd.gz") == 0 || strcmp(file, "grub_cksum.plim") == 0;
    EXPECT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), required ? -1 : 0);
    if (!kept.empty()) WritePatch(file, kept);
  }
}

TEST_F(BootImagesTest, InitMarksPresentRowsAndStopsAtAMissingRequiredFile) {
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  EXPECT_EQ(Present(), (std::vector<int>{1, 1, 0, 1, 1, 1, 1, 1}));  // no "vender"

  fs::remove(Path("patch/rd.gz"));
  PLIMBootImageTableCopy(table_, PLIM_BOOT_IMAGE_COUNT);
  EXPECT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), -1);
  // Rows are marked one after another: zImage already carries its mark when the missing rd.gz
  // stops the run. A table from a failed init is therefore partly marked.
  EXPECT_EQ(table_[0].present, 1);
  EXPECT_EQ(table_[1].present, 0);
}

TEST_F(BootImagesTest, InstallWritesTheSelectedLinesInTableOrder) {
  auto before = Files(Path("boot"));
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  ASSERT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  auto backup = Files(Path("volume/plimb@ckup"));
  // The marker is the one file in the backup that does not come from the partition. Erasing it
  // checks that it exists and leaves a map that must equal the earlier snapshot.
  EXPECT_EQ(backup.erase(".backup-complete"), 1U);
  EXPECT_EQ(backup, before);

  ASSERT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
  // Prepared beside the live files, which have not changed.
  auto prepared = before;
  prepared[".zImage.new"] = "new zImage";
  prepared[".rd.gz.new"] = "new rd.gz";
  prepared[".grub_cksum.plim.new"] = "new grub_cksum.plim";
  // The patch lists grub_cksum.plim first, but the prepared record follows the table. The lines
  // for packages/x.spk and hda1.tgz and the "#" line are left out, since no copied row asks for
  // them.
  prepared[".checksum.plim.new"] = "1 10 zImage 12 10\n2 10 rd.gz 11 20\n4 10 grub_cksum.plim 14 40\n";
  EXPECT_EQ(Files(Path("boot")), prepared);

  ASSERT_EQ(UPDTBootCommitImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
  // The dot names are gone after the commit, and so are hda1.tgz and updater, which were still
  // live after the install. Removals thus wait for the commit, as replacements do.
  EXPECT_EQ(Files(Path("boot")), (std::map<std::string, std::string>{
                                     {"zImage", "new zImage"},
                                     {"rd.gz", "new rd.gz"},
                                     {"grub_cksum.plim", "new grub_cksum.plim"},
                                     {"checksum.plim",
                                      "1 10 zImage 12 10\n2 10 rd.gz 11 20\n"
                                      "4 10 grub_cksum.plim 14 40\n"},
                                 }));
}

TEST_F(BootImagesTest, InstallOnEmmcModelsTakesTheRootArchive) {
  paths_.emmc_boot = 1;
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  ASSERT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
  ASSERT_EQ(UPDTBootCommitImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
  auto boot = Files(Path("boot"));
  EXPECT_EQ(boot["hda1.tgz"], "new hda1.tgz");
  EXPECT_EQ(boot.count("updater"), 0U);
  EXPECT_EQ(boot["checksum.plim"],
            "1 10 zImage 12 10\n2 10 rd.gz 11 20\n4 10 grub_cksum.plim 14 40\n5 10 hda1.tgz 13 50\n");
}

TEST_F(BootImagesTest, SmallUpdateKeepsTheOldRecord) {
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  // The final 1 selects the small update and is given to both install and commit. Images are still
  // replaced, but the partition's record stays as it was and no scratch file remains.
  ASSERT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 1), 0);
  ASSERT_EQ(UPDTBootCommitImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 1), 0);
  auto boot = Files(Path("boot"));
  EXPECT_EQ(boot["zImage"], "new zImage");
  EXPECT_EQ(boot["checksum.plim"], "old checksum.plim");
  EXPECT_FALSE(fs::exists(scratch_));
}

TEST_F(BootImagesTest, InstallFailures) {
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  // A copied row without a record line fails before the partition's record changes.
  WritePatch("checksum.plim", "1 10 zImage 12 10\n4 10 grub_cksum.plim 14 40\n");
  // The record has no line for rd.gz, a row that is copied, so the install returns -1.
  EXPECT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), -1);
  EXPECT_EQ(ReadFile(Path("boot/checksum.plim")), "old checksum.plim");

  // Unreadable version records give the reader's code and touch nothing.
  fs::remove(Path("patch/VERSION"));
  WriteFileWithDirs(Path("boot/zImage"), "old zImage");
  EXPECT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 7);
  fs::remove(Path("root/etc.defaults/VERSION"));
  // Now both VERSION files are missing and the code changes from 7 to 6, so the installed system's
  // record is read before the patch's.
  EXPECT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 6);
  EXPECT_EQ(ReadFile(Path("boot/zImage")), "old zImage");
}

TEST_F(BootImagesTest, RestorePutsThePartitionBack) {
  fs::remove(Path("boot/hda1.tgz"));
  auto before = Files(Path("boot"));
  WritePatch("vender", "new vender");
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  ASSERT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);  // no "vendor" yet
  // The "vender" row is now marked, so the install needs a line for it, and the fixture's record
  // has none.
  WritePatch("checksum.plim",
             "1 10 zImage 12 10\n2 10 rd.gz 11 20\n4 10 grub_cksum.plim 14 40\n"
             "3 10 vendor 12 30\n");
  ASSERT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
  ASSERT_EQ(UPDTBootCommitImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);

  // "hda1.tgz" was never there: its removal counts as restored.
  ASSERT_EQ(PLIMBootRestoreImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  before["vender"] = "new vender";  // installed under the patch's spelling, restored under "vendor"
  EXPECT_EQ(Files(Path("boot")), before);
}

TEST_F(BootImagesTest, RestoreCarriesOnPastAFailingRow) {
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  ASSERT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  ASSERT_EQ(PLIMBootInstallPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
  ASSERT_EQ(UPDTBootCommitImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT, 0), 0);
  // The partition had no VERSION at backup time, so restoring that row means deleting it, and a
  // directory with content resists that. The row sits between the images and the record, so the
  // checks below cover rows on both sides of it.
  fs::create_directories(Path("boot/VERSION/keep"));  // no backup, and cannot be deleted
  EXPECT_EQ(PLIMBootRestoreImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), -1);
  EXPECT_EQ(ReadFile(Path("boot/zImage")), "old zImage");
  EXPECT_EQ(ReadFile(Path("boot/checksum.plim")), "old checksum.plim");  // the last row
}

TEST_F(BootImagesTest, BackupFailsOnlyForARequiredRow) {
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  fs::remove(Path("boot/updater"));
  // A stale copy without the completion marker: this backup starts over and must drop it.
  WriteFileWithDirs(Path("volume/plimb@ckup/updater"), "from an earlier run");
  EXPECT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  // No backup of a file the partition did not have: the restore removes it instead of reviving it.
  EXPECT_FALSE(fs::exists(Path("volume/plimb@ckup/updater")));
  fs::remove(Path("boot/rd.gz"));
  fs::remove(Path("volume/plimb@ckup/.backup-complete"));  // cut short: the backup is redone
  EXPECT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), -1);
  WriteFileWithDirs(Path("volume-file"), "");
  volume_ = Path("volume-file");  // the backup folder cannot be made
  // Assigning to volume_ may move its buffer, so the pointer in paths_ has to be taken again. An
  // ordinary file now stands where the backup's parent directory should be.
  paths_.volume = volume_.c_str();
  EXPECT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), -1);
}

TEST_F(BootImagesTest, ACompleteBackupIsKeptAndOnlyExtended) {
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  table_[5].present = 0;  // "updater": left out of the first backup
  ASSERT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  // A run cut short mid-install tore the kernel; the rerun's backup must not take the torn copy.
  WriteFileWithDirs(Path("boot/zImage"), "torn");
  table_[5].present = 1;
  // The finished backup is not taken again: zImage keeps its first copy although the live file now
  // reads "torn". Only updater, newly marked and without a copy, is added.
  ASSERT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  EXPECT_EQ(ReadFile(Path("volume/plimb@ckup/zImage")), "old zImage");
  EXPECT_EQ(ReadFile(Path("volume/plimb@ckup/updater")), "old updater");
  ASSERT_EQ(PLIMBootRestoreImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  EXPECT_EQ(ReadFile(Path("boot/zImage")), "old zImage");
}

TEST_F(BootImagesTest, RestoreRemovesOnlyWhatTheBackupFoundAbsent) {
  ASSERT_EQ(PLIMBootInitPatch(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  fs::remove(Path("boot/updater"));
  ASSERT_EQ(PLIMBootBackupImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), 0);
  WriteFileWithDirs(Path("boot/updater"), "new updater");
  WriteFileWithDirs(Path("boot/rd.gz"), "new rd.gz");
  fs::remove(Path("volume/plimb@ckup/rd.gz"));  // a copy lost after the backup was complete
  // One lost copy makes the result -1, but the other rows are still handled. A missing copy alone
  // does not mean the file was absent, so updater is deleted while rd.gz stays.
  EXPECT_EQ(PLIMBootRestoreImages(&paths_, table_, PLIM_BOOT_IMAGE_COUNT), -1);
  EXPECT_FALSE(fs::exists(Path("boot/updater")));        // absent before: removed again
  EXPECT_EQ(ReadFile(Path("boot/rd.gz")), "new rd.gz");  // no copy: left, never deleted
  EXPECT_EQ(ReadFile(Path("boot/zImage")), "old zImage");
}

// ---------------------------------------------------------------------------------------------
// Patch file list

class PatchFileListTest : public BootDirTest {};

TEST_F(PatchFileListTest, KeepsOrdinaryFilesOnly) {
  for (const char* f : {"zImage", "rd.gz", "hda1.tgz", "indexdb.txz", "plimhdpack_img.txz", "checksum.plim",
                        "RedBoot.msys", "packages/x.spk"}) {
    WriteFileWithDirs(Path(f), "x");
  }
  ASSERT_EQ(symlink("zImage", Path("link").c_str()), 0);
  char names[4][WLIB_PATCH_FILE_NAME_SIZE];
  int count = -1;
  // Of the nine entries two remain. The link is dropped although it points to a file that is
  // listed.
  ASSERT_EQ(WLIBSystemPatchFileGet(dir_.c_str(), names, sizeof names, &count), 0);
  std::vector<std::string> got(names, names + count);
  // A directory is read in no fixed order, so the names are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"rd.gz", "zImage"}));
}

TEST_F(PatchFileListTest, Limits) {
  std::string long_name(100, 'n');
  for (const std::string& f : {std::string("a"), std::string("b"), long_name}) WriteFileWithDirs(Path(f), "x");
  char names[3][WLIB_PATCH_FILE_NAME_SIZE];
  int count = -1;

  struct Case {
    size_t size;
    int result;
    int count;
  };
  // With three files, three slots hold them all, and two slots give -7 with 2 names. One slot plus
  // 36 bytes counts as one slot, giving -7 with 1 name.
  for (const Case& c : {Case{sizeof names, 0, 3}, Case{size_t{2} * WLIB_PATCH_FILE_NAME_SIZE, -7, 2},
                        Case{WLIB_PATCH_FILE_NAME_SIZE + 36, -7, 1}}) {  // never a partial slot
    SCOPED_TRACE(c.size);
    memset(names, 'Z', sizeof names);
    count = -1;
    EXPECT_EQ(WLIBSystemPatchFileGet(dir_.c_str(), names, c.size, &count), c.result);
    EXPECT_EQ(count, c.count);
    if (c.count == 1) {
      // The fill pattern is still there, so the 36 spare bytes were not used for part of a name.
      EXPECT_EQ(names[1][0], 'Z');
    }
  }
  ASSERT_EQ(WLIBSystemPatchFileGet(dir_.c_str(), names, sizeof names, &count), 0);
  bool cut = false;
  // The 100-character name comes back as its first 63 characters. Its slot depends on directory
  // order, so each one is checked.
  for (int i = 0; i < count; ++i) cut |= std::string(names[i]) == long_name.substr(0, 63);
  EXPECT_TRUE(cut);

  // A directory that does not exist gives -5, while a null pointer or a size of 0 gives -1.
  EXPECT_EQ(WLIBSystemPatchFileGet(Path("none").c_str(), names, sizeof names, &count), -5);
  EXPECT_EQ(WLIBSystemPatchFileGet(nullptr, names, sizeof names, &count), -1);
  EXPECT_EQ(WLIBSystemPatchFileGet(dir_.c_str(), names, 0, &count), -1);
  EXPECT_EQ(WLIBSystemPatchFileGet(dir_.c_str(), nullptr, sizeof names, &count), -1);
}

}  // namespace
