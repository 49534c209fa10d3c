// The run's version records: each read once, when first asked for, and the patch's unique on its own.
#include "version_records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "test_support.h"

namespace {

using test_support::TempDir;
using test_support::WriteFile;
using test_support::WriteFileWithDirs;

constexpr const char kInstalled[] = "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"7135\"\n";
constexpr const char kPatch[] =
    "unique=\"plim_x86_model9\"\nmajorversion=\"7\"\nminorversion=\"0\"\nbuildphase=\"1\"\nbuildnumber=\"8100\"\n"
    "extractsize=\"300000\"\npackageextractsize=\"1100\"\nindexdbextractsize=\"12\"\n"
    "plimhdpackimgextractsize=\"34\"\n";

// A record changed or broken after its first read is not read again: every step sees the same values.
TEST(VersionRecordsTest, EachRecordIsReadOnce) {
  TempDir dir("version_records_test");
  WriteFileWithDirs(dir / "etc.defaults/pliminfo.conf", "unique=\"plim_x86_model9\"\n");
  WriteFile(dir / "etc.defaults/VERSION", kInstalled);
  WriteFileWithDirs(dir / "patch/VERSION", kPatch);
  std::string patch_dir = dir / "patch";
  UPDTVersionRecords records(dir.path().c_str(), patch_dir.c_str());

  int result = -1;
  ASSERT_NE(records.Installed(&result), nullptr);
  ASSERT_NE(records.Patch(&result), nullptr);
  ASSERT_STREQ(records.InstalledBuild(), "7135");
  bool usable = false;
  ASSERT_STREQ(records.PatchUnique(&usable), "plim_x86_model9");

  WriteFile(dir / "etc.defaults/VERSION", "buildnumber=\"9\"\n");
  WriteFile(dir / "patch/VERSION", "");
  const UPDT_SYS_INFO* sys = records.Installed(&result);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->buildnumber, 7135);
  const UPDT_PATCH_INFO* patch = records.Patch(&result);
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(patch->buildnumber, 8100);
  EXPECT_STREQ(records.InstalledBuild(), "7135");
  EXPECT_STREQ(records.PatchUnique(&usable), "plim_x86_model9");
}

// A record that cannot be read stays so, with the reader's result code.
TEST(VersionRecordsTest, AnUnreadableRecordKeepsItsResult) {
  TempDir dir("version_records_test");
  WriteFileWithDirs(dir / "patch/VERSION", "unique=\"plim_x86_model9\"\n");
  std::string patch_dir = dir / "patch";
  UPDTVersionRecords records(dir.path().c_str(), patch_dir.c_str());
  int result = 0;
  EXPECT_EQ(records.Installed(&result), nullptr);
  EXPECT_EQ(result, UPDT_RC_SYS_UNIQUE);
  EXPECT_EQ(records.Patch(&result), nullptr);
  EXPECT_EQ(result, UPDT_RC_PATCH_VERSION);
  EXPECT_EQ(records.InstalledBuild(), nullptr);
  WriteFile(dir / "patch/VERSION", kPatch);
  EXPECT_EQ(records.Patch(&result), nullptr);
}

// A small update compares the unique alone: a VERSION without the size fields still has one, and an
// empty or owner-unreadable file is told from one without a unique.
TEST(VersionRecordsTest, ThePatchUniqueAlone) {
  struct Case {
    const char* what;
    const char* content;
    mode_t mode;
    const char* unique;  // null: none
    bool usable;
  };
  const Case cases[] = {
      {"unique only", "unique=\"plim_x86_model9\"\n", 0644, "plim_x86_model9", true},
      {"no unique", "buildnumber=\"8100\"\n", 0644, nullptr, true},
      {"empty", "", 0644, nullptr, false},
      {"not readable by its owner", "unique=\"plim_x86_model9\"\n", 0044, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("version_records_test");
    WriteFile(dir / "VERSION", c.content, c.mode);
    UPDTVersionRecords records(dir.path().c_str(), dir.path().c_str());
    bool usable = !c.usable;
    const char* unique = records.PatchUnique(&usable);
    EXPECT_EQ(usable, c.usable);
    if (c.unique) {
      EXPECT_STREQ(unique, c.unique);
    } else {
      EXPECT_EQ(unique, nullptr);
    }
  }
}

}  // namespace
