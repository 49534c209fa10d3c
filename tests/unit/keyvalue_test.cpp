// key=value files: trimming, line matching, reading, atomic rewriting, checking, the log-line append
// and the yes/no platform flag.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "wlib/error.h"
#include "wlib/keyvalue.h"

// Internal form of WLIBCConfKeyIsYes that reads the given file instead of the system information file.
int WLIBCConfKeyIsYesAt(const char* path, const char* key);

namespace {

class KeyValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvtest.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const char* name) const { return dir_ + "/" + name; }

  std::string Write(const char* name, const std::string& content) const {
    std::string p = Path(name);
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Names in the directory other than the ones given (left-over temporary files).
  std::vector<std::string> Extra(const std::vector<std::string>& known) const {
    std::vector<std::string> extra;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      bool is_known = false;
      for (const auto& k : known) is_known = is_known || k == name;
      if (!is_known) extra.push_back(name);
    }
    return extra;
  }

  std::string dir_;
};

// ---- trimming and splitting -------------------------------------------------------------------

TEST(StrTrimSpace, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x \n", "x"},
      {"\"a b\"", "a b"},
      {" \"a b\" \r\n", "a b"},
      {"\"\"", ""},
      {"\"", "\""},
      {"\"a", "\"a"},
      {"'a'", "'a'"},
      {"\"\"x\"\"", "\"x\""},  // one pair only
      {"\v a \f", "\v a \f"},  // only tab, LF, CR and space are blanks
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    char in_place[64];
    snprintf(in_place, sizeof in_place, "%s", c.in);
    EXPECT_EQ(WLIBCStrTrimSpace(in_place, nullptr), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(in_place, c.out);

    char src[64];
    char dst[64];
    snprintf(src, sizeof src, "%s", c.in);
    memset(dst, 'Z', sizeof dst);
    EXPECT_EQ(WLIBCStrTrimSpace(src, dst), static_cast<int>(strlen(c.out)));
    EXPECT_STREQ(dst, c.out);
    EXPECT_STREQ(src, c.in);  // source untouched when a destination is given
  }
}

TEST(StrTrimSpace, RejectsNullSourceAndOverlap) {
  WLIBCErrorSet(0, "", 0);
  EXPECT_EQ(WLIBCStrTrimSpace(nullptr, nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  EXPECT_STREQ(WLIBCErrorGetFile(), "str_trim_space");

  char text[] = "  abc  ";
  EXPECT_EQ(WLIBCStrTrimSpace(text, text + 1), -1);
  EXPECT_EQ(WLIBCStrTrimSpace(text, text + strlen(text)), -1);  // at the NUL still overlaps
  EXPECT_STREQ(text, "  abc  ");
  EXPECT_EQ(WLIBCStrTrimSpace(text, text), 3);  // the source itself: in place
  EXPECT_STREQ(text, "abc");
}

TEST(StrSep, SkipsEmptyTokens) {
  char text[] = "==a==b=";
  char* cursor = text;
  EXPECT_STREQ(WLIBCStrSep(&cursor, "="), "a");
  EXPECT_STREQ(WLIBCStrSep(&cursor, "="), "b");
  EXPECT_EQ(WLIBCStrSep(&cursor, "="), nullptr);
  EXPECT_EQ(WLIBCStrSep(&cursor, "="), nullptr);

  char only[] = "===";
  cursor = only;
  EXPECT_EQ(WLIBCStrSep(&cursor, "="), nullptr);

  EXPECT_EQ(WLIBCStrSep(nullptr, "="), nullptr);
  cursor = nullptr;
  EXPECT_EQ(WLIBCStrSep(&cursor, "="), nullptr);
  cursor = only;
  EXPECT_EQ(WLIBCStrSep(&cursor, nullptr), nullptr);
}

TEST(FileLineKeyMatch, Cases) {
  struct Case {
    const char* line;
    const char* key;
    int match;
  } cases[] = {
      {"a=1\n", "a", 1},
      {"  a \t= 1\n", "a", 1},
      {"\"a\"=1\n", "a", 1},
      {"A=1\n", "a", 0},
      {"ab=1\n", "a", 0},
      {"==a=1\n", "a", 1},
      {"#a=1\n", "#a", 0},
      {";a=1\n", ";a", 0},
      {" #a=1\n", "#a", 1},  // a blank before the mark makes it an ordinary line
      {"a\n", "a", 1},       // no '=': the whole line is the key part
  };
  for (const auto& c : cases) {
    char line[64];
    snprintf(line, sizeof line, "%s", c.line);
    EXPECT_EQ(WLIBCFileLineKeyMatch(line, c.key), c.match) << c.line;
  }
  char line[] = "k=v";
  EXPECT_EQ(WLIBCFileLineKeyMatch(line, "k"), 1);
  EXPECT_STREQ(line, "k");  // cut at the first '='
  EXPECT_EQ(WLIBCFileLineKeyMatch(nullptr, "k"), 0);
  EXPECT_EQ(WLIBCFileLineKeyMatch(line, nullptr), 0);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
}

// ---- reading -----------------------------------------------------------------------------------

TEST_F(KeyValueTest, GetKeyValueCases) {
  std::string p = Write("conf",
                        "# comment=x\n"
                        ";semi=x\n"
                        " #hash=lead\n"
                        "quoted =  \"a b\"  \n"
                        "inner=\" a b \"\n"
                        "plain=abc\n"
                        "empty=\n"
                        "blank=   \n"
                        "dq=\"\"\n"
                        "eq=x=y=z\n"
                        "\"qkey\"=qv\n"
                        "crlf=win\r\n"
                        "noeq\n"
                        "Case=upper\n"
                        "last=no-newline");
  struct Case {
    const char* key;
    int result;
    const char* value;
  } cases[] = {
      {"quoted", 4, "a b"}, {"inner", 6, " a b "}, {"plain", 4, "abc"}, {"blank", 1, ""},  {"dq", 1, ""},
      {"eq", 6, "x=y=z"},     {"qkey", 3, "qv"},   {"crlf", 4, "win"}, {"#hash", 5, "lead"},
      {"last", 11, "no-newline"},
  };
  for (const auto& c : cases) {
    char buf[64];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), c.key, buf, sizeof buf, 0), c.result) << c.key;
    EXPECT_STREQ(buf, c.value) << c.key;
  }
  for (const char* missing : {"comment", "# comment", "semi", ";semi", "empty", "noeq", "case", "nokey"}) {
    char buf[8] = "keep";
    WLIBCErrorSet(0, "", 0);
    EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), missing, buf, sizeof buf, 0), 0) << missing;
    EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_KEY_NOT_FOUND) << missing;
    EXPECT_STREQ(WLIBCErrorGetFile(), "file_get_key_value");
    EXPECT_STREQ(buf, "keep");
  }
}

