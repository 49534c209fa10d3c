// key=value files: trimming, line matching, reading, atomic rewriting, checking, the log-line append
// and the yes/no platform flag.
#include "wlib/keyvalue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "test_support.h"
#include "wlib/conf.h"
#include "wlib/error.h"

namespace {

using test_support::ReadFile;

// Exercises the helpers on plain strings and on real files under dir_, mostly through tables that
// pair an input with the expected return value and text. Several failure tests clear the last
// error first, so a code left by an earlier call cannot satisfy the check. The table of rewrites
// compares the raw bytes with ReadFile, reads the value back through the getter, and uses Extra to
// show that no temporary file stays behind. Calls that must fail in the middle of a write go
// through RunWithFileSizeLimit, whose forked child keeps the lowered limit away from the other
// tests.
class KeyValueTest : public test_support::TempDirTest {
 protected:
  KeyValueTest() : TempDirTest("kvtest") {}

  // Names in the directory other than the ones given (left-over temporary files).
  std::vector<std::string> Extra(const std::vector<std::string>& known) const {
    // Only unexpected names are reported. An expected file that has vanished goes unnoticed here,
    // so tests that depend on the file also read or stat it.
    std::vector<std::string> extra;
    for (const std::string& name : test_support::Names(dir_)) {
      bool is_known = false;
      for (const auto& k : known) is_known = is_known || k == name;
      if (!is_known) extra.push_back(name);
    }
    return extra;
  }
};

// ---- trimming and splitting -------------------------------------------------------------------

TEST(StrTrimSpace, Cases) {
  // Outer blanks go before the quotes: a quoted a b followed by a space, CR and LF first loses
  // those blanks, and only then do the quotes stand at both ends and come off. A quote at one end
  // only, or a lone one, has no partner and stays.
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
    // The return value is the length of the trimmed text without its terminator, so 0 is a valid
    // result for blank input and only a negative value means failure.
    EXPECT_EQ(WLIBCStrTrimSpace(in_place, nullptr), static_cast<int>(strlen(c.out))) << c.in;
    EXPECT_STREQ(in_place, c.out);

    char src[64];
    char dst[64];
    snprintf(src, sizeof src, "%s", c.in);
    // The filler makes a missing terminator visible: without one, stray Z characters would follow
    // the text and the comparison would fail.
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

  // The text is 7 characters long, so destinations from text + 1 to text + 7 lie inside the source
  // or on its terminator. Both ends of that range are refused before anything is written, which is
  // why the text is still intact afterwards. The start of the source is the one overlapping
  // address that is accepted.
  char text[] = "  abc  ";
  EXPECT_EQ(WLIBCStrTrimSpace(text, text + 1), -1);
  EXPECT_EQ(WLIBCStrTrimSpace(text, text + strlen(text)), -1);  // at the NUL still overlaps
  EXPECT_STREQ(text, "  abc  ");
  EXPECT_EQ(WLIBCStrTrimSpace(text, text), 3);  // the source itself: in place
  EXPECT_STREQ(text, "abc");
}

// Runs of separators count as one, and those at either end yield nothing: ==a==b= gives a, then b,
// then null. The same cursor keeps giving null after that, so a loop can stop at the first null
// without losing a token.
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

  // A null cursor address, a null cursor and a null separator set all end the walk like exhausted
  // text. The cursor is pointed at real text again before the last call, so the missing set is the
  // only thing wrong there.
  EXPECT_EQ(WLIBCStrSep(nullptr, "="), nullptr);
  cursor = nullptr;
  EXPECT_EQ(WLIBCStrSep(&cursor, "="), nullptr);
  cursor = only;
  EXPECT_EQ(WLIBCStrSep(&cursor, nullptr), nullptr);
}

