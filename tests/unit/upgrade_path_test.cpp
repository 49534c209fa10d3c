// Upgrade-path rules: intermediate releases, unsupported packages, build order and the upgrade line.
#include "upgrade_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "unsupported_packages.h"
#include "wlib/keyvalue.h"

namespace {

// The log hook is handed only the text of a line, so captured lines have to live at namespace
// scope. SetUp empties the vector before each test, which is what lets a test expect an empty log
// or an exact count.
std::vector<std::string> g_update_log;
void CaptureUpdateLog(const char* line) { g_update_log.push_back(line); }

// ExtraMsg is compared by equality, so every character counts. The header brings its own two
// breaks, and package names follow it joined by a single one.
constexpr const char kHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in KLS 6.0. You must "
    "uninstall/disable the packages below before upgrading to KLS 6.0.</span><br><br>";

// The defaults describe an upgrade that is accepted: installed 6.1 build 7300, patch 7.0 build
// 8100. Each test changes just the fields its rule depends on and then calls Check, so a refusal
// can be traced to that change.
class UpgradePathTest : public test_support::TempDirTest {
 protected:
  UpgradePathTest() : TempDirTest("upgradetest") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    message_ = dir_ + "/update.message";
    packages_ = dir_ + "/packages";
    std::filesystem::create_directory(packages_);
    // env_ keeps raw pointers into message_ and packages_. Assigning to either string after this
    // line could leave env_ dangling.
    env_ = {message_.c_str(), packages_.c_str(), CaptureUpdateLog};
    g_update_log.clear();

    sys_ = {};
    sys_.majorversion = 6;
    sys_.minorversion = 1;
    // version is major * 100 + minor, here 6 * 100 + 1, and is set by hand. Tests can therefore
    // lower it while majorversion stays 6, which keeps the major version rule out of the way.
    sys_.version = 601;
    sys_.buildphase = 4;
    sys_.buildnumber = 7300;
    snprintf(sys_.productversion, sizeof sys_.productversion, "6.1");
    patch_ = {};
    patch_.majorversion = 7;
    patch_.version = 700;
    patch_.buildnumber = 8100;
    snprintf(patch_.productversion, sizeof patch_.productversion, "7.0");
  }
  // Turns a package on with an empty regular file at <packages>/<id>/enabled. The temporary stream
  // closes at the end of its statement, so the marker is on disk when this returns. Enabling a row
  // twice is harmless.
  void Enable(int row) const {
    std::string d = packages_ + "/" + kUPDTUnsupportedPackages[row].id;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/enabled") << "";
  }

  // Presetting result_ to -100 shows whether the call wrote a result code at all.
  int Check(int network, int same) {
    result_ = -100;
    return UPDTCheckUpgradePathIn(&env_, &sys_, &patch_, network, same, &result_);
  }

  // The extramsg value, or "<none>".
  std::string ExtraMsg() const {
    // The buffer has to hold the header plus all twelve display names, the longest message these
    // tests expect.
    char buf[2048] = {};
    if (WLIBCFileGetKeyValue(message_.c_str(), "extramsg", buf, sizeof buf, 0) <= 0) return "<none>";
    return buf;
  }

  std::string message_, packages_;
  UPDT_UPGRADE_PATH_ENV env_{};
  UPDT_SYS_INFO sys_{};
  UPDT_PATCH_INFO patch_{};
  int result_ = -100;
};

TEST(UnsupportedPackages, TableShape) {
  int same = 0;
  for (int i = 0; i < UPDT_UNSUPPORTED_PACKAGE_COUNT; ++i) {
    const UPDT_UNSUPPORTED_PACKAGE& p = kUPDTUnsupportedPackages[i];
    // A fatal assertion, because the string calls below would dereference a null id or name.
    ASSERT_TRUE(p.id && p.display_name && *p.id && *p.display_name);
    EXPECT_EQ(strchr(p.id, '/'), nullptr) << p.id;  // one directory name under the packages root
    same += strcmp(p.id, p.display_name) == 0;
    // Comparing with earlier rows only still covers every pair once.
    for (int j = 0; j < i; ++j) EXPECT_STRNE(p.id, kUPDTUnsupportedPackages[j].id);
  }
  // Eight rows use the id as the display name. Adding or renaming such a row means changing this
  // count.
  EXPECT_EQ(same, 8);
}

