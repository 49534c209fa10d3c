// Checksum records: the line parser, file samples, verification of a directory, the scratch file of
// the tool's output, the one-line record of a staged archive and the data-line builder.
#include "wlib/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using test_support::ReadFile;
using test_support::WriteFile;

// A directory with a stand-in for the appliance's "cksum -o 3 FILE" (the system cksum behind an
// option check), a tool that always fails, and a private scratch file.
class ChecksumTest : public ::testing::Test {
 protected:
  // Lays out the patch directory with the tools and the scratch file beside it, not in it, so they
  // do not mix with the files under test.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    dir_ = root_ + "/patch";
    ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
    tool_ = root_ + "/cksum-o3";
    // exec makes cksum's exit status the script's own, and a call without "-o 3" ends with 2, so a
    // wrong command line makes the tests fail.
    WriteFile(tool_, "#!/bin/sh\n[ \"$1\" = -o ] && [ \"$2\" = 3 ] || exit 2\nshift 2\nexec cksum \"$@\"\n", 0755);
    bad_tool_ = root_ + "/cksum-fails";
    // Prints a plausible line before it fails, so a caller that ignored the exit status would show
    // up.
    WriteFile(bad_tool_, "#!/bin/sh\necho 1 2 x\nexit 1\n", 0755);
    scratch_ = root_ + "/cksum.tmp";
  }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  // Path of /dev/null relative to the patch directory (the record holds relative paths).
  // /dev/null by a path inside the directory (a record may not climb out with "..").
  std::string DevNullRel() const {
    std::filesystem::path link = std::filesystem::path(dir_) / "devices";
    if (!std::filesystem::exists(link)) std::filesystem::create_directory_symlink("/dev", link);
    return "devices/null";
  }

  // Builds a record line with the code under test. A position of -1 lets it pick the sample
  // position at random, so two calls for one file may give different lines that both verify. On
  // failure the test is marked failed and an empty string returned.
  std::string Line(const std::string& rel, int64_t position = -1, WLIB_CKSUM_ENTRY* entry = nullptr) {
    char line[600];
    int rc = WLIBCChecksumLineMake(dir_.c_str(), rel.c_str(), tool_.c_str(), position, line, sizeof line, entry);
    EXPECT_EQ(rc, 0) << rel;
    return rc == 0 ? line : "";
  }

  // Splits at any whitespace: 0 checksum, 1 size, 2 path, 3 sample field, 4 sum. A path with
  // blanks would shift the later ones.
  static std::vector<std::string> Fields(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> f;
    std::string w;
    while (in >> w) f.push_back(w);
    return f;
  }

  // Verification looks for the record as checksum.plim in the directory, so the text is put there
  // first.
  int Verify(const std::string& record, WLIB_CKSUM_VERIFY_INFO* info = nullptr) {
    WriteFile(P("checksum.plim"), record);
    return WLIBCPatchChecksumVerifyWith(dir_.c_str(), tool_.c_str(), scratch_.c_str(), info);
  }

  test_support::TempDir tmp_{"cksumtest"};
  std::string root_, dir_, tool_, bad_tool_, scratch_;
};

// --- the line parser -----------------------------------------------------------------------------