// The part before the first = that follows some text is trimmed like a value, quotes included, and
// then compared whole and with case. Hence ab does not match a, while ==a=1 does, because leading
// = signs are skipped. A # or ; counts as a comment mark only in the first column.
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
      // a blank before the mark makes it an ordinary line
      {" #a=1\n", "#a", 1},
      // no '=': the whole line is the key part
      {"a\n", "a", 1},
  };
  for (const auto& c : cases) {
    // Matching writes into the line, as the k=v check below shows, so each case needs a writable
    // copy instead of the literal.
    char line[64];
    snprintf(line, sizeof line, "%s", c.line);
    EXPECT_EQ(WLIBCFileLineKeyMatch(line, c.key), c.match) << c.line;
  }
  char line[] = "k=v";
  EXPECT_EQ(WLIBCFileLineKeyMatch(line, "k"), 1);
  EXPECT_STREQ(line, "k");  // cut at the first '='
  // Null arguments give 0, the same answer as an ordinary mismatch. Only the error code tells the
  // two apart.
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
  // The result is the value's length plus one for the terminator: a b gives 4 and no-newline gives
  // 11. That leaves 0 free to mean not found, so a value made of blanks or of an empty pair of
  // quotes returns 1, whereas nothing at all after the = counts as no value.
  struct Case {
    const char* key;
    int result;
    const char* value;
  } cases[] = {
      {"quoted", 4, "a b"}, {"inner", 6, " a b "},      {"plain", 4, "abc"}, {"blank", 1, ""},
      {"dq", 1, ""},        {"eq", 6, "x=y=z"},         {"qkey", 3, "qv"},   {"crlf", 4, "win"},
      {"#hash", 5, "lead"}, {"last", 11, "no-newline"},
  };
  for (const auto& c : cases) {
    char buf[64];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), c.key, buf, sizeof buf, 0), c.result) << c.key;
    EXPECT_STREQ(buf, c.value) << c.key;
  }
  // Each of these is absent for its own reason: a commented line, an = with nothing behind it, a
  // line without =, a different case, or no such line. In all of them the caller's buffer must
  // keep its old content, so a default stored there beforehand survives.
  for (const char* missing : {"comment", "# comment", "semi", ";semi", "empty", "noeq", "case", "nokey"}) {
    char buf[8] = "keep";
    WLIBCErrorSet(0, "", 0);
    EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), missing, buf, sizeof buf, 0), 0) << missing;
    EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_KEY_NOT_FOUND) << missing;
    EXPECT_STREQ(WLIBCErrorGetFile(), "file_get_key_value");
    EXPECT_STREQ(buf, "keep");
  }
}

// The value abcdef needs 7 bytes with its terminator, so 6 is one short and 7 is an exact fit.
// Size 0 asks for the length only when the buffer is null too; with a real buffer it is simply too
// small. A value that does not fit is never cut to size.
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
  // Eight bytes hold the short values, while the 123456789 used further down needs ten with its
  // terminator.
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
  // Each row spoils one argument of a call that would otherwise succeed. The null buffer comes
  // with size 4, because null with size 0 is the valid length query, and -1 sets flag bits that
  // have no meaning.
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
  // Binary bytes, an embedded NUL, a line as long as may be and no final line feed.
  std::string huge(WLIB_KV_LINE_MAX - 5, 'x');
  // The explicit lengths, 10 and 8, carry the embedded NULs into the string; built from the bare
  // literals, it would stop at the first NUL.
  std::string content =
      std::string("\x01\xff\x00junk=1\n", 10) + "big=" + huge + "\n" + std::string("nul=a\0b\n", 8) + "tail=end";
  std::string p = Write("conf", content);
  std::vector<char> buf(huge.size() + 1);
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "big", buf.data(), buf.size(), 0), static_cast<int>(huge.size() + 1));
  // Comparing inside EXPECT_TRUE keeps a failure from printing both very long strings.
  EXPECT_TRUE(std::string(buf.data()) == huge);
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "nul", buf.data(), buf.size(), 0), 2);  // the value ends at the NUL
  EXPECT_STREQ(buf.data(), "a");
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "tail", buf.data(), buf.size(), 0), 4);
  // Three bytes, one of them a NUL, stand before junk on its line, so the key part is not equal to
  // junk. The lines after it are still found, so the NUL does not end the reading.
  EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), "junk", buf.data(), buf.size(), 0), 0);
}