// The versions sit on both sides of each step: 500 and 499, 403 and 402, 201 and 200. Moving a
// threshold by one breaks a case.
TEST_F(UpgradePathTest, IntermediateReleaseByVersion) {
  struct Case {
    int version;
    const char* message;
  } cases[] = {
      {502, "Please upgrade to KLS 5.2-5565 first."}, {500, "Please upgrade to KLS 5.2-5565 first."},
      {499, "Please upgrade to KLS 5.0 first."},      {403, "Please upgrade to KLS 5.0 first."},
      {402, "Please upgrade to KLS 4.3 first."},      {201, "Please upgrade to KLS 4.3 first."},
      {200, "Please upgrade to KLS 2.1 first."},      {150, "Please upgrade to KLS 2.1 first."},
  };
  for (const Case& c : cases) {
    // Without this, a message left by the previous case could satisfy the comparison.
    std::filesystem::remove(message_);
    // One below 5565, the build that PackageRuleLimits shows passing the release rule.
    sys_.buildnumber = 5564;
    sys_.version = c.version;
    Enable(0);  // the package rule is not reached
    EXPECT_EQ(Check(0, 1), -1) << c.version;
    EXPECT_EQ(result_, UPDT_RC_UPGRADE_FIRST) << c.version;
    EXPECT_EQ(ExtraMsg(), c.message) << c.version;
  }
  // A refused upgrade must not log the upgrade line.
  EXPECT_TRUE(g_update_log.empty());
}

TEST_F(UpgradePathTest, PackagesReportedInCheckOrder) {
  // The last build the package rule covers; 7278 passes in PackageRuleLimits.
  sys_.buildnumber = 7277;
  // Row 11 is enabled before row 2, so the expected order cannot come from the order of creation.
  Enable(11);
  Enable(2);
  EXPECT_EQ(Check(0, 0), -1);
  EXPECT_EQ(result_, UPDT_RC_UPGRADE_FIRST);
  EXPECT_EQ(ExtraMsg(), std::string(kHeader) + kUPDTUnsupportedPackages[2].display_name + "<br>" +
                            kUPDTUnsupportedPackages[11].display_name);
  EXPECT_TRUE(g_update_log.empty());

  // Every row: the first ten in order, then the twelfth before the eleventh.
  for (int row = 0; row < UPDT_UNSUPPORTED_PACKAGE_COUNT; ++row) Enable(row);
  std::string expected = kHeader;
  // Display names in the order they are checked. A new table row needs a place here and a higher
  // loop bound below.
  const int order[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 10};
  for (int i = 0; i < 12; ++i)
    expected += std::string(i ? "<br>" : "") + kUPDTUnsupportedPackages[order[i]].display_name;
  EXPECT_EQ(Check(0, 0), -1);
  // The earlier two-package message is still in the file, so equality also shows that it is
  // replaced, not extended.
  EXPECT_EQ(ExtraMsg(), expected);
}

TEST_F(UpgradePathTest, PackageRuleLimits) {
  // A marker that is not a regular file does not count.
  sys_.buildnumber = 5565;
  // Here "enabled" is a directory. Row 0 is then unusable for Enable, which is why row 1 is turned
  // on next.
  std::filesystem::create_directories(packages_ + "/" + kUPDTUnsupportedPackages[0].id + "/enabled");
  EXPECT_EQ(Check(0, 0), 0);

  Enable(1);
  EXPECT_EQ(Check(0, 0), -1);
  EXPECT_EQ(result_, UPDT_RC_UPGRADE_FIRST);

  std::filesystem::remove(message_);
  // Row 1 is still enabled, so it is the build number alone that lets this pass.
  sys_.buildnumber = 7278;
  EXPECT_EQ(Check(0, 0), 0);
  EXPECT_EQ(ExtraMsg(), "<none>");

  // Row 1 is still enabled and 7000 lies between the refused builds 5565 and 7277, so only the
  // network flag explains the pass.
  sys_.buildnumber = 7000;  // network install skips both the release and the package rules
  EXPECT_EQ(Check(1, 0), 0);
  EXPECT_EQ(ExtraMsg(), "<none>");
}

