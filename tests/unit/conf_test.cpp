// Platform flags: the dual-head reader with its markers.
#include "wlib/conf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "test_support.h"

namespace {

// Exercises a reader that settles a yes/no platform answer from a remembered int, two marker files
// and the support_dual_head line of an information file. Tests set up the file and markers in a
// temporary directory, then pass known as -1, which makes the reader look at the disk. It stores
// its answer in known and leaves the matching marker behind, so a case that must reach the file
// first removes old markers.
class DualHeadTest : public test_support::TempDirTest {
 protected:
  DualHeadTest() : TempDirTest("dualheadtest") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    conf_ = dir_ + "/pliminfo.conf";
    yes_ = dir_ + "/.dualhead";
    no_ = dir_ + "/.not.dualhead";
  }
  void Conf(const std::string& value) const {
    std::ofstream(conf_, std::ios::trunc) << "unique=x\nsupport_dual_head=" << value << "\n";
  }
  static void Touch(const std::string& p) { std::ofstream(p) << ""; }
  int Read(int* known) const { return WLIBCConfSupportDualHeadAt(known, conf_.c_str(), yes_.c_str(), no_.c_str()); }
  // symlink_status does not follow links, so a dangling link counts as present.
  static bool Exists(const std::string& p) {
    return std::filesystem::symlink_status(p).type() != std::filesystem::file_type::not_found;
  }

  std::string conf_, yes_, no_;
};

TEST_F(DualHeadTest, ReadsTheFileOnceAndLeavesAMarker) {
  // Letter case and a trailing space do not matter, but the whole word must match: "yess" and an
  // empty value both read as 0.
  struct Case {
    const char* value;
    int answer;
  } cases[] = {{"yes", 1}, {"YES", 1}, {"yes ", 1}, {"no", 0}, {"yess", 0}, {"", 0}};
  for (const Case& c : cases) {
    std::filesystem::remove(yes_);
    std::filesystem::remove(no_);
    Conf(c.value);
    int known = -1;
    EXPECT_EQ(Read(&known), c.answer) << c.value;
    EXPECT_EQ(known, c.answer);
    EXPECT_EQ(Exists(yes_), c.answer == 1) << c.value;
    EXPECT_EQ(Exists(no_), c.answer == 0) << c.value;
  }
  std::filesystem::remove(no_);
  std::filesystem::remove(conf_);
  int known = -1;
  EXPECT_EQ(Read(&known), 0);  // no information file
  EXPECT_TRUE(Exists(no_));
}

TEST_F(DualHeadTest, MarkersWinOverTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "markers count only when root owns them: needs root";
  Conf("yes");
  Touch(no_);
  int known = -1;
  EXPECT_EQ(Read(&known), 0);
  EXPECT_FALSE(Exists(yes_));

  Conf("no");
  Touch(yes_);  // both: the dual-head marker wins
  known = -1;
  EXPECT_EQ(Read(&known), 1);
}

TEST_F(DualHeadTest, AnswerIsRemembered) {
  Conf("yes");
  int known = -1;
  ASSERT_EQ(Read(&known), 1);
  Conf("no");
  std::filesystem::remove(yes_);
  Touch(no_);
  // known still holds 1 from the first call, so neither the changed file nor the new marker is
  // consulted.
  EXPECT_EQ(Read(&known), 1);
}

TEST_F(DualHeadTest, PlantedLinkIsNotWrittenThrough) {
  Conf("no");
  std::string victim = dir_ + "/victim";
  std::string planted = dir_ + "/elsewhere";
  ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
  int known = -1;
  // The marker name itself is a link to a file that does not exist.
  EXPECT_EQ(WLIBCConfSupportDualHeadAt(&known, conf_.c_str(), yes_.c_str(), planted.c_str()), 0);
  // Opening the marker through the link would have created victim.
  EXPECT_FALSE(Exists(victim));
}

}  // namespace