// What cannot be read safely is refused at once: files over the size limits, FIFOs and devices, and
// links where the caller forbids them.
TEST_F(KeyValueTest, GetKeyValueRefusesWhatCannotBeReadSafely) {
  // Both oversized files do hold a valid a=1 at the end, so a reader that skipped the long line or
  // stopped checking sizes would return 2 instead of failing.
  std::string line_over = Write("long-line", "b=" + std::string(WLIB_KV_LINE_MAX, 'x') + "\na=1\n");
  std::string file_over = Write("big", std::string(WLIB_KV_FILE_MAX, '\n') + "a=1\n");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test instead
  // of failing it.
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string target = Write("target", "a=1\n");
  std::string link = dir_ + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int flags;
    int code;
  } cases[] = {
      {line_over, 0, WLIB_ERR_FORMAT}, {file_over, 0, WLIB_ERR_FORMAT},          {fifo, 0, WLIB_ERR_OPEN},
      {"/dev/zero", 0, WLIB_ERR_OPEN}, {link, WLIB_KV_NO_FOLLOW, WLIB_ERR_OPEN},
  };
  char buf[16];
  for (const Case& c : cases) {
    WLIBCErrorSet(0, "", 0);
    EXPECT_EQ(WLIBCFileGetKeyValue(c.path.c_str(), "a", buf, sizeof buf, c.flags), -1) << c.path;
    EXPECT_EQ(WLIBCErrorGetCode(), c.code) << c.path;
  }
  EXPECT_EQ(WLIBCFileGetKeyValue(link.c_str(), "a", buf, sizeof buf, 0), 2);  // followed when allowed
}

// ---- rewriting ---------------------------------------------------------------------------------

// Runs fn in a child whose file-size limit is limit bytes, so writes past it fail (EFBIG).
// Returns the child's result and error code.
template <typename Fn>
std::pair<int, int> RunWithFileSizeLimit(rlim_t limit, Fn fn) {
  // The pipe carries the result back, since memory changed in the child is not seen by the parent
  // and an exit status holds only 8 bits.
  int fds[2];
  if (pipe(fds) != 0) return {-100, 0};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The default action of SIGXFSZ kills the process. Ignoring it lets the write return an error
    // that the code under test can handle.
    signal(SIGXFSZ, SIG_IGN);  // NOLINT(cert-err33-c): a valid signal; the write's error is what is tested
    struct rlimit rl = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    // Braced initialisers are evaluated left to right, so fn has finished before its error code is
    // read.
    int out[2] = {fn(), WLIBCErrorGetCode()};
    ssize_t w = write(fds[1], out, sizeof out);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, so no test output
    // appears twice.
    _exit(w == sizeof out ? 0 : 1);
  }
  // The parent must drop its own write end. Otherwise read would wait for ever if the child died
  // without reporting; now it sees end of file, and the caller gets -100, which cannot be mistaken
  // for the -1 of a failed call.
  close(fds[1]);
  int in[2] = {-100, 0};
  ssize_t r = read(fds[0], in, sizeof in);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (r != sizeof in) return {-100, 0};
  return {in[0], in[1]};
}