TEST(ChecksumParseTest, DataLineFields) {
  // The path is what the checksum tool printed after the size, blanks included; the sample field
  // and the sample sum are the line's last two fields.
  struct Case {
    const char* line;
    const char* checksum;
    const char* size;
    const char* path;
    const char* sample;
    const char* sum;
  } cases[] = {
      {"  123\t45   zImage 50 7\n", "123", "45", "zImage", "50", "7"},
      {"123 45 a b 50 7\n", "123", "45", "a b", "50", "7"},
      {"123 45 dir/two  blanks\tand a tab 50 7 \t\n", "123", "45", "dir/two  blanks\tand a tab", "50", "7"},
      {"123 45 p 50 7", "123", "45", "p", "50", "7"},
      // A field longer than its maximum is cut there and the rest becomes the next field.
      {"12345678901234567890 p 1 2\n", "123456789012345", "67890", "p", "1", "2"},
  };
  // The path is what remains between both ends: in "123 45 a b 50 7" the front gives 123 and 45,
  // the back 7 and 50, and "a b" is left. In the last row the checksum keeps 15 digits and the
  // other five, 67890, become the size.
  for (const Case& c : cases) {
    WLIB_CKSUM_LINE l;
    ASSERT_EQ(WLIBCChecksumLineParse(c.line, &l), 0) << c.line;
    EXPECT_STREQ(l.checksum, c.checksum) << c.line;
    EXPECT_STREQ(l.size, c.size) << c.line;
    EXPECT_STREQ(l.path, c.path) << c.line;
    EXPECT_STREQ(l.sample, c.sample) << c.line;
    EXPECT_STREQ(l.sum, c.sum) << c.line;
  }

  WLIB_CKSUM_LINE l;
  EXPECT_EQ(WLIBCChecksumLineParse("1 2 p 4\n", &l), WLIB_ERR_FORMAT);
  EXPECT_EQ(WLIBCChecksumLineParse("1 2 p 4 \t\n", &l), WLIB_ERR_FORMAT);
  EXPECT_EQ(WLIBCChecksumLineParse("1 2  \n", &l), WLIB_ERR_FORMAT);
  EXPECT_EQ(WLIBCChecksumLineParse("", &l), WLIB_ERR_FORMAT);
  // A path the field cannot hold whole would name another file.
  EXPECT_EQ(WLIBCChecksumLineParse(("1 2 " + std::string(256, 'a') + " 3 4\n").c_str(), &l), WLIB_ERR_FORMAT);
  // 255 characters is the longest path accepted; one more is refused, where an overlong checksum
  // would be cut.
  ASSERT_EQ(WLIBCChecksumLineParse(("1 2 " + std::string(255, 'a') + " 3 4\n").c_str(), &l), 0);
  EXPECT_EQ(strlen(l.path), 255U);
}

// The tag must match in case and length and be followed by a blank; blanks between # and the tag
// are allowed, and three values have to follow.
TEST(ChecksumParseTest, SummaryLine) {
  struct Case {
    const char* line;
    int rc;
  } cases[] = {
      {"#Plimcksum 1 2 3\n", 0},
      {"# \tPlimcksum 1 2 3", 0},
      {"#Plimcksum 1 2\n", WLIB_ERR_FORMAT},
      {"#plimcksum 1 2 3\n", WLIB_ERR_FORMAT},
      {"#PlimcksumX 1 2 3\n", WLIB_ERR_FORMAT},
      {"#Plimcksum1 2 3 4\n", WLIB_ERR_FORMAT},
      {"#Plimcksu 1 2 3\n", WLIB_ERR_FORMAT},
      {"#\n", WLIB_ERR_FORMAT},
      {"Plimcksum 1 2 3\n", WLIB_ERR_FORMAT},
  };
  for (const auto& c : cases) {
    WLIB_CKSUM_SUMMARY s;
    EXPECT_EQ(WLIBCChecksumSummaryParse(c.line, &s), c.rc) << c.line;
  }
  WLIB_CKSUM_SUMMARY s;
  // The values are converted without a check: x becomes 0 and a negative total is kept.
  ASSERT_EQ(WLIBCChecksumSummaryParse("#Plimcksum -5 20 x\n", &s), 0);
  EXPECT_EQ(s.size_total, -5);
  EXPECT_EQ(s.sample_total, 20);
  EXPECT_EQ(s.sum_total, 0);
}

// --- file samples --------------------------------------------------------------------------------

