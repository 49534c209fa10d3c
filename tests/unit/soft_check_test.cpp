// Soft pre-update checks: template filling, reason composition, the volume part and the failures.
#include "soft_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "space_check_full_volume.h"
#include "test_support.h"
#include "unsupported_packages.h"
#include "wlib/keyvalue.h"

namespace {

// Free bytes by mount point, shared by the tests in this file because the checks take a plain
// function pointer that can't carry state. SetUp replaces the whole map, so no test sees what an
// earlier one left.
std::map<std::string, uint64_t> g_free_bytes;
// Paths match exactly and an unlisted one reports 0 bytes, so a volume that a test mounts but
// doesn't list here counts as full.
uint64_t FakeAvail(const char* path) {
  auto it = g_free_bytes.find(path);
  return it == g_free_bytes.end() ? 0 : it->second;
}

// The name comes from the table the check itself uses, so renaming a package doesn't break the
// tests. Moving rows can, since the tests pick rows by number.
std::string Entry(int row) {
  return std::string("<li style=\"list-style-position: inside;\">") + kUPDTUnsupportedPackages[row].display_name +
         "</li>";
}

using test_support::ReadFile;
using test_support::WriteFileWithDirs;

// The expected texts below repeat these values word for word, so a changed wording must be changed
// there too.
constexpr const char kStrings[] =
    "not_enough_version=Please update to %s first.\n"
    "incompatible_desc=<b>Incompatible:</b>\n"
    "never_support_desc=<b>Never supported:</b>\n"
    "full_volume_desc=No volume has room.\n"
    "confirm_continue=Continue anyway?\n";

// SetUp lays out a system that passes every check: with nothing enabled, Run() returns 0. Each
// test then spoils one or two things, so the outcome can be traced to them.
class SoftCheckTest : public test_support::TempDirTest {
 protected:
  SoftCheckTest() : TempDirTest("softchecktest") {}
  void SetUp() override {
    // A fatal failure in the base SetUp only returns from that function. The macro ends this one
    // as well, before paths are built on a directory that may not exist.
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    root_ = dir_ + "/root";
    packages_ = dir_ + "/packages";
    reason_ = dir_ + "/customized_reason";
    mounts_ = dir_ + "/mounts";
    patch_ = dir_ + "/volume1/upd@te";
    // The check is told only the program's path, so the patch's VERSION and the texts must lie
    // beside the program, as they do here.
    program_ = patch_ + "/updater";
    strings_ = patch_ + "/texts/enu/strings";
    std::filesystem::create_directories(packages_);
    // env_ keeps raw pointers into the member strings, so these must not be reassigned after this
    // line. The values are given by position and must follow the field order of the struct.
    env_ = {root_.c_str(), packages_.c_str(), reason_.c_str(), mounts_.c_str(), FakeAvail, nullptr};
    SetSystem(7321, 6, 2, "KLS");
    WriteFileWithDirs(patch_ + "/VERSION",
                      "unique=plim_x86\nmajorversion=7\nminorversion=0\nbuildphase=1\nbuildnumber=8100\n"
                      "extractsize=1024\npackageextractsize=1100\nindexdbextractsize=0\nplimhdpackimgextractsize=0\n");
    WriteFileWithDirs(strings_, kStrings);
    // One internal volume with plenty of room: need is 2 x 1100 KiB.
    Volumes("tmpfs /volume1 tmpfs rw,relatime 0 0\n");
    // 100 MiB is 102,400 KiB, far above the 2,200 KiB needed.
    g_free_bytes = {{"/volume1", 100ULL << 20}};
  }
  // Tests call this again after SetUp to replace the 6.2 system of build 7321. The build phase
  // stays 1.
  void SetSystem(int build, int major, int minor, const char* os_name) {
    WriteFileWithDirs(root_ + "/etc.defaults/pliminfo.conf", std::string("unique=plim_x86\nos_name=") + os_name + "\n");
    WriteFileWithDirs(root_ + "/etc.defaults/VERSION",
                      "majorversion=" + std::to_string(major) + "\nminorversion=" + std::to_string(minor) +
                          "\nbuildphase=1\nbuildnumber=" + std::to_string(build) + "\n");
  }
  void Volumes(const std::string& table) const { WriteFileWithDirs(mounts_, table); }
  // The file's presence is what marks a package as enabled; it needs no content.
  void Enable(int row) const { WriteFileWithDirs(packages_ + "/" + kUPDTUnsupportedPackages[row].id + "/enabled", ""); }

