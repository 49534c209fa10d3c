// The signed manifest: its text read strictly, the walk of a patch directory, and the later looks at
// the patch files and at the installed images.
#include "patch_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "patch_authenticity.h"
#include "test_support.h"
#include "wlib/owners.h"

namespace {
using test_support::TempDir;
using test_support::WriteFile;
using test_support::WriteFileWithDirs;

// 64 hex digits are the 32 bytes of a SHA-256 digest. The parser cases test only the form of a
// line, so the value itself does not matter.
std::string Digest() { return std::string(64, 'a'); }

struct ParseCase {
  const char* name;
  std::string text;
  bool valid;
};

TEST(ManifestParse, ReadsOnlyWhatSha256sumWritesForRelativePaths) {
  // Each refused row breaks one rule, so its name in a failure says which rule gave way. Empty
  // text is a valid manifest with no entries. The "listed twice" row uses a different mode marker
  // on each line, which shows that duplicates are judged by path alone.
  const ParseCase cases[] = {
      {"empty", "", true},
      {"text mode", Digest() + "  zImage\n", true},
      {"binary mode", Digest() + " *zImage\n", true},
      {"upper-case hex", std::string(64, 'F') + "  zImage\n", true},
      {"nested path", Digest() + "  texts/enu/strings\n", true},
      {"name with a space", Digest() + "  a b\n", true},
      {"no line end", Digest() + "  zImage", false},
      {"one separator", Digest() + " zImage\n", false},
      {"short digest", std::string(63, 'a') + "  zImage\n", false},
      {"not hex", std::string(63, 'a') + "g  zImage\n", false},
      {"no path", Digest() + "  \n", false},
      {"absolute", Digest() + "  /etc/passwd\n", false},
      {"parent", Digest() + "  ../zImage\n", false},
      {"parent inside", Digest() + "  texts/../../x\n", false},
      {"dot part", Digest() + "  ./zImage\n", false},
      {"empty part", Digest() + "  texts//x\n", false},
      {"trailing slash", Digest() + "  texts/\n", false},
      {"backslash", Digest() + "  a\\b\n", false},
      {"carriage return", Digest() + "  zImage\r\n", false},
      {"listed twice", Digest() + "  zImage\n" + Digest() + " *zImage\n", false},
      {"blank line", Digest() + "  zImage\n\n", false},
  };
  for (const ParseCase& c : cases) {
    UPDT_MANIFEST manifest;
    std::string error;
    EXPECT_EQ(UPDTManifestParse(c.text, &manifest, &error), c.valid) << c.name << ": " << error;
    // A refusal must also give the caller a reason to report, whichever rule was broken.
    if (!c.valid) {
      EXPECT_FALSE(error.empty()) << c.name;
    }
  }
}

TEST(ManifestParse, ReadsBackWhatItWrites) {
  UPDT_MANIFEST written;
  UPDTDigest digest{};
  // The bytes run 0, 7, 14 up to 31 * 7 = 217, so no two are equal and a byte written or read out
  // of place would show.
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 7);
  written.digests["zImage"] = digest;
  // With its first byte changed, the second entry's digest differs from the first's, so digests
  // swapped between paths would fail the comparison. The second path also has a space, which must
  // survive the round trip.
  digest[0] = 0xff;
  written.digests["packages/a b.spk"] = digest;
  UPDT_MANIFEST read;
  std::string error;
  ASSERT_TRUE(UPDTManifestParse(UPDTManifestText(written), &read, &error)) << error;
  EXPECT_EQ(read.digests, written.digests);
}

TEST(ManifestFileList, ListsEveryRegularFileButTheManifestPair) {
  TempDir dir("manifest");
  WriteFile(dir / "zImage", "k");
  WriteFile(dir / "SHA256SUMS", "m");
  WriteFile(dir / "SHA256SUMS.sig", "s");
  // A hidden, empty file still counts as a patch file and has to appear in the list.
  WriteFile(dir / ".update_plimboot1", "");
  WriteFileWithDirs(dir / "texts/enu/strings", "t");
  WriteFileWithDirs(dir / "texts/SHA256SUMS", "a file like any other below the top");
  std::vector<std::string> files;
  std::string error;
  ASSERT_TRUE(UPDTPatchFileList(dir.path().c_str(), &files, &error)) << error;
  // The order is part of the result: paths are sorted by byte value, so '.' comes before 't', and
  // "texts/SHA256SUMS" before "texts/enu/strings" because 'S' is below 'e'.
  EXPECT_EQ(files, (std::vector<std::string>{".update_plimboot1", "texts/SHA256SUMS", "texts/enu/strings", "zImage"}));
}