TEST_F(ChecksumTest, SamplePositionAdjustment) {
  // Bytes 1, 2, ..., 10: a sum names the bytes that were read.
  std::string ten;
  // Four bytes in a row from start p sum to 4p + 10, a different number for each start, so the sum
  // proves where reading began: 22 means start 3.
  for (char c = 1; c <= 10; ++c) ten += c;
  WriteFile(P("ten"), ten);
  WriteFile(P("five"), std::string("\x01\x02\x03\x04\x05", 5));
  WriteFile(P("three"), "abc");
  struct Case {
    const char* file;
    int64_t size, position, want_position, want_sum;
  } cases[] = {
      {"ten", 10, 0, 0, 1 + 2 + 3 + 4},    {"ten", 10, 6, 6, 7 + 8 + 9 + 10},   {"ten", 10, 7, 3, 4 + 5 + 6 + 7},
      {"ten", 10, 9, 5, 6 + 7 + 8 + 9},    {"five", 5, 2, 1, 2 + 3 + 4 + 5},    {"five", 5, 4, 0, 1 + 2 + 3 + 4},
      {"three", 3, 0, 0, 'a' + 'b' + 'c'}, {"three", 3, 2, 0, 'a' + 'b' + 'c'},
  };
  for (const auto& c : cases) {
    // The call takes size plus position, as the record stores it, and gives back the position
    // alone. For the third row 17 goes in; four bytes from 7 would pass the end at 10, so the
    // start moves back by four to 3. In the five-byte file position 2 cannot move back that far
    // and becomes 1, the last start with four bytes left. A file under four bytes is read whole
    // from 0.
    int64_t pos = c.size + c.position;
    int64_t sum = -1;
    int64_t size = -1;
    ASSERT_EQ(WLIBCFileSampleGet(P(c.file).c_str(), &pos, &sum, &size), 0) << c.file << " " << c.position;
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(pos, c.want_position) << c.file << " " << c.position;
    EXPECT_EQ(sum, c.want_sum) << c.file << " " << c.position;
  }
}