  // The language names the folder below texts/ that the strings are read from; SetUp fills only
  // "enu".
  int Run(const char* language = "enu") { return UPDTSoftCheckIn(&env_, program_.c_str(), language); }

  // A key of the reason file, "<none>" when absent.
  std::string Reason(const char* key) const {
    char buf[8192] = {};
    return WLIBCFileGetKeyValue(reason_.c_str(), key, buf, sizeof buf, 0) > 0 ? buf : "<none>";
  }

  std::string root_, packages_, reason_, mounts_, patch_, program_, strings_;
  UPDT_SOFT_CHECK_ENV env_{};
};

// The template is not used as a printf format: "%%" isn't folded to "%", and "%d" or "%n" pass
// through as plain text. A text with stray percent signs therefore can't upset the result.
TEST(SoftCheckTemplate, OnlyTheFirstPlaceholderIsFilledAndOtherPercentsStay) {
  struct Case {
    const char* tmpl;
    const char* expected;
  } cases[] = {
      {"Please update to %s first.", "Please update to KLS 5.2-5565 first."},
      {"%s", "KLS 5.2-5565"},
      {"no placeholder", "no placeholder"},
      {"%s then %s", "KLS 5.2-5565 then %s"},
      {"100%% %d %n %x: %s %p", "100%% %d %n %x: KLS 5.2-5565 %p"},
      {"%", "%"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[UPDT_SOFT_REASON_SIZE];
    size_t n = UPDTSoftCheckFillTemplate(c.tmpl, "KLS 5.2-5565", out, sizeof out);
    EXPECT_STREQ(out, c.expected) << c.tmpl;
    EXPECT_EQ(n, strlen(c.expected));
  }
}

// Seven characters and the terminator fit: "ab", then five of the ten digits, with "cd" lost. The
// return value is the length written, not the 14 that snprintf would report for the uncut text.
TEST(SoftCheckTemplate, LongResultIsCutToTheBuffer) {
  char out[8];
  EXPECT_EQ(UPDTSoftCheckFillTemplate("ab%scd", "0123456789", out, sizeof out), 7U);
  EXPECT_STREQ(out, "ab01234");
}

// Build 5564 is one short of the 5565 named in the message. The 4.2 system is sent to 4.3 instead,
// so the version filled in depends on the system found.
TEST_F(SoftCheckTest, TooOldSystemCannotContinue) {
  struct Case {
    int build, major, minor;
    const char* os_name;
    const char* tmpl;
    const char* reason;
  } cases[] = {
      {5564, 5, 2, "KLS", "Please update to %s first.", "Please update to KLS 5.2-5565 first."},
      {3000, 4, 2, "XOS", "%s needed (100% sure) %d", "XOS 4.3 needed (100% sure) %d"},
      {5564, 5, 2, "KLS", "fixed text", "fixed text"},
  };
  for (const Case& c : cases) {
    SetSystem(c.build, c.major, c.minor, c.os_name);
    WriteFileWithDirs(strings_, std::string("not_enough_version=") + c.tmpl + "\n");
    Enable(0);  // the version rule ends the check before the packages
    EXPECT_EQ(Run(), 62) << c.tmpl;
    EXPECT_EQ(Reason("can_continue"), "no");
    // The exact match also proves that the enabled package of row 0 added nothing to the reason.
    EXPECT_EQ(Reason("reason"), c.reason);
  }
}

TEST_F(SoftCheckTest, TooOldSystemWithoutTemplateGoesOn) {
  // Build 5000 is below 5565, so the version rule would apply; the missing not_enough_version text
  // is what lets the check go on.
  SetSystem(5000, 5, 0, "KLS");
  WriteFileWithDirs(strings_, "confirm_continue=Continue?\n");
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(Reason("can_continue"), "yes");
  EXPECT_EQ(Reason("reason"), "<none>");  // written empty
  EXPECT_NE(ReadFile(reason_).find("reason=\n"), std::string::npos);
}

// The order is fixed: incompatible packages, never supported ones, the volume text, then the
// closing question. Within a group the table's row order counts, so enabling 9 before 0 still
// lists 0 first.
TEST_F(SoftCheckTest, ReasonComposition) {
  const std::string inc = "<b>Incompatible:</b>";
  const std::string never = "<b>Never supported:</b>";
  const std::string full = "No volume has room.<br>";
  // Each part ends with its own "<br>" and the closing text brings another, so the volume case
  // alone reads "No volume has room.<br><br>Continue anyway?".
  const std::string close = "<br>Continue anyway?";
  struct Case {
    const char* name;
    std::vector<int> rows;
    bool full_volume;
    std::string expected;
  } cases[] = {
      {"nothing", {}, false, ""},
      {"one incompatible", {3}, false, inc + Entry(3) + "<br>" + close},
      {"two incompatible in row order", {9, 0}, false, inc + Entry(0) + Entry(9) + "<br>" + close},
      {"never supported only", {11, 10}, false, never + Entry(10) + Entry(11) + "<br>" + close},
      {"both groups", {10, 2}, false, inc + Entry(2) + "<br>" + never + Entry(10) + "<br>" + close},
      {"volume only", {}, true, full + close},
      {"packages and volume", {11}, true, never + Entry(11) + "<br>" + full + close},
  };
  for (const Case& c : cases) {
    // Clears the packages enabled by the previous case, which would otherwise show up in this
    // one's reason.
    std::filesystem::remove_all(packages_);
    std::filesystem::create_directories(packages_);
    for (int row : c.rows) Enable(row);
    // 1000 << 10 is 1,000 KiB, less than the 2,200 KiB needed.
    g_free_bytes["/volume1"] = c.full_volume ? 1000 << 10 : 100ULL << 20;
    // 62 means only that there is something to report. Whether the user may go on is told by
    // can_continue, which is "yes" here and "no" for a system that is too old.
    EXPECT_EQ(Run(), c.expected.empty() ? 0 : 62) << c.name;
    EXPECT_EQ(Reason("can_continue"), "yes") << c.name;
    EXPECT_EQ(Reason("reason"), c.expected.empty() ? "<none>" : c.expected) << c.name;
  }
}

TEST_F(SoftCheckTest, PackagesAreListedWhateverTheBuild) {
  // This system is newer than the patch, which is build 8100 of 7.0.
  SetSystem(9000, 7, 1, "KLS");
  Enable(1);
  EXPECT_EQ(Run(), 62);
  EXPECT_NE(Reason("reason").find(Entry(1)), std::string::npos);
}

TEST_F(SoftCheckTest, MissingTextsAreEmpty) {
  // No closing text and no headings: the reason still ends with "<br>".
  WriteFileWithDirs(strings_, "unrelated=1\n");
  Enable(0);
  Enable(10);
  EXPECT_EQ(Run(), 62);
  // Each group's entry is followed by its "<br>", and the last one belongs to the closing text,
  // which is empty here.
  EXPECT_EQ(Reason("reason"), Entry(0) + "<br>" + Entry(10) + "<br><br>");
}

TEST_F(SoftCheckTest, MissingStringsFileFailsWithoutReasonFile) {
  // An old reason file is laid down first, so the test shows that a failed run removes it and
  // doesn't leave a stale "yes" behind.
  WriteFileWithDirs(reason_, "can_continue=yes\nreason=old\n");
  EXPECT_EQ(Run("deu"), 62);
  EXPECT_FALSE(std::filesystem::exists(reason_));
  // A directory in the strings file's place is no strings file either.
  std::filesystem::remove(strings_);
  std::filesystem::create_directory(strings_);
  EXPECT_EQ(Run(), 62);
  EXPECT_FALSE(std::filesystem::exists(reason_));
}

TEST_F(SoftCheckTest, UnreadableVersionsFailWithoutReasonFile) {
  std::filesystem::remove(root_ + "/etc.defaults/VERSION");
  EXPECT_EQ(Run(), 62);
  EXPECT_FALSE(std::filesystem::exists(reason_));

  // Puts the system's VERSION back, so that the patch's VERSION is the only one missing in the
  // second half.
  SetSystem(7321, 6, 2, "KLS");
  Enable(0);
  std::filesystem::remove(patch_ + "/VERSION");
  EXPECT_EQ(Run(), 62);
  EXPECT_FALSE(std::filesystem::exists(reason_));
}

TEST_F(SoftCheckTest, PlantedLinkAtReasonFileIsNotFollowed) {
  std::string victim = dir_ + "/victim";
  WriteFileWithDirs(victim, "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), reason_.c_str()), 0);
  // Gives the check a reason to write; the file must be replaced for the test to mean anything.
  Enable(0);
  EXPECT_EQ(Run(), 62);
  EXPECT_EQ(ReadFile(victim), "precious\n");
  struct stat st;
  // lstat looks at the path itself. stat would follow a link that was still there and report the
  // victim as a regular file.
  ASSERT_EQ(lstat(reason_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// The volume part alone: need is 2 x 1100 = 2200 KiB.
class FullVolumeTest : public SoftCheckTest {
 protected:
  int Check(std::string* section) {
    UPDT_PATCH_INFO patch = {};
    patch.packageextractsize = 1100;
    char buf[UPDT_SOFT_REASON_SIZE];
    // Leaves the buffer without a terminator, so a check that passes has to write the empty string
    // itself.
    memset(buf, 'x', sizeof buf);
    int ret = CheckPackageSizeFullVolumeIn(mounts_.c_str(), FakeAvail, &patch, strings_.c_str(), buf, sizeof buf);
    *section = buf;
    return ret;
  }
};

// Room must exceed the need: 2,201 KiB passes and 2,200 doesn't. One internal volume with room is
// enough, external ones count neither for nor against, and with no internal volume to judge the
// check passes.
TEST_F(FullVolumeTest, RoomDecidesTheSection) {
  struct Case {
    const char* name;
    const char* table;
    std::map<std::string, uint64_t> free_kib;
    int expected;
  } cases[] = {
      {"enough", "v /volume1 ext4 rw 0 0\n", {{"/volume1", 2201}}, 0},
      {"exactly need is not enough", "v /volume1 ext4 rw 0 0\n", {{"/volume1", 2200}}, -1},
      {"second internal has room",
       "v /volume1 ext4 rw 0 0\nu /volumeUSB1 vfat rw 0 0\nv /volume2 ext4 rw 0 0\n",
       {{"/volume1", 10}, {"/volumeUSB1", 1 << 30}, {"/volume2", 5000}},
       0},
      {"no volume at all", "", {}, 0},
      {"external volumes only", "u /volumeUSB1 vfat rw 0 0\nx /volumeX1 ext4 rw 0 0\n", {{"/volumeUSB1", 0}}, 0},
      {"read-only internal is not listed",
       "v /volume1 ext4 ro 0 0\nu /volumeSATA1 ext4 rw 0 0\n",
       {{"/volume1", 1 << 30}},
       0},
      {"internal too small beside a large external",
       "u /volumeUSB1 vfat rw 0 0\nv /volume1 ext4 rw 0 0\n",
       {{"/volumeUSB1", 1 << 30}, {"/volume1", 100}},
       -1},
  };
  for (const Case& c : cases) {
    Volumes(c.table);
    g_free_bytes.clear();
    for (const auto& [path, kib] : c.free_kib) g_free_bytes[path] = kib << 10;
    std::string section;
    EXPECT_EQ(Check(&section), c.expected) << c.name;
    EXPECT_EQ(section, c.expected == 0 ? "" : "No volume has room.<br>") << c.name;
  }
}

TEST_F(FullVolumeTest, UnreadableMountTableTellsTheUser) {
  // SetUp's 100 MiB on /volume1 still stand, so the failure comes from the missing table and not
  // from a lack of room.
  std::filesystem::remove(mounts_);
  std::string section;
  EXPECT_EQ(Check(&section), -1);
  EXPECT_EQ(section, "No volume has room.<br>");
  // Without the text the section is the line break alone.
  WriteFileWithDirs(strings_, "confirm_continue=x\n");
  EXPECT_EQ(Check(&section), -1);
  EXPECT_EQ(section, "<br>");
}

}  // namespace