TEST_F(KeyValueTest, GetKeyValueBufferSizes) {
  std::string p = Write("conf", "k=abcdef\n");
  char buf[8] = "keep";
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "k", nullptr, 0, 0), 7);  // length query
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "k", buf, 6, 0), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_NOSPACE);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "k", buf, 0, 0), -1);
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "k", buf, 7, 0), 7);
  EXPECT_STREQ(buf, "abcdef");
}

TEST_F(KeyValueTest, GetKeyValueDuplicates) {
  std::string p = Write("conf", "a=1\nb=2\na=3\n");
  char buf[8];
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "a", buf, sizeof buf, 0), 2);
  EXPECT_STREQ(buf, "1");
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "a", buf, sizeof buf, WLIB_KV_LAST_MATCH), 2);
  EXPECT_STREQ(buf, "3");

  // First occurrence empty: not found, even though a later one has a value.
  p = Write("conf2", "a=\na=2\n");
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "a", buf, sizeof buf, 0), 0);
  // Last-occurrence mode skips occurrences without a value.
  p = Write("conf3", "a=1\na=\n");
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "a", buf, sizeof buf, WLIB_KV_LAST_MATCH), 2);
  EXPECT_STREQ(buf, "1");

  // A too-long earlier occurrence does not matter when the last one fits; a too-long last one
  // fails without touching the buffer.
  p = Write("conf4", "a=123456789\na=1\n");
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "a", buf, sizeof buf, WLIB_KV_LAST_MATCH), 2);
  p = Write("conf5", "a=1\na=123456789\n");
  snprintf(buf, sizeof buf, "keep");
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "a", buf, sizeof buf, WLIB_KV_LAST_MATCH), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_NOSPACE);
  EXPECT_STREQ(buf, "keep");
}

TEST_F(KeyValueTest, GetKeyValueFailures) {
  char buf[8];
  std::string p = Write("conf", "a=1\n");
  struct Case {
    const char* path;
    const char* key;
    char* buf;
    size_t size;
    int flags;
    int code;
  } cases[] = {
      {nullptr, "a", buf, sizeof buf, 0, WLIB_ERR_BAD_PARAM},
      {p.c_str(), nullptr, buf, sizeof buf, 0, WLIB_ERR_BAD_PARAM},
      {p.c_str(), "a", nullptr, 4, 0, WLIB_ERR_BAD_PARAM},
      {p.c_str(), "a", buf, sizeof buf, -1, WLIB_ERR_BAD_PARAM},
      {"/nonexistent/conf", "a", buf, sizeof buf, 0, WLIB_ERR_OPEN},
      {dir_.c_str(), "a", buf, sizeof buf, 0, WLIB_ERR_OPEN},
  };
  for (const auto& c : cases) {
    WLIBCErrorSet(0, "", 0);
    EXPECT_EQ(WLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
    EXPECT_EQ(WLIBCErrorGetCode(), c.code);
  }
}

TEST_F(KeyValueTest, GetKeyValueOddContent) {
  // Binary bytes, an embedded NUL, a huge line and no final line feed.
  std::string huge(1 << 20, 'x');
  std::string content = std::string("\x01\xff\x00junk=1\n", 10) + "big=" + huge + "\n" +
                        std::string("nul=a\0b\n", 8) + "tail=end";
  std::string p = Write("conf", content);
  std::vector<char> buf(huge.size() + 1);
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "big", buf.data(), buf.size(), 0), static_cast<int>(huge.size() + 1));
  EXPECT_TRUE(std::string(buf.data()) == huge);
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "nul", buf.data(), buf.size(), 0), 2);  // the value ends at the NUL
  EXPECT_STREQ(buf.data(), "a");
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "tail", buf.data(), buf.size(), 0), 4);
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "junk", buf.data(), buf.size(), 0), 0);
}

}  // namespace