// Files with no bytes to sample give a fixed position and sum for their type, whatever position
// was passed in. A link is measured itself: its size is the length of its target's text, 11, and
// 51 - 11 leaves position 40, which is also the sum.
TEST_F(ChecksumTest, SampleFileTypes) {
  WriteFile(P("empty"), "");
  ASSERT_EQ(mkfifo(P("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("some-target", P("lnk").c_str()), 0);  // 11 characters, target absent
  struct Case {
    std::string path;
    int64_t in, size, position, sum;
  } cases[] = {
      {P("empty"), 99, 0, 0, 2767},
      {P("fifo"), 5, 0, 51, 1824},
      {"/dev/null", -1, 0, 130, 1814},
      {P("lnk"), 11 + 40, 11, 40, 40},  // nothing is read through the link
  };
  for (const auto& c : cases) {
    int64_t pos = c.in;
    int64_t sum = -1;
    int64_t size = -1;
    ASSERT_EQ(WLIBCFileSampleGet(c.path.c_str(), &pos, &sum, &size), 0) << c.path;
    EXPECT_EQ(size, c.size) << c.path;
    EXPECT_EQ(pos, c.position) << c.path;
    EXPECT_EQ(sum, c.sum) << c.path;
  }
  // A block device, where this machine lets us make one.
  if (mknod(P("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
    int64_t pos = 3;
    int64_t sum = 0;
    int64_t size = 0;
    ASSERT_EQ(WLIBCFileSampleGet(P("blk").c_str(), &pos, &sum, &size), 0);
    EXPECT_EQ(pos, 117);
    EXPECT_EQ(sum, 2552);
    EXPECT_EQ(size, 0);
  }
}

TEST_F(ChecksumTest, SampleRandomPositionFitsFourBytes) {
  WriteFile(P("f"), std::string(1000, 'x'));
  for (int i = 0; i < 50; ++i) {
    // -1 asks for a random position; the result must lie in 0 to 996, where 996 is the last start
    // with four bytes left in 1000.
    int64_t pos = -1;
    int64_t sum = 0;
    int64_t size = 0;
    ASSERT_EQ(WLIBCFileSampleGet(P("f").c_str(), &pos, &sum, &size), 0);
    EXPECT_GE(pos, 0);
    EXPECT_LE(pos, 996);
    EXPECT_EQ(sum, 4 * 'x');
    // The stored field gives back exactly this sample.
    int64_t again = size + pos;
    int64_t sum2 = 0;
    int64_t size2 = 0;
    ASSERT_EQ(WLIBCFileSampleGet(P("f").c_str(), &again, &sum2, &size2), 0);
    EXPECT_EQ(again, pos);
    EXPECT_EQ(sum2, sum);
  }
}

// Field 9 is below the size of 10 and would mean a negative position; 110 means position 100,
// where nothing can be read.
TEST_F(ChecksumTest, SampleFailuresLeaveOutputsAlone) {
  WriteFile(P("ten"), "0123456789");
  ASSERT_EQ(mkdir(P("sub").c_str(), 0755), 0);
  struct Case {
    std::string path;
    int64_t in;
    int rc;
  } cases[] = {
      {P("gone"), 5, WLIB_ERR_STAT},
      {P("ten"), 9, WLIB_ERR_SAMPLE_FIELD},       // sample field below the size
      {P("ten"), 10 + 100, WLIB_ERR_SHORT_READ},  // far past the end: nothing to read
  };
  for (const auto& c : cases) {
    int64_t pos = c.in;
    // No real sum or size is negative, so a -7 that survives shows the output was not written.
    int64_t sum = -7;
    int64_t size = -7;
    EXPECT_EQ(WLIBCFileSampleGet(c.path.c_str(), &pos, &sum, &size), c.rc) << c.path << " " << c.in;
    EXPECT_EQ(pos, c.in);
    EXPECT_EQ(sum, -7);
    EXPECT_EQ(size, -7);
  }
}

// --- the tool's output in the scratch file -------------------------------------------------------

TEST_F(ChecksumTest, CksumOutputMatch) {
  // Only the first two fields of the first line count, and as whole fields: 1234 does not pass for
  // 123, and a blank first line fails even with the right numbers on the second.
  struct Case {
    const char* content;
    int rc;
  } cases[] = {
      {"123 45 name\n", 0},
      {" \t123\t45\n", 0},
      {"123 45", 0},
      {"123 46 name\n", WLIB_ERR_FORMAT},
      {"1234 45 name\n", WLIB_ERR_FORMAT},
      {"123\n", WLIB_ERR_FORMAT},
      {"\n123 45\n", WLIB_ERR_FORMAT},
      {"", WLIB_ERR_FORMAT},
  };
  for (const auto& c : cases) {
    WriteFile(scratch_, c.content);
    EXPECT_EQ(WLIBCCksumOutputMatchAt(scratch_.c_str(), "123", "45"), c.rc) << c.content;
  }
  unlink(scratch_.c_str());
  EXPECT_EQ(WLIBCCksumOutputMatchAt(scratch_.c_str(), "123", "45"), WLIB_ERR_OPEN);
  // A planted link is not read through.
  WriteFile(P("planted"), "123 45\n");
  // The target's content would match, so only refusing to open the link gives this error.
  ASSERT_EQ(symlink(P("planted").c_str(), scratch_.c_str()), 0);
  EXPECT_EQ(WLIBCCksumOutputMatchAt(scratch_.c_str(), "123", "45"), WLIB_ERR_OPEN);
}

// --- verification of a directory -----------------------------------------------------------------

class ChecksumRecordTest : public ChecksumTest {
 protected:
  // The base must run first: P and Line need dir_ and tool_.
  void SetUp() override {
    ChecksumTest::SetUp();
    WriteFile(P("zImage"), "kernel image bytes\n");
    WriteFile(P("three"), "abc");
    ASSERT_EQ(symlink("zImage", P("lnk").c_str()), 0);
    ASSERT_EQ(mkdir(P("boot").c_str(), 0755), 0);
    WriteFile(P("boot/grub.conf"), "menu\n");
    // Line also fills e_ with each line's numbers, which Summary adds up, so a file added here
    // needs its own entry in e_ or the totals no longer fit good_.
    good_ = Line("zImage", -1, &e_[0]) + Line("three", -1, &e_[1]) + Line("lnk", -1, &e_[2]) +
            Line("boot/grub.conf", -1, &e_[3]);
  }
  std::string Summary() const {
    WLIB_CKSUM_SUMMARY t = {0, 0, 0};
    for (const auto& e : e_) {
      t.size_total += e.size;
      t.sample_total += e.sample_field;
      t.sum_total += e.sum;
    }
    char line[128];
    EXPECT_EQ(WLIBCChecksumSummaryMake(&t, line, sizeof line), 0);
    return line;
  }
  std::string good_;
  WLIB_CKSUM_ENTRY e_[4] = {};
};

// Sizes are compared as text, so a leading zero fails. A link's line has checksum 0 and a sum
// equal to its position: lnk points to zImage, six characters, so field 11 means position 5 and
// sum 5. For a character device the sample field is free, as 12345 shows, but the sum has to be
// 1814.
TEST_F(ChecksumRecordTest, RecordCases) {
  const std::string summary = Summary();
  const std::string first = Line("zImage");
  const std::vector<std::string> f = Fields(first);
  const std::string dev = DevNullRel();
  std::string no_newline = good_;
  no_newline.pop_back();
  std::string wrong_summary = summary;
  wrong_summary.replace(wrong_summary.rfind(' '), std::string::npos, " 1\n");
  const std::string long_path(300, 'a');

  struct Case {
    const char* name;
    std::string record;
    int rc;
  } cases[] = {
      {"data lines only", good_, 0},
      {"data lines and summary", good_ + summary, 0},
      {"summary with blanks after the mark", good_ + "# \t" + summary.substr(1), 0},
      {"last line without newline", no_newline, 0},
      {"lines after the summary are not read", good_ + summary + "garbage\n\n#Other\n", 0},
      {"summary only", summary, WLIB_ERR_FORMAT},
      {"empty record", "", WLIB_ERR_FORMAT},
      {"wrong tag", good_ + "#PlimCksum" + summary.substr(10), WLIB_ERR_FORMAT},
      {"wrong total", good_ + wrong_summary, WLIB_ERR_FORMAT},
      {"empty line before the summary", good_ + "\n" + summary, WLIB_ERR_FORMAT},
      {"empty line at the start", "\n" + good_, WLIB_ERR_FORMAT},
      {"four fields", f[0] + " " + f[1] + " zImage " + f[3] + "\n", WLIB_ERR_FORMAT},
      {"checksum differs", "9" + first, WLIB_ERR_FORMAT},
      // Each line's tool output stays with its line when the tools run ahead of the check.
      {"more lines than are read ahead", good_ + good_ + good_, 0},
      {"checksum differs after many lines", good_ + good_ + "9" + first, WLIB_ERR_FORMAT},
      {"size as other text", f[0] + " 0" + f[1] + " zImage " + f[3] + " " + f[4] + "\n", WLIB_ERR_FORMAT},
      {"sample sum differs", f[0] + " " + f[1] + " zImage " + f[3] + " " + f[4] + "1\n", WLIB_ERR_FORMAT},
      {"sample field below the size",
       f[0] + " " + f[1] + " zImage " + std::to_string(std::stoll(f[1]) - 1) + " " + f[4] + "\n",
       WLIB_ERR_SAMPLE_FIELD},
      {"negative sample field", f[0] + " " + f[1] + " zImage -1 " + f[4] + "\n", WLIB_ERR_SAMPLE_FIELD},
      {"three-byte file", "", 0},  // filled below with the tool's checksum
      {"symbolic link", "0 6 lnk 11 5\n", 0},
      {"symbolic link, sum is not the position", "0 6 lnk 11 6\n", WLIB_ERR_FORMAT},
      {"symbolic link, checksum not 0", "1 6 lnk 11 5\n", WLIB_ERR_FORMAT},
      {"character device", "0 0 " + dev + " 12345 1814\n", 0},
      {"character device, wrong constant", "0 0 " + dev + " 130 1815\n", WLIB_ERR_FORMAT},
      {"vanished file", good_ + "1 2 gone 3 4\n", WLIB_ERR_STAT},
      {"path leaving the directory",
       f[0] + " " + f[1] + " ../" + std::filesystem::path(dir_).filename().string() + "/zImage " + f[3] + " " + f[4] +
           "\n",
       WLIB_ERR_FORMAT},
      {"path too long for the buffer", "1 2 " + long_path.substr(0, 250) + " 3 4\n", WLIB_ERR_STAT},
  };
  // The checksum comes from the tool, so this row is filled at run time: field 3 is size 3 plus
  // position 0, and the sum is 97 + 98 + 99 = 294.
  const std::vector<std::string> three = Fields(Line("three"));
  for (auto& c : cases) {
    if (std::string(c.name) == "three-byte file")
      c.record = three[0] + " 3 three 3 " + std::to_string('a' + 'b' + 'c') + "\n";
  }

  for (const auto& c : cases) {
    EXPECT_EQ(Verify(c.record), c.rc) << c.name << ":\n" << c.record;
  }
}

TEST_F(ChecksumRecordTest, FailureStopsAtItsLine) {
  WLIB_CKSUM_VERIFY_INFO info;
  EXPECT_EQ(Verify(good_ + "1 2 gone 3 4\n" + Line("zImage"), &info), WLIB_ERR_STAT);
  EXPECT_EQ(info.line, 5);
  EXPECT_EQ(info.data_lines, 4);
  EXPECT_STREQ(info.path, "gone");

  EXPECT_EQ(Verify(good_ + Summary(), &info), 0);
  EXPECT_EQ(info.summary, 1);
  EXPECT_EQ(info.data_lines, 4);
}

TEST_F(ChecksumRecordTest, ChangedFileFails) {
  WriteFile(P("checksum.plim"), good_);
  ASSERT_EQ(WLIBCPatchChecksumVerifyWith(dir_.c_str(), tool_.c_str(), scratch_.c_str(), nullptr), 0);
  // The changed byte is in the sample too, wherever that starts: in five bytes four fit only from
  // 0 or 1, and both spans cover the fourth.
  WriteFile(P("boot/grub.conf"), "menX\n");  // same size, other bytes
  EXPECT_EQ(WLIBCPatchChecksumVerifyWith(dir_.c_str(), tool_.c_str(), scratch_.c_str(), nullptr), WLIB_ERR_FORMAT);
}

// A failing tool and a scratch file that cannot be made give the same code; a missing directory is
// an open error, while an empty or null name is refused as no directory.
TEST_F(ChecksumRecordTest, ToolAndDirectoryFailures) {
  WriteFile(P("checksum.plim"), good_);
  EXPECT_EQ(WLIBCPatchChecksumVerifyWith(dir_.c_str(), bad_tool_.c_str(), scratch_.c_str(), nullptr), WLIB_ERR_ACCESS);
  EXPECT_EQ(WLIBCPatchChecksumVerifyWith((root_ + "/none").c_str(), tool_.c_str(), scratch_.c_str(), nullptr),
            WLIB_ERR_OPEN);
  EXPECT_EQ(WLIBCPatchChecksumVerifyWith("", tool_.c_str(), scratch_.c_str(), nullptr), WLIB_ERR_NO_DIR);
  EXPECT_EQ(WLIBCPatchChecksumVerify(nullptr), WLIB_ERR_NO_DIR);
  // Scratch file that cannot be created (its directory is missing).
  EXPECT_EQ(WLIBCPatchChecksumVerifyWith(dir_.c_str(), tool_.c_str(), (root_ + "/no/cksum.tmp").c_str(), nullptr),
            WLIB_ERR_ACCESS);
}

// The link is replaced, not followed: verification passes, the victim keeps its text, and a new
// regular file with mode 0600 takes the name.
TEST_F(ChecksumRecordTest, PlantedScratchLinkLeavesVictimAlone) {
  const std::string victim = root_ + "/victim";
  WriteFile(victim, "precious\n");
  ASSERT_EQ(symlink(victim.c_str(), scratch_.c_str()), 0);
  EXPECT_EQ(Verify(good_), 0);
  EXPECT_EQ(ReadFile(victim), "precious\n");
  struct stat st;
  // lstat looks at the name itself; stat would follow a remaining link and report the victim as a
  // regular file.
  ASSERT_EQ(lstat(scratch_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// A record stream that yields its first line and then fails to read.
ssize_t FailingRead(void* cookie, char* buf, size_t size) {
  auto* rest = static_cast<std::string*>(cookie);
  if (rest->empty()) {
    // Returning 0 would mean a normal end of file; -1 makes stdio set the stream's error flag.
    errno = EIO;
    return -1;
  }
  size_t n = std::min(size, rest->size());
  memcpy(buf, rest->data(), n);  // NOLINT(bugprone-not-null-terminated-result): bytes of a stream
  rest->erase(0, n);
  return static_cast<ssize_t>(n);
}

TEST_F(ChecksumRecordTest, ReadErrorNeverPasses) {
  // With one valid line before it, a read error taken for the end of the file would look like a
  // complete record. The second round fails at the first read. head is a copy because FailingRead
  // uses it up.
  for (std::string head : {Line("zImage"), std::string()}) {
    cookie_io_functions_t io = {FailingRead, nullptr, nullptr, nullptr};
    FILE* f = fopencookie(&head, "r", io);
    ASSERT_NE(f, nullptr);
    setvbuf(f, nullptr, _IONBF, 0);  // NOLINT(cert-err33-c): cannot fail before the first read
    EXPECT_EQ(WLIBCPatchChecksumVerifyStream(f, dir_.c_str(), tool_.c_str(), scratch_.c_str(), nullptr), WLIB_ERR_OPEN);
    fclose(f);  // NOLINT(cert-err33-c): read only
  }
}

// Callers of this entry point see only -1, not the code that tells one cause from another.
TEST_F(ChecksumRecordTest, BootVerifyPatchTurnsCodesIntoMinusOne) {
  EXPECT_EQ(PLIMBootVerifyPatch(dir_.c_str()), -1);  // no record yet
  EXPECT_EQ(PLIMBootVerifyPatch(nullptr), -1);
}

// --- the data-line builder and the one-line record -----------------------------------------------

TEST_F(ChecksumTest, LineMakeRefusesWhatTheRecordCannotCarry) {
  WriteFile(P("a b"), "x");
  WriteFile(P("ok"), "x");
  char line[600];
  EXPECT_EQ(WLIBCChecksumLineMake(dir_.c_str(), "a b", tool_.c_str(), -1, line, sizeof line, nullptr),
            WLIB_ERR_BAD_PARAM);
  // The name is one over the parser's limit of 255. No such file exists, so the parameter error
  // shows that the length is checked before the file is looked up.
  EXPECT_EQ(
      WLIBCChecksumLineMake(dir_.c_str(), std::string(256, 'a').c_str(), tool_.c_str(), -1, line, sizeof line, nullptr),
      WLIB_ERR_BAD_PARAM);
  EXPECT_EQ(WLIBCChecksumLineMake(dir_.c_str(), "gone", tool_.c_str(), -1, line, sizeof line, nullptr), WLIB_ERR_STAT);
  EXPECT_EQ(WLIBCChecksumLineMake(dir_.c_str(), "ok", bad_tool_.c_str(), -1, line, sizeof line, nullptr),
            WLIB_ERR_ACCESS);
  // A line that does not fit the buffer is an error, not a shortened line.
  EXPECT_EQ(WLIBCChecksumLineMake(dir_.c_str(), "ok", tool_.c_str(), -1, line, 8, nullptr), WLIB_ERR_BAD_PARAM);
}

// The record lands beside the archive as checksum.plim and names it without its directory, so it
// verifies there. The working directory is compared because a change to it would affect the whole
// process.
TEST_F(ChecksumTest, OneLineRecordVerifies) {
  const std::string archive = P("PlimUpgrade.tar");
  WriteFile(archive, std::string(5000, 'z') + "end");
  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);

  ASSERT_EQ(WLIBCChecksumRecordWriteWith(archive.c_str(), tool_.c_str()), 0);
  char after[PATH_MAX];
  ASSERT_NE(getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(before, after);

  const std::string record = ReadFile(P("checksum.plim"));
  std::vector<std::string> f = Fields(record);
  ASSERT_EQ(f.size(), 5U) << record;
  EXPECT_EQ(f[1], "5003");
  EXPECT_EQ(f[2], "PlimUpgrade.tar");
  EXPECT_EQ(std::count(record.begin(), record.end(), '\n'), 1);
  EXPECT_EQ(WLIBCPatchChecksumVerifyWith(dir_.c_str(), tool_.c_str(), scratch_.c_str(), nullptr), 0);
}

// The codes follow the stage that failed: no path, archive missing, directory missing, tool
// failing or absent. None of these may change the working directory or touch the old record.
TEST_F(ChecksumTest, OneLineRecordFailures) {
  WriteFile(P("a"), "data");
  WriteFile(P("checksum.plim"), "old\n");
  char before[PATH_MAX];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  struct Case {
    std::string path, tool;
    int rc;
  } cases[] = {
      {"", tool_, WLIB_ERR_NO_DIR},
      {P("missing"), tool_, WLIB_ERR_STAT},
      {root_ + "/nodir/a", tool_, WLIB_ERR_OPEN},
      {P("a"), bad_tool_, WLIB_ERR_ACCESS},
      {P("a"), root_ + "/no-such-tool", WLIB_ERR_ACCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WLIBCChecksumRecordWriteWith(c.path.c_str(), c.tool.c_str()), c.rc) << c.path << " " << c.tool;
    char now[PATH_MAX];
    ASSERT_NE(getcwd(now, sizeof now), nullptr);
    EXPECT_STREQ(now, before);
  }
  EXPECT_EQ(ReadFile(P("checksum.plim")), "old\n");  // a failed tool never leaves a half record
}

TEST_F(ChecksumTest, OneLineRecordFailedWriteLeavesNoRecord) {
  const std::string archive = P("PlimUpgrade.tar");
  WriteFile(archive, std::string(5000, 'z'));
  WriteFile(P("checksum.plim"), "old record\n");
  // A file-size limit below the line's length makes the record's write come up short.
  pid_t pid = fork();
  // The limit is set in a child so that it does not hold for the rest of the test program.
  if (pid == 0) {
    // Left at its default, this signal would kill the child; ignored, the write past the limit
    // fails with an error the code can report.
    signal(SIGXFSZ, SIG_IGN);  // NOLINT(cert-err33-c): a valid signal; the write's error is what is tested
    struct rlimit limit = {8, 8};
    setrlimit(RLIMIT_FSIZE, &limit);
    // An exit status keeps only the low eight bits, so the code is shifted down first; the parent
    // shifts WLIB_ERR_WRITE the same way.
    _exit(WLIBCChecksumRecordWriteWith(archive.c_str(), tool_.c_str()) >> 8);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), WLIB_ERR_WRITE >> 8);
  // Unlike a failed tool, which leaves the old record in place, a failed write leaves none, so
  // half a line cannot be taken for a record.
  EXPECT_FALSE(std::filesystem::exists(P("checksum.plim")));
}

}  // namespace
