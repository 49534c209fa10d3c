// Boot-media helpers: the partition listing parser and query, the system partition's device, the
// hardware version.
#include "wlib/boot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <regex>
#include <string>

#include "test_support.h"

namespace {

// Fixture for the tests that need a program or a file on disk; the parser and flag tests need no
// directory and use plain TEST.
class BootTest : public test_support::TempDirTest {
 protected:
  BootTest() : TempDirTest("boottest") {}
  // A listing program that records its arguments, one a line, and prints output.
  std::string FakeSfdisk(const std::string& output, int status = 0) const {
    // Output and the directory's path stand between single quotes in the script, so neither may
    // hold a single quote. The single > truncates, so args holds the last run only.
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + Path("args") + "'\nprintf '%s' '" + output +
                         "'\nexit " + std::to_string(status) + "\n";
    return Write("sfdisk", script, 0755);
  }
};

// A size of -1 marks a line the parser refuses; start and type are not compared for such a row.
struct LineCase {
  const char* line;
  int64_t size;
  uint64_t start;
  uint64_t type;
};

// The second field is the start, the fourth the returned size and the fifth the type in hex; the
// first and third are skipped. The first row thus gives start 2048, size 49152 and type 0x83, with
// 51199 unused. A newline is no separator: in "dev \n 1 2 3 4 " it is the second field and reads
// as 0, so the size is 2 and the type 3.
TEST(RCPartitionLineParse, FieldsAndShapes) {
  const LineCase cases[] = {
      {"/dev/sda1  2048  51199  49152  83  Linux\n", 49152, 2048, 0x83},
      {"/dev/sda3\t1333332\t9999\t7000\tfd\tLinux raid autodetect\n", 7000, 1333332, 0xfd},
      {"   /dev/sda1 \t 63  100 38 ee GPT", 38, 63, 0xee},
      {"/dev/sda2 1 2 3 5 \n", 3, 1, 0x5},
      // The type is the fifth field and must be followed by a blank or tab.
      {"/dev/sda1  2048  51199  49152  83\n", -1, 0, 0},
      {"/dev/sda1  2048  51199  49152  83", -1, 0, 0},
      {"/dev/sda1  2048  51199  49152\n", -1, 0, 0},
      {"", -1, 0, 0},
      {"   \t  ", -1, 0, 0},
      {"\n", -1, 0, 0},
      // Odd values are converted as they stand; a field never borrows the next one's digits.
      {"dev x y z q rest", 0, 0, 0},
      {"dev \n 1 2 3 4 ", 2, 0, 3},
      {"dev 12abc 0 -5 0x1f rest", -5, 12, 0x1f},
      {"dev 99999999999999999999999 0 99999999999999999999999 ffffffffffffffffff x", INT64_MAX, UINT64_MAX, UINT64_MAX},
  };
  for (const LineCase& c : cases) {
    // No row expects 7, so an output the parser failed to set shows up.
    uint64_t start = 7;
    uint64_t type = 7;
    int64_t size = RCPartitionLineParse(c.line, &start, &type);
    EXPECT_EQ(size, c.size) << "[" << c.line << "]";
    if (c.size != -1) {
      EXPECT_EQ(start, c.start) << "[" << c.line << "]";
      EXPECT_EQ(type, c.type) << "[" << c.line << "]";
    }
  }
  EXPECT_EQ(RCPartitionLineParse(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(RCPartitionLineParse("d 1 2 3 4 x", nullptr, nullptr), 3);
}

// Any line gives -1 or the values of its fields, checked against a pattern of the same rule.
TEST(RCPartitionLineParse, AnyShapeOfLine) {
  const std::regex five_fields("^[ \t]*([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]");
  // Listed twice, the blank is drawn twice as often as a digit, which gives more lines with five
  // fields.
  const char alphabet[] = "  \t\n0123456789abfx-+";
  std::mt19937 rng(20240607);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible cases
  for (int round = 0; round < 20000; ++round) {
    std::string line(rng() % 40, ' ');
    // The - 1 keeps out the terminating null, which would end c_str() early while the pattern
    // still saw the whole line.
    for (char& c : line) c = alphabet[rng() % (sizeof alphabet - 1)];
    uint64_t start = 0;
    uint64_t type = 0;
    int64_t size = RCPartitionLineParse(line.c_str(), &start, &type);
    std::smatch m;
    if (!std::regex_search(line, m, five_fields)) {
      EXPECT_EQ(size, -1) << "[" << line << "]";
      continue;
    }
    EXPECT_EQ(size, strtoll(m[4].str().c_str(), nullptr, 10)) << "[" << line << "]";
    EXPECT_EQ(start, strtoull(m[2].str().c_str(), nullptr, 10)) << "[" << line << "]";
    EXPECT_EQ(type, strtoull(m[5].str().c_str(), nullptr, 16)) << "[" << line << "]";
  }
}

// The rest of a cut field is dropped, not passed on as the next field, or the type would not be
// 0x83. At least 21 of the ones must be kept to reach UINT64_MAX, since twenty ones still fit in
// 64 bits.
TEST(RCPartitionLineParse, LongFieldsAreCutNotOverrun) {
  std::string line = "d " + std::string(300, '1') + " 2 " + std::string(200, '9') + " 83 x";
  uint64_t start = 0;
  uint64_t type = 0;
  EXPECT_EQ(RCPartitionLineParse(line.c_str(), &start, &type), INT64_MAX);
  EXPECT_EQ(start, UINT64_MAX);
  EXPECT_EQ(type, 0x83U);
}

TEST_F(BootTest, PartitionQueryRunsTheListingWithTheDeviceArguments) {
  std::string sfdisk = FakeSfdisk("/dev/sda3  1333332  2000000  666669  fd  Linux raid autodetect\\nmore\\n");
  // A bare disk name gets /dev/ in front, so both spellings lead to the same arguments.
  for (const char* disk : {"/dev/sda", "sda"}) {
    uint64_t start = 0;
    uint64_t type = 0;
    EXPECT_EQ(RCPartitionConfigsWith(sfdisk.c_str(), 3, disk, &start, &type), 666669) << disk;
    EXPECT_EQ(start, 1333332U);
    EXPECT_EQ(type, 0xfdU);
    EXPECT_EQ(test_support::ReadFile(Path("args")), "-l\n-uS\n-N3\n/dev/sda\n") << disk;
  }
}

TEST_F(BootTest, PartitionQueryFailures) {
  uint64_t start = 0;
  uint64_t type = 0;
  std::string silent = FakeSfdisk("", 1);
  EXPECT_EQ(RCPartitionConfigsWith(silent.c_str(), 1, "sda", &start, &type), -1);
  // Both scripts have the name sfdisk, so silent must be used before this line replaces it.
  std::string good = FakeSfdisk("/dev/sda1 1 2 3 83 Linux\\n");
  EXPECT_EQ(RCPartitionConfigsWith(good.c_str(), 0, "sda", &start, &type), -1);
  EXPECT_EQ(RCPartitionConfigsWith(good.c_str(), -1, "sda", &start, &type), -1);
  EXPECT_EQ(RCPartitionConfigsWith(good.c_str(), 1, nullptr, &start, &type), -1);
  EXPECT_EQ(RCPartitionConfigsWith(Path("missing").c_str(), 1, "sda", &start, &type), -1);
  // The same program succeeds with valid arguments, so the refusals of 0, -1 and a null disk came
  // from the arguments.
  EXPECT_EQ(RCPartitionConfigsWith(good.c_str(), 1, "sda", &start, &type), 3);
}

// With raid set the answer is /dev/md0 whatever sas says; sas without raid has no answer and gives
// -1 with an empty path.
TEST(WLIBDiskSysDevicePathGet, PlatformFlags) {
  struct {
    int raid;
    int sas;
    int ret;
    const char* path;
  } cases[] = {{0, 0, 0, "/dev/sda1"}, {1, 0, 0, "/dev/md0"}, {1, 1, 0, "/dev/md0"}, {0, 1, -1, ""}};
  for (const auto& c : cases) {
    char buf[32] = {};
    EXPECT_EQ(WLIBDiskSysDevicePathGetFor(c.raid, c.sas, buf, sizeof buf), c.ret) << c.raid << c.sas;
    EXPECT_STREQ(buf, c.path) << c.raid << c.sas;
  }
  // Five bytes hold "/dev" and its terminator: a path that does not fit is cut and still returns
  // 0.
  char small[5];
  EXPECT_EQ(WLIBDiskSysDevicePathGetFor(0, 0, small, sizeof small), 0);
  EXPECT_STREQ(small, "/dev");
  EXPECT_EQ(WLIBDiskSysDevicePathGetFor(0, 0, nullptr, 32), -1);
  EXPECT_EQ(WLIBDiskSysDevicePathGetFor(0, 0, small, 0), -1);
  EXPECT_EQ(WLIBDiskSysDevicePathGet(nullptr, 32), -1);
}

TEST_F(BootTest, HardwareVersionIsCutBeforeTheFirstDashJ) {
  struct {
    const char* content;
    int ret;
    const char* version;
  } cases[] = {
      {"TB1019-j\n", 0, "TB1019"},
      {"TB1019\n", 0, "TB1019\n"},
      {"AB-jC-jD\nsecond-j\n", 0, "AB"},
      {"-j\n", 0, ""},
      {"\n", 0, "\n"},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    std::string path = Write("hw", c.content);
    char buf[32];
    // Filled without a terminator, so the string compared below ends only where the call ended it.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(WLIBHWVersionGetFrom(path.c_str(), buf, sizeof buf), c.ret) << c.content;
    if (c.ret == 0) {
      EXPECT_STREQ(buf, c.version) << c.content;
    }
  }
  // The mark lies past the 31 characters the buffer can hold, so the text is cut by size and the
  // call still succeeds.
  std::string path = Write("hw", std::string(100, 'a') + "-j\n");
  char buf[32];
  EXPECT_EQ(WLIBHWVersionGetFrom(path.c_str(), buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf), std::string(31, 'a'));
  EXPECT_EQ(WLIBHWVersionGetFrom(Path("missing").c_str(), buf, sizeof buf), -1);
  EXPECT_EQ(WLIBHWVersionGetFrom(path.c_str(), nullptr, 32), -1);
}

}  // namespace
