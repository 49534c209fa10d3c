// The table of statuses: what the trial and the docs read must name one meaning per status and letter.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "result_codes.h"

namespace {

struct Row {
  const char* name;
  int status;
  std::string_view letter;
};

#define UPDT_STATUS_TEST_ROW(name, status, letter, meaning) {#name, status, letter},
const Row kRows[] = {UPDT_STATUS_TABLE(UPDT_STATUS_TEST_ROW)};
#undef UPDT_STATUS_TEST_ROW

TEST(StatusTable, EachStatusAndLetterHasOneMeaning) {
  std::set<std::pair<int, std::string>> seen;
  std::set<std::string> names;
  std::map<int, int> rows_per_status;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(seen.emplace(row.status, std::string(row.letter)).second) << "a second meaning for the same record";
    EXPECT_TRUE(names.insert(row.name).second);
    EXPECT_TRUE(row.letter.empty() || row.letter == "A" || row.letter == "P" || row.letter == "C");
    EXPECT_GT(row.status, 0);
    EXPECT_LT(row.status, 256);  // it is also an exit status
    ++rows_per_status[row.status];
  }
  // A status with two meanings is told apart by letters set on every row.
  for (const Row& row : kRows) {
    if (rows_per_status[row.status] > 1) {
      EXPECT_FALSE(row.letter.empty()) << row.name;
    }
  }
}

}  // namespace