TEST_F(KeyValueTest, SetKeyValueRewrites) {
  // The format receives the key part and then the value, and must supply its own line feed. A null
  // format gives key=value with no quotes.
  const char* quoted = "%s=\"%s\"\n";
  // The first matching line is replaced where it stands and later matches are dropped, so a=1,
  // b=2, a=3 becomes a=9, b=2. Everything before the = is kept byte for byte, including blanks and
  // quotes. The new line ends in a bare LF even among CRLF lines, and the other lines keep their
  // endings. The contents are std::string because one row holds a NUL.
  struct Case {
    std::string before;
    const char* key;
    const char* value;
    const char* fmt;
    std::string after;
  } cases[] = {
      {"a=1\nb=2\na=3\n", "a", "9", nullptr, "a=9\nb=2\n"},
      {"x=1\n", "k", "v", nullptr, "x=1\nk=v\n"},
      {"x=1", "k", "v", nullptr, "x=1\nk=v\n"},  // the appended line starts a line of its own
      {"", "k", "v", nullptr, "k=v\n"},
      {"  k \t= old value \n", "k", "v", nullptr, "  k \t=v\n"},
      {"# k=1\n;k=2\nk=3\n #k=4\n", "k", "v", nullptr, "# k=1\n;k=2\nk=v\n #k=4\n"},
      {"\"k\"=1\n", "k", "v", nullptr, "\"k\"=v\n"},
      {"==k=1\n", "k", "v", nullptr, "==k=v\n"},      // the key survives leading '='
      {"k\nx=1\n", "k", "v", nullptr, "k=v\nx=1\n"},  // a line without '=' keeps the key alone
      {"x=1\r\nk=1\r\ny=2", "k", "v", nullptr, "x=1\r\nk=v\ny=2"},
      {"extramsg=\"old\"\n", "extramsg", "new text", quoted, "extramsg=\"new text\"\n"},
      {std::string("bin\0ary=\xff\n", 10) + "k=1\n", "k", "2", nullptr, std::string("bin\0ary=\xff\n", 10) + "k=2\n"},
  };
  for (const auto& c : cases) {
    std::string p = Write("conf", c.before);
    EXPECT_EQ(WLIBCFileSetKeyValue(p.c_str(), c.key, c.value, c.fmt), 1) << c.before;
    EXPECT_EQ(ReadFile(p), c.after) << c.before;
    char buf[32];
    EXPECT_EQ(WLIBCFileGetKeyValue(p.c_str(), c.key, buf, sizeof buf, 0), static_cast<int>(strlen(c.value) + 1));
    EXPECT_STREQ(buf, c.value);
    EXPECT_TRUE(Extra({"conf"}).empty()) << c.before;
  }
}

TEST_F(KeyValueTest, SetKeyValueCreatesMissingFile) {
  std::string p = Path("message");
  // The umask belongs to the whole process. It is fixed so that the expected 0644 does not depend
  // on the environment, and put back before an assertion can leave the test.
  mode_t mask = umask(022);
  EXPECT_EQ(WLIBCFileSetKeyValue(p.c_str(), "extramsg", "hello", "%s=\"%s\"\n"), 1);
  umask(mask);
  EXPECT_EQ(ReadFile(p), "extramsg=\"hello\"\n");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644U);
}

TEST_F(KeyValueTest, SetKeyValueKeepsOwnerGroupAndMode) {
  std::string p = Write("conf", "k=1\n");
  // Giving a file to another owner normally needs root, so ownership is checked only then; the
  // mode is checked either way.
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(p.c_str(), 1234, 5678), 0);
  }
  // The mode is set after the owner because chown can clear the set-user-ID and set-group-ID bits,
  // which 06741 includes.
  ASSERT_EQ(chmod(p.c_str(), 06741), 0);
  EXPECT_EQ(WLIBCFileSetKeyValue(p.c_str(), "k", "2", nullptr), 1);
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 06741U);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234U);
    EXPECT_EQ(st.st_gid, 5678U);
  }
  EXPECT_EQ(ReadFile(p), "k=2\n");
}