TEST(ManifestFileList, RefusesWhatIsNeitherFileNorDirectory) {
  // Each kind gets a fresh directory, so the one odd entry in it is what causes the refusal.
  for (const char* kind : {"link", "dangling link", "fifo", "link to a directory"}) {
    TempDir dir("manifest");
    WriteFile(dir / "zImage", "k");
    mkdir((dir / "sub").c_str(), 0755);
    std::string kind_name = kind;
    // This entry sits one level down, so the walk has to refuse it below the top as well.
    if (kind_name == "link") {
      ASSERT_EQ(symlink("zImage", (dir / "sub/rd.gz").c_str()), 0);
    }
    if (kind_name == "dangling link") {
      ASSERT_EQ(symlink("/nowhere", (dir / "rd.gz").c_str()), 0);
    }
    if (kind_name == "fifo") {
      ASSERT_EQ(mkfifo((dir / "rd.gz").c_str(), 0644), 0);
    }
    // A walk that followed this link would list files from outside the patch directory.
    if (kind_name == "link to a directory") {
      ASSERT_EQ(symlink("/etc", (dir / "texts").c_str()), 0);
    }
    std::vector<std::string> files;
    std::string error;
    EXPECT_FALSE(UPDTPatchFileList(dir.path().c_str(), &files, &error)) << kind;
    // Checking the text ties the refusal to the kind of entry; a directory that merely could not
    // be read would not pass here.
    EXPECT_NE(error.find("not a regular file or directory"), std::string::npos) << kind << ": " << error;
  }
}

// A patch of two files whose check passed.
class CheckedPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "zImage", "new kernel");
    WriteFile(dir_ / "rd.gz", "new ramdisk");
    std::string error;
    // The digests come from the two files just written, so the manifest matches them by
    // construction and no signature is involved. The recorded files and directories are what later
    // looks are compared with. If this fails, the test body does not run.
    ASSERT_TRUE(UPDTPatchDigests(dir_.path().c_str(), true, &auth_.manifest, &auth_.files, &auth_.directories, &error))
        << error;
    // Set by hand to stand for a passed check. Without it the later comparison accepts any
    // directory, as the unchecked case below shows.
    auth_.checked = true;
  }

  TempDir dir_{"signed"};
  UPDT_AUTHENTICITY auth_;
};

TEST_F(CheckedPatch, NoticesAFileChangedOrAddedAfterTheCheck) {
  EXPECT_TRUE(UPDTPatchUnchanged(auth_, dir_.path().c_str()));
  WriteFile(dir_ / "uboot_do_upd.sh", "echo");
  EXPECT_FALSE(UPDTPatchUnchanged(auth_, dir_.path().c_str()));
  // Adding and removing a file moves the directory's modification time, yet the patch must pass
  // again. That time is therefore not part of the comparison.
  unlink((dir_ / "uboot_do_upd.sh").c_str());
  EXPECT_TRUE(UPDTPatchUnchanged(auth_, dir_.path().c_str()));
  // Same size, same content even: a file written again is not the file that was read.
  WriteFile(dir_ / "zImage", "new kernel");
  EXPECT_FALSE(UPDTPatchUnchanged(auth_, dir_.path().c_str()));
  // The directory has just been changed, but an authenticity that was never checked has nothing to
  // compare with and passes.
  UPDT_AUTHENTICITY unchecked;
  EXPECT_TRUE(UPDTPatchUnchanged(unchecked, dir_.path().c_str()));
}

TEST_F(CheckedPatch, NoticesADirectoryAddedOrMadeWritableByOthers) {
  // An empty directory adds nothing to the list of files, so only the recorded directories can
  // give it away.
  ASSERT_EQ(mkdir((dir_ / "noflashupdate").c_str(), 0755), 0);
  EXPECT_FALSE(UPDTPatchUnchanged(auth_, dir_.path().c_str()));
  ASSERT_EQ(rmdir((dir_ / "noflashupdate").c_str()), 0);
  EXPECT_TRUE(UPDTPatchUnchanged(auth_, dir_.path().c_str()));
  // No entry has changed here; the refusal comes from the mode of the patch directory itself,
  // which would let others add or replace entries.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  EXPECT_FALSE(UPDTPatchUnchanged(auth_, dir_.path().c_str()));
}