// An equal build passes with either flag, a newer one passes without them, and an older one is
// refused even with both.
TEST_F(UpgradePathTest, BuildOrder) {
  struct Case {
    int installed, patch, network, same, ret;
  } cases[] = {
      {8100, 8100, 0, 0, -1}, {8100, 8101, 0, 0, 0}, {8100, 8099, 0, 0, -1}, {8100, 8100, 0, 1, 0},
      {8100, 8099, 0, 1, -1}, {8100, 8100, 1, 0, 0}, {8100, 8099, 1, 1, -1}, {3000, 3000, 1, 0, 0},
  };
  for (const Case& c : cases) {
    sys_.buildnumber = c.installed;
    // Version 301 with build 3000 would meet the release rule, so the last case also shows a
    // network install skipping it.
    sys_.version = 301;
    patch_.buildnumber = c.patch;
    EXPECT_EQ(Check(c.network, c.same), c.ret) << c.installed << " " << c.patch << " " << c.network << c.same;
    EXPECT_EQ(result_, c.ret == 0 ? -100 : UPDT_RC_NOT_NEWER);
  }
  // Unlike the release and package rules, this refusal leaves no message.
  EXPECT_EQ(ExtraMsg(), "<none>");
}

TEST_F(UpgradePathTest, MajorVersionOneOrLess) {
  sys_.majorversion = 1;
  // Both flags are at their most permissive, so the refusal can only come from majorversion.
  // sys_.version is still 601, which shows that the rule does not go by that field.
  EXPECT_EQ(Check(1, 1), -1);
  EXPECT_EQ(result_, UPDT_RC_UPGRADE_PATH_BAD);
  // Restored so that the second refusal is due to the patch alone.
  sys_.majorversion = 6;
  patch_.majorversion = 0;
  EXPECT_EQ(Check(1, 1), -1);
  EXPECT_EQ(result_, UPDT_RC_UPGRADE_PATH_BAD);
  EXPECT_TRUE(g_update_log.empty());
}

TEST_F(UpgradePathTest, UpgradeLine) {
  ASSERT_EQ(Check(0, 0), 0);
  // With no productversion the line is built from major, minor and buildphase, giving 6.1.4 before
  // the build number.
  sys_.productversion[0] = '\0';
  ASSERT_EQ(Check(0, 0), 0);
  // Fatal, because the next lines index both entries.
  ASSERT_EQ(g_update_log.size(), 2U);
  EXPECT_EQ(g_update_log[0], "Upgrade from version 6.1.7300 to version 7.0.8100");
  EXPECT_EQ(g_update_log[1], "Upgrade from version 6.1.4.7300 to version 7.0.8100");
}

TEST_F(UpgradePathTest, BadArguments) {
  EXPECT_EQ(UPDTCheckUpgradePathIn(&env_, nullptr, &patch_, 0, 0, &result_), -1);
  EXPECT_EQ(UPDTCheckUpgradePathIn(&env_, &sys_, nullptr, 0, 0, &result_), -1);
  EXPECT_EQ(UPDTCheckUpgradePathIn(&env_, &sys_, &patch_, 0, 0, nullptr), -1);
  EXPECT_EQ(UPDTCheckUpgradePathIn(nullptr, &sys_, &patch_, 0, 0, &result_), -1);
  // Check is not used here, so result_ still has its initial value and must keep it through every
  // null argument.
  EXPECT_EQ(result_, -100);
}

}  // namespace