TEST_F(KeyValueTest, SetKeyValueRefusals) {
  WLIBCErrorSet(0, "", 0);
  std::string p = Write("conf", "k=1\n");
  EXPECT_EQ(WLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  EXPECT_EQ(WLIBCFileSetKeyValue(p.c_str(), nullptr, "v", nullptr), -1);
  EXPECT_EQ(WLIBCFileSetKeyValue(p.c_str(), "k", nullptr, nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);

  // A directory is not rewritten, and nothing is left in it.
  std::string d = Path("sub");
  ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  EXPECT_EQ(WLIBCFileSetKeyValue(d.c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_OPEN);
  EXPECT_STREQ(WLIBCErrorGetFile(), "file_set_key_value");
  EXPECT_TRUE(std::filesystem::is_empty(d));

  // A FIFO planted at the path neither stalls the rewrite nor is replaced by a file.
  std::string fifo = Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(WLIBCFileSetKeyValue(fifo.c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_OPEN);
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  // An open failure other than "missing" leaves the file alone (no re-creation).
  std::string in_file = p + "/x";
  EXPECT_EQ(WLIBCFileSetKeyValue(in_file.c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_OPEN);
  EXPECT_EQ(ReadFile(p), "k=1\n");
  EXPECT_EQ((Extra({"conf", "sub", "fifo"})), std::vector<std::string>{});
}

TEST_F(KeyValueTest, SetKeyValueNeverFollowsALink) {
  // Two things must hold: the target keeps its content, and the link itself is not replaced by a
  // regular file. Reading differs, as it follows links unless WLIB_KV_NO_FOLLOW is given.
  std::string victim = Write("victim", "secret=1\n");
  chmod(victim.c_str(), 0600);
  std::string link = Path("message");
  ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
  EXPECT_EQ(WLIBCFileSetKeyValue(link.c_str(), "extramsg", "x", nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_OPEN);
  EXPECT_EQ(ReadFile(victim), "secret=1\n");
  EXPECT_TRUE(std::filesystem::is_symlink(link));

  // A dangling link does not create its target.
  std::string absent = Path("absent");
  std::string dangling = Path("reason");
  ASSERT_EQ(symlink(absent.c_str(), dangling.c_str()), 0);
  EXPECT_EQ(WLIBCFileSetKeyValue(dangling.c_str(), "k", "v", nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_OPEN);
  EXPECT_FALSE(std::filesystem::exists(absent));
  EXPECT_EQ((Extra({"victim", "message", "reason"})), std::vector<std::string>{});
}

TEST_F(KeyValueTest, SetKeyValueFailedWriteKeepsOldFile) {
  // The content is 4 + 200 + 7 = 211 bytes, and swapping old for new keeps that length, so the
  // rewrite runs into the 64-byte limit part way through. The old file must survive whole and the
  // unfinished copy must be gone.
  std::string before = "a=1\n" + std::string(200, '#') + "\nk=old\n";
  std::string p = Write("conf", before);
  auto [result, code] = RunWithFileSizeLimit(64, [&] { return WLIBCFileSetKeyValue(p.c_str(), "k", "new", nullptr); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(code, WLIB_ERR_WRITE);
  EXPECT_EQ(ReadFile(p), before);
  EXPECT_EQ(Extra({"conf"}), std::vector<std::string>{});

  // Creating a missing file: a failed write leaves no partial file.
  std::string q = Path("created");
  // The new line key=value is 10 bytes with its line feed, so a limit of 4 stops it after the file
  // has been started.
  std::tie(result, code) =
      RunWithFileSizeLimit(4, [&] { return WLIBCFileSetKeyValue(q.c_str(), "key", "value", nullptr); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(code, WLIB_ERR_WRITE);
  EXPECT_FALSE(std::filesystem::exists(q));
}

// ---- checking, the log-line append and the yes/no flag -----------------------------------------

TEST_F(KeyValueTest, CheckKeyValue) {
  std::string p = Write("conf", "runccc=YES\nother=no\nlong=" + std::string(600, 'y') + "\nempty=\n");
  // Case is ignored, so YES matches yes, but the whole value has to agree: n does not match no.
  EXPECT_EQ(WLIBCFileCheckKeyValue(p.c_str(), "runccc", "yes"), 1);
  EXPECT_EQ(WLIBCFileCheckKeyValue(p.c_str(), "other", "yes"), 0);
  EXPECT_EQ(WLIBCFileCheckKeyValue(p.c_str(), "other", "no"), 1);
  EXPECT_EQ(WLIBCFileCheckKeyValue(p.c_str(), "other", "n"), 0);
  EXPECT_EQ(WLIBCFileCheckKeyValue(p.c_str(), "long", "y"), 0);  // does not fit: a failure, not a match
  EXPECT_EQ(WLIBCFileCheckKeyValue(p.c_str(), "empty", ""), 0);  // no value
  EXPECT_EQ(WLIBCFileCheckKeyValue(p.c_str(), "missing", ""), 0);
  EXPECT_EQ(WLIBCFileCheckKeyValue(Path("none").c_str(), "runccc", "yes"), 0);
  // Every failure is reported as 0, like a mismatch, so a caller that must know the difference has
  // to look at the error code.
  EXPECT_EQ(WLIBCFileCheckKeyValue(p.c_str(), "runccc", nullptr), 0);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  EXPECT_STREQ(WLIBCErrorGetFile(), "file_check_key_value");
}

TEST_F(KeyValueTest, ConfKeyIsYes) {
  // The value is trimmed and unquoted before the comparison, which lets c and d pass. The
  // comparison covers the whole word, so yess and yes12 are not taken for yes, and a missing key
  // or file counts as no.
  std::string p = Write("pliminfo.conf", "a=yes\nb=YES\nc=\"yes\"\nd=yes \ne=no\nf=yess\ng=yes12\nh=\ni=   \n");
  struct Case {
    const char* key;
    int yes;
  } cases[] = {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 0},
               {"f", 0}, {"g", 0}, {"h", 0}, {"i", 0}, {"missing", 0}};
  for (const auto& c : cases) EXPECT_EQ(WLIBCConfKeyIsYesAt(p.c_str(), c.key), c.yes) << c.key;
  EXPECT_EQ(WLIBCConfKeyIsYesAt(p.c_str(), nullptr), 0);
  EXPECT_EQ(WLIBCConfKeyIsYesAt(Path("none").c_str(), "a"), 0);
}

TEST_F(KeyValueTest, ErrorLogSetAppendsLines) {
  std::string p = Path("log");
  // The first call creates the file and each call adds its own line feed, so an empty message
  // still leaves an empty line.
  EXPECT_EQ(WLIBCErrorLogSet(p.c_str(), "first"), 0);
  EXPECT_EQ(WLIBCErrorLogSet(p.c_str(), ""), 0);
  EXPECT_EQ(WLIBCErrorLogSet(p.c_str(), "third"), 0);
  EXPECT_EQ(ReadFile(p), "first\n\nthird\n");

  WLIBCErrorSet(0, "", 0);
  EXPECT_EQ(WLIBCErrorLogSet(nullptr, "x"), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  EXPECT_EQ(WLIBCErrorLogSet(p.c_str(), nullptr), -1);
  EXPECT_EQ(WLIBCErrorLogSet(dir_.c_str(), "x"), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_OPEN);
  EXPECT_STREQ(WLIBCErrorGetFile(), "error_log_set");

  // The log already holds 13 bytes and the new line needs 25, so at most 7 of them fit under the
  // limit of 20. A write cut short in this way has to count as a failure.
  auto [result, code] =
      RunWithFileSizeLimit(20, [&] { return WLIBCErrorLogSet(p.c_str(), "a line that does not fit"); });
  EXPECT_EQ(result, -1);
  EXPECT_EQ(code, WLIB_ERR_WRITE);
}

}  // namespace