TEST_F(CheckedPatch, OpensToRunOnlyTheSignedFileNotThroughALink) {
  // The names below are resolved against the working directory, which the whole test process
  // shares. This descriptor is the way back to the old one at the end.
  wlib::Fd saved(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  std::string refusal;
  // The digest is computed from the same descriptor that is handed back, so the offset must be
  // rewound. Otherwise the read below would start at the end and return 0.
  wlib::Fd kernel(UPDTOpenChecked(AT_FDCWD, "zImage", &auth_.manifest, &refusal));
  EXPECT_GE(kernel.fd, 0) << refusal;
  char first = 0;
  EXPECT_EQ(read(kernel.fd, &first, 1), 1);  // at its start again after the digest
  EXPECT_EQ(first, 'n');
  WriteFile(dir_ / "rd.gz", "forged ramdisk");
  EXPECT_EQ(UPDTOpenChecked(AT_FDCWD, "rd.gz", &auth_.manifest, &refusal), -1);
  EXPECT_EQ(refusal, "rd.gz: its digest does not match the signed manifest");
  ASSERT_EQ(symlink("zImage", "H2OFFT-Lx64"), 0);
  // With a null manifest there is no digest to compare, so the link alone causes this refusal.
  EXPECT_EQ(UPDTOpenChecked(AT_FDCWD, "H2OFFT-Lx64", nullptr, &refusal), -1);  // a link, checked or not
  WriteFile(dir_ / "uboot_do_upd.sh", "echo");
  // This file was written after the manifest was made, so it is refused for being unlisted, a
  // different reason from a wrong digest.
  EXPECT_EQ(UPDTOpenChecked(AT_FDCWD, "uboot_do_upd.sh", &auth_.manifest, &refusal), -1);
  EXPECT_EQ(refusal, "uboot_do_upd.sh: not listed in the signed manifest");
  EXPECT_EQ(fchdir(saved.fd), 0);
}

TEST(ManifestCoverage, ADirectoryIsCoveredByAListedPathBelowIt) {
  UPDT_MANIFEST manifest;
  // The digests stay zero because coverage looks at the paths alone.
  manifest.digests["packages/a.spk"] = {};
  manifest.digests["texts/enu/strings"] = {};
  manifest.digests["packagesX"] = {};
  // An empty result means that every directory is covered. "texts" counts through a file two
  // levels below it.
  EXPECT_EQ(UPDTUncoveredDirectory(manifest, {"packages", "texts", "texts/enu"}), "");
  EXPECT_EQ(UPDTUncoveredDirectory(manifest, {"packages", "noflashupdate"}), "noflashupdate");
  // "texts/en" is a prefix of "texts/enu/strings", but the next character is 'u' and not '/', so a
  // bare prefix comparison would wrongly accept it.
  EXPECT_EQ(UPDTUncoveredDirectory(manifest, {"texts/en"}), "texts/en");
  EXPECT_EQ(UPDTUncoveredDirectory(manifest, {"packagesX"}), "packagesX");  // a file, not a directory of it
}

TEST(ManifestFileList, RootOnlyRefusesAnEntryOthersMayWrite) {
  TempDir dir("manifest");
  WriteFileWithDirs(dir / "packages/a.spk", "p");
  UPDT_PATCH_ENTRIES entries;
  std::string error;
  // With true, each entry must be root's and writable by root alone. The test therefore has to run
  // as root, which is also why the message below names uid 0.
  ASSERT_TRUE(UPDTPatchEntries(dir.path().c_str(), true, &entries, &error)) << error;
  EXPECT_EQ(entries.directories, std::vector<std::string>{"packages"});
  // 0664 adds write permission for the group only, and that is already too much.
  ASSERT_EQ(chmod((dir / "packages/a.spk").c_str(), 0664), 0);
  EXPECT_FALSE(UPDTPatchEntries(dir.path().c_str(), true, &entries, &error));
  EXPECT_EQ(error, "packages/a.spk: owned by uid 0 with mode 0664 (must be root's, writable by root alone)");
  // The same tree passes without the root-only demand, so the mode was the one thing wrong with
  // it.
  EXPECT_TRUE(UPDTPatchEntries(dir.path().c_str(), false, &entries, &error)) << error;
}

TEST_F(CheckedPatch, InstalledImagesMustHaveTheSignedDigests) {
  TempDir mount("bootmnt");
  PLIM_BOOT_IMAGE table[PLIM_BOOT_IMAGE_COUNT];
  PLIMBootImageTableCopy(table, PLIM_BOOT_IMAGE_COUNT);
  // Only the kernel row is marked present. The other rows are not looked for, so the mount
  // directory need not hold their images.
  for (PLIM_BOOT_IMAGE& row : table) row.present = std::string(row.patch_name) == "zImage";
  UPDT_BOOT_PATHS paths{};
  paths.mount = mount.path().c_str();
  // The manifest pointer is still null, so this passes although the mount directory is empty.
  EXPECT_TRUE(UPDTInstalledImagesAuthentic(paths, table, PLIM_BOOT_IMAGE_COUNT));  // not checked
  paths.manifest = &auth_.manifest;
  // What counts is the prepared image, the one the commit puts in place, not the live one.
  WriteFile(mount / ".zImage.new", "new kernel");
  WriteFile(mount / "zImage", "old kernel");
  EXPECT_TRUE(UPDTInstalledImagesAuthentic(paths, table, PLIM_BOOT_IMAGE_COUNT));
  WriteFile(mount / ".zImage.new", "forged kernel");
  EXPECT_FALSE(UPDTInstalledImagesAuthentic(paths, table, PLIM_BOOT_IMAGE_COUNT));
  // A missing prepared image for a present row is a failure, not a row to skip.
  unlink((mount / ".zImage.new").c_str());
  EXPECT_FALSE(UPDTInstalledImagesAuthentic(paths, table, PLIM_BOOT_IMAGE_COUNT));
}

}  // namespace
