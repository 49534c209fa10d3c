// The option parser: each parse starts afresh, whatever the one before it left behind.
#include "command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Args {
  std::vector<std::string> text;
  std::vector<char*> argv;
  explicit Args(std::vector<std::string> a) : text(std::move(a)) {
    for (auto& s : text) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
};

TEST(CommandLineTest, ParseAfterOneThatStoppedInsideAClusterStartsAfresh) {
  // -h ends the parse in the middle of "-hg"; the "g" it did not reach must not leak into the next.
  Args first({"updater", "-hg"});
  UPDT_RUN_STATE state;
  UPDTRunStateReset(state);
  int status = -5;
  testing::internal::CaptureStdout();
  ASSERT_EQ(UPDTParseOptions(first.argc(), first.argv.data(), state, &status), UPDT_OPTIONS_EXIT);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);

  Args second({"updater", "-s", "-v", "/volume2"});
  UPDTRunStateReset(state);
  status = -5;
  ASSERT_EQ(UPDTParseOptions(second.argc(), second.argv.data(), state, &status), UPDT_OPTIONS_CONTINUE);
  EXPECT_EQ(state.group_update, 0);
  EXPECT_EQ(state.success_as_s, 1);
  EXPECT_STREQ(state.volume, "/volume2");
}

}  // namespace
