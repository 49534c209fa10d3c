// The patch tool, run as a program from the build tree: VERSION as the updater reads it, checksum
// records that the updater's verifier accepts, and the verification report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "version_info.h"
#include "wlib/checksum.h"

namespace {

namespace fs = std::filesystem;

using test_support::ReadFile;
using test_support::WriteFile;

// The default status of -1 stays when the pipe cannot be made, and RunProgram also gives it for a
// program ended by a signal. It therefore cannot be mistaken for an exit status the tests expect
// (0, 1 or 2), and a failed start of the program shows up as 127.
struct Result {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs args[0] with the whole of args as its argument vector and gathers what it prints until
// every write end of the pipe is closed, then waits for it. No shell is involved, so blanks,
// quotes and line breaks in an argument reach the program as they are, which the refusal cases
// below depend on.
Result RunProgram(const std::vector<std::string>& args) {
  Result r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    // Both streams go to the one pipe, so a test can look for a message without knowing which
    // stream the tool chose for it.
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // execv takes pointers to non-const char but does not write through them. The strings belong
    // to args, which outlives the call, so no copies are needed.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so callers give a full path such as /usr/bin/xz.
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from
    // the test program, which exit would run and flush a second time in the child.
    _exit(127);
  }
  // The parent's copy of the write end has to go before the reading starts: while it is open, read
  // would block after the program's end instead of returning 0. The output is drained before
  // waitpid because a program that fills the pipe blocks until someone reads, and waiting first
  // would then hang both sides.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Gives each test a directory that plays the patch, the paths of the two built programs, and two
// independent judges of a record: the tool's own verify command through Mk, and the updater's
// library verifier through Verify.
class MkpatchTest : public test_support::TempDirTest {
 protected:
  MkpatchTest() : TempDirTest("mkpatchtest") {}
  void SetUp() override {
    // mkpatch and the appliance's cksum stand-in are built beside this test program.
    const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
    // The paths come from the running executable and not from the working directory, so the tests
    // can be started from anywhere.
    mkpatch_ = (bin / "mkpatch").string();
    cksum_ = (bin / "standin" / "cksum").string();
    // The check comes before the directory is made: GTEST_SKIP returns from SetUp at once, leaving
    // scratch_ empty. TearDown still runs then, and its unlink of an empty path merely fails.
    if (access(mkpatch_.c_str(), X_OK) != 0 || access(cksum_.c_str(), X_OK) != 0) {
      GTEST_SKIP() << "mkpatch or the cksum stand-in is not built";
    }
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    // The scratch file lies beside the patch directory, not in it, so it cannot be taken for one
    // of the patch's top-level files when a record is made from the default list.
    scratch_ = dir_ + ".scratch";
  }
  void TearDown() override { unlink(scratch_.c_str()); }

  // Puts the global option ahead of the command: Mk({"verify", dir_}) runs mkpatch --cksum
  // <cksum_> verify <dir_>. A test that is about where --cksum stands, or about another checksum
  // program, calls RunProgram itself.
  Result Mk(std::vector<std::string> args) {
    args.insert(args.begin(), {mkpatch_, "--cksum", cksum_});
    return RunProgram(args);
  }

  // A complete set of options that the version command accepts. The tests append their own options
  // to it and count on the later of two equal options to win: with "--buildnumber 74OO" added, the
  // 25556 given here must no longer matter. The last entry uses the "--key=value" form, so both
  // spellings are exercised.
  std::vector<std::string> VersionArgs() const {
    return {"version",
            dir_,
            "--unique",
            "plim_x86_ds",
            "--majorversion",
            "6",
            "--minorversion",
            "2",
            "--buildphase",
            "2",
            "--productversion",
            "6.2.1",
            "--buildnumber",
            "25556",
            "--extractsize",
            "300000",
            "--packageextractsize",
            "40000",
            "--indexdbextractsize",
            "1024",
            "--plimhdpackimgextractsize=2048"};
  }

  // Asks the updater's library, not mkpatch, so a mistake that the tool's writer and its verify
  // command had in common would still be noticed. 0 means the record is accepted.
  int Verify() { return WLIBCPatchChecksumVerifyWith(dir_.c_str(), cksum_.c_str(), scratch_.c_str(), nullptr); }

  std::string mkpatch_, cksum_, scratch_;
};

// Writes VERSION with the tool and reads it with the function the updater uses, so the two must
// agree on key names, quoting and number forms.
TEST_F(MkpatchTest, VersionReadsBackThroughThePatchReader) {
  std::vector<std::string> args = VersionArgs();
  args.insert(args.end(), {"--set", "smallfixnumber=3"});
  Result r = Mk(args);
  ASSERT_EQ(r.status, 0) << r.out;

  UPDT_PATCH_INFO info = {};
  int result = 0;
  ASSERT_EQ(UPDTGetPatchInfo(dir_.c_str(), &info, &result), 0) << result;
  EXPECT_STREQ(info.unique, "plim_x86_ds");
  EXPECT_STREQ(info.productversion, "6.2.1");
  // The major and minor version arrive combined in one number: 6 and 2 give 6 * 100 + 2 = 602.
  EXPECT_EQ(info.version, 602);
  EXPECT_EQ(info.buildnumber, 25556);
  EXPECT_EQ(info.extractsize, 300000);
  EXPECT_EQ(info.hdpackimgextractsize, 2048);
  // This key was given with --set and is checked in the text of the file, which also pins the form
  // of a line: key, equals sign, value in double quotes.
  EXPECT_NE(ReadFile(dir_ + "/VERSION").find("smallfixnumber=\"3\"\n"), std::string::npos);
}

TEST_F(MkpatchTest, VersionRefusals) {
  // Each case is the full valid set plus its extra options, so the extra is the sole reason for a
  // refusal. Status 1 stands for a value that is refused, 2 for a command line that is wrong in
  // itself, such as an unknown option or an empty key for --set.
  struct Case {
    std::vector<std::string> extra;
    int status;
    bool written;
  } cases[] = {
      {{"--buildnumber", "123456789"}, 1, false},  // longer than the updater reads
      {{"--buildnumber", "123456789", "--force"}, 0, true},
      {{"--unique", "a\nbuildnumber=1"}, 1, false},  // a line break would add a key
      {{"--set", "note=a\nbuildnumber=1"}, 1, false},
      {{"--set", "unique=x"}, 2, false},
      {{"--set", " \"unique\" =x"}, 2, false},  // read back as unique
      {{"--set", "=x"}, 2, false},
      {{"--buildnumber", "0"}, 1, false},  // numbers the updater refuses
      {{"--majorversion", "x"}, 1, false},
      {{"--extractsize", "-1"}, 1, false},
      {{"--plimhdpackimgextractsize", "-20"}, 1, false},
      {{"--nosuchkey", "1"}, 2, false},
  };
  for (const auto& c : cases) {
    // Without this, a VERSION left by the case before would make a refusal look as if it had
    // written the file.
    unlink((dir_ + "/VERSION").c_str());
    std::vector<std::string> args = VersionArgs();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = Mk(args);
    EXPECT_EQ(r.status, c.status) << c.extra[0] << "\n" << r.out;
    EXPECT_EQ(access((dir_ + "/VERSION").c_str(), F_OK) == 0, c.written) << c.extra[0];
  }
  // Required keys missing.
  Result r = Mk({"version", dir_, "--unique", "x"});
  // With --unique alone the command line is well formed but incomplete, which counts as a refusal
  // (1) and not as a usage error (2).
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("missing --buildnumber"), std::string::npos) << r.out;
}

// Fields the unit would misread are refused with the field and the form it takes, --force or not.
TEST_F(MkpatchTest, VersionFieldForms) {
  struct Case {
    std::vector<std::string> extra;
    const char* message;  // empty: accepted
  } cases[] = {
      {{"--buildnumber", "74OO"}, "--buildnumber 74OO: not a number (the build number is digits only, e.g. 7321)"},
      {{"--buildnumber", "74OO", "--force"}, "--buildnumber 74OO: not a number"},
      {{"--buildnumber", ""}, "--buildnumber : not a number"},
      {{"--buildnumber", "+7400"}, "--buildnumber +7400: not a number"},
      {{"--majorversion", "6.2"}, "--majorversion 6.2: not a number (the major version is digits only"},
      {{"--minorversion", "2b"}, "--minorversion 2b: not a number"},
      {{"--extractsize", "200K"}, "--extractsize 200K: not a plain number of KiB (a size in KiB is digits only"},
      {{"--packageextractsize", "1.5"}, "--packageextractsize 1.5: not a plain number of KiB"},
      {{"--indexdbextractsize", " 1024"}, "--indexdbextractsize  1024: not a plain number of KiB"},
      {{"--unique", "plim_x86_ds "}, "--unique plim_x86_ds : the updater reads it without its blanks or quotes"},
      {{"--unique", "\"plim_x86_ds\""}, "--unique \"plim_x86_ds\": the updater reads it without its blanks"},
      {{"--buildnumber", "7400"}, ""},
      {{"--extractsize", "0"}, ""},
      {{"--buildphase", "GM"}, ""},  // read as 0 by the updater, as a numeric phase 0 is
      {{"--productversion", "6.2-7400 beta"}, ""},
  };
  // The cases share one directory, so the old VERSION is removed first and the file's absence
  // after a refusal is the work of that run alone. Just the first two words of extra go into the
  // trace; a third, --force, is not shown there.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra[0] + " " + c.extra[1]);
    unlink((dir_ + "/VERSION").c_str());
    std::vector<std::string> args = VersionArgs();
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Result r = Mk(args);
    if (*c.message == '\0') {
      EXPECT_EQ(r.status, 0) << r.out;
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out;
    // The expected text is searched for and not compared as a whole, so a case may stop in the
    // middle of the message. The "mkpatch: " in front ties it to the start of the tool's message.
    EXPECT_NE(r.out.find(std::string("mkpatch: ") + c.message), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ + "/VERSION"));
  }
}

// Every command's options go through getopt_long: the global ones before or after the command.
TEST_F(MkpatchTest, GlobalOptionsBeforeOrAfterTheCommand) {
  WriteFile(dir_ + "/zImage", "kernel");
  // The option stands between the directory and a file name, so zImage must still be taken as an
  // operand after it. The verify below depends on the record this call writes, and gives the
  // option in its "=" form.
  Result r = RunProgram({mkpatch_, "checksum", dir_, "--cksum", cksum_, "zImage"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(RunProgram({mkpatch_, "verify", dir_, "--record-only", "--cksum=" + cksum_}).status, 0);

  // The default checksum program of a build machine does not take "-o 3": the message names the program
  // and the way to give another.
  r = RunProgram({mkpatch_, "checksum", dir_, "--cksum", "/bin/false"});
  // /bin/false starts but exits with 1. The tool has to report that as a checksum program it
  // cannot use, rather than write a record from empty output.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("the checksum program /bin/false cannot be run"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("--cksum PATH"), std::string::npos) << r.out;
  r = RunProgram({mkpatch_, "verify", dir_, "--record-only", "--cksum", "/bin/false"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("/bin/false"), std::string::npos) << r.out;

  // These cases run without the --cksum that Mk would add, so an option that lacks its value is
  // really the last word. Requests for help or the version end with 0 even where operands are
  // missing, as in "rootfs --help"; mistakes in the command line end with 2, and so does an empty
  // one.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* fragment;
  } cases[] = {
      {{"--version"}, 0, "mkpatch " UPDATER_PROJECT_VERSION "\n"},
      {{"verify", dir_, "--version"}, 0, "mkpatch " UPDATER_PROJECT_VERSION "\n"},
      {{"rootfs", "--help"}, 0, "usage: mkpatch"},
      {{"version", dir_, "-h"}, 0, "usage: mkpatch"},
      {{"checksum", dir_, "--cksum"}, 2, "mkpatch checksum: --cksum needs a value"},
      {{"--cksum"}, 2, "mkpatch: --cksum needs a value"},
      {{"verify", dir_, "--bogus"}, 2, "mkpatch verify: unknown option --bogus"},
      {{"--bogus", "verify", dir_}, 2, "mkpatch: unknown option --bogus"},
      {{"frobnicate", dir_}, 2, "mkpatch: unknown command frobnicate"},
      {{"rootfs", dir_, dir_, "--block-size", "8M"}, 2, "--block-size 8M: not a number of MiB"},
      {{}, 2, "usage: mkpatch"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), mkpatch_);
    r = RunProgram(args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.fragment), std::string::npos) << r.out;
  }
}

// One record covers a large file, a small one, an empty one, one in a subdirectory and a FIFO,
// then goes to the library verifier and to the tool's own report.
TEST_F(MkpatchTest, RecordOfEveryFileKindVerifies) {
  WriteFile(dir_ + "/zImage", std::string(70000, 'k'));
  WriteFile(dir_ + "/rd.gz", "ab");
  WriteFile(dir_ + "/empty", "");
  fs::create_directories(dir_ + "/boot/grub");
  WriteFile(dir_ + "/boot/grub/grub.conf", "menu\n");
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);

  Result r = Mk({"checksum", dir_, "--summary", "zImage", "rd.gz", "empty", "boot/grub/grub.conf", "fifo"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string record = ReadFile(dir_ + "/checksum.plim");
  // The leading line break requires the summary to start a line of its own and to follow at least
  // one other line.
  EXPECT_NE(record.find("\n#Plimcksum "), std::string::npos) << record;
  // The fields are checksum, size, path, sample and sum. A FIFO has no content to read, so its
  // checksum and size are 0; the last two numbers are the same ones that the "fifo" change further
  // down writes for a FIFO of another name.
  EXPECT_NE(record.find("\n0 0 fifo 51 1824\n"), std::string::npos) << record;
  EXPECT_EQ(Verify(), 0) << record;

  r = Mk({"verify", dir_, "--record-only"});
  EXPECT_EQ(r.status, 0);
  // The five data lines are the five files named above; the summary line is counted apart from
  // them.
  EXPECT_NE(r.out.find("verifies: 5 data lines, summary line matches"), std::string::npos) << r.out;

  // The same seed gives the same record; the record lists files in the order given.
  r = Mk({"checksum", dir_, "--seed", "42", "rd.gz", "zImage"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string a = ReadFile(dir_ + "/checksum.plim");
  ASSERT_EQ(Mk({"checksum", dir_, "--seed=42", "rd.gz", "zImage"}).status, 0);
  EXPECT_EQ(ReadFile(dir_ + "/checksum.plim"), a);
  // The parser is handed the whole record and fills in the first line. That line names rd.gz
  // because it was given first, although zImage was written first and an earlier record was there.
  WLIB_CKSUM_LINE first;
  ASSERT_EQ(WLIBCChecksumLineParse(a.c_str(), &first), 0);
  EXPECT_STREQ(first.path, "rd.gz");
}

// With no files named, the tool picks them itself. Of the entries made here, the old record, the
// directory with its content and the symbolic link must be left out, and b, although created
// before a, must come after it.
TEST_F(MkpatchTest, DefaultListIsTheTopLevelRegularFiles) {
  WriteFile(dir_ + "/b", "2");
  WriteFile(dir_ + "/a", "1");
  WriteFile(dir_ + "/checksum.plim", "stale\n");
  fs::create_directories(dir_ + "/sub");
  WriteFile(dir_ + "/sub/c", "3");
  ASSERT_EQ(symlink("a", (dir_ + "/lnk").c_str()), 0);
  ASSERT_EQ(Mk({"checksum", dir_}).status, 0);
  const std::string record = ReadFile(dir_ + "/checksum.plim");
  std::istringstream in(record);
  std::vector<std::string> paths;
  for (std::string line; std::getline(in, line);) {
    WLIB_CKSUM_LINE l;
    // Every line has to parse as a data line, so this also shows that no summary line is written
    // unless --summary asks for one.
    ASSERT_EQ(WLIBCChecksumLineParse(line.c_str(), &l), 0) << line;
    paths.push_back(l.path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Verify(), 0);
}

TEST_F(MkpatchTest, ChecksumRefusals) {
  WriteFile(dir_ + "/a b", "x");
  WriteFile(dir_ + "/ok", "x");
  WriteFile(dir_ + "/checksum.plim", "kept\n");
  ASSERT_EQ(symlink("ok", (dir_ + "/lnk").c_str()), 0);
  // Status 1 is for a file that cannot go into a record, 2 for a bad option. In the second case
  // "ok" would be acceptable alone, so one bad name must refuse the whole run and not merely be
  // left out.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"checksum", dir_, "a b"}, 1},        // the record cannot carry a blank in a path
      {{"checksum", dir_, "ok", "lnk"}, 1},  // what the updater copies is the target, not the link
      {{"checksum", dir_, "missing"}, 1},
      {{"checksum", dir_, "checksum.plim"}, 1},
      {{"checksum", dir_, "--seed", "x", "ok"}, 2},
      {{"checksum", dir_, "--bogus", "ok"}, 2},
  };
  for (const auto& c : cases) {
    Result r = Mk(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.out;
  }
  EXPECT_EQ(ReadFile(dir_ + "/checksum.plim"), "kept\n");  // a refused run leaves the old record
  EXPECT_NE(Mk({"checksum", dir_, "lnk"}).out.find("lnk is a symbolic link"), std::string::npos);

  // Mk would put the working checksum program on the command line too, so this goes straight to
  // RunProgram with a path that does not exist.
  Result r = RunProgram({mkpatch_, "--cksum", dir_ + "/no-such-tool", "checksum", dir_, "ok"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("checksum program"), std::string::npos) << r.out;
}

TEST_F(MkpatchTest, VerifyReportNamesTheFailingLine) {
  WriteFile(dir_ + "/zImage", "kernel");
  WriteFile(dir_ + "/rd.gz", "ramdisk");
  ASSERT_EQ(Mk({"checksum", dir_, "zImage", "rd.gz"}).status, 0);
  WriteFile(dir_ + "/rd.gz", "ramdisX");

  Result r = Mk({"verify", dir_});
  EXPECT_EQ(r.status, 1);
  // A changed file is named as such, not as the verifier's catch-all "format error or mismatch".
  EXPECT_NE(r.out.find("FAILS at line 2: rd.gz: checksum or size differs from the record"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[0x3800]"), std::string::npos) << r.out;

  unlink((dir_ + "/checksum.plim").c_str());
  r = Mk({"verify", dir_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[0x0900]"), std::string::npos) << r.out;

  // Two usage errors: no directory, and --emmc, which is the beginning of the real option
  // --emmc-boot. getopt_long accepts unambiguous beginnings of long options by default, but here
  // the short form is expected to be refused.
  EXPECT_EQ(Mk({"verify"}).status, 2);
  EXPECT_EQ(Mk({"verify", dir_, "--emmc"}).status, 2);
  r = RunProgram({mkpatch_, "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: mkpatch"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The patches of tests/data/patch_agreement.txt, on which the patch tool must give the updater's
// verdict (the system tests run the updater on the same table).

struct AgreementCase {
  // One row of the table: a label for failures, the model, the expected verdict ("pass" or
  // "refuse"), and the steps that turn the sealed patch into the case. A step is an operation
  // word, followed by a file name where the operation takes one.
  std::string name, model, verdict;
  std::vector<std::vector<std::string>> changes;
};

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// Reads three words and then the rest of the line as steps separated by semicolons. A line "x emmc
// refuse drop rd.gz; write vender" would give the steps {drop, rd.gz} and {write, vender}. Lines
// with fewer than three words or starting with # are passed over.
std::vector<AgreementCase> AgreementCases() {
  std::istringstream in(ReadFile(UPDATER_TEST_DATA_DIR "/patch_agreement.txt"));
  std::vector<AgreementCase> cases;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    AgreementCase c;
    if (!(fields >> c.name >> c.model >> c.verdict) || c.name[0] == '#') continue;
    std::string step;
    while (std::getline(fields, step, ';')) {
      // Empty steps, as after a trailing semicolon, are dropped here; Change reads step[0] without
      // looking, so it relies on this.
      if (!Words(step).empty()) c.changes.push_back(Words(step));
    }
    cases.push_back(c);
  }
  return cases;
}

class PatchAgreementTest : public MkpatchTest {
 protected:
  // The sealed patch each case starts from: the top-level names of the system tests' patch.
  void MakeSealedPatch() {
    // The content only has to differ from file to file. The checksum run that follows names no
    // files, so each of these top-level files gets its line in the record.
    for (const char* name : {"zImage", "rd.gz", "grub_cksum.plim", "hda1.tgz", "updater", "VERSION"}) {
      WriteFile(Path(name), std::string(name) + " of the new release\n");
    }
    ASSERT_EQ(Mk({"checksum", dir_}).status, 0);
  }

  // The record with the line whose path is name replaced by line (empty: deleted).
  void ReplaceLine(const std::string& name, const std::string& line) {
    std::istringstream in(ReadFile(Path("checksum.plim")));
    std::string out;
    for (std::string l; std::getline(in, l);) {
      WLIB_CKSUM_LINE rec;
      // A line is replaced only if it parses and its path is exactly name. Other lines, including
      // ones that do not parse, are copied unchanged, so changes made by earlier steps survive.
      // The replacement must bring its own line break.
      bool named = WLIBCChecksumLineParse(l.c_str(), &rec) == 0 && name == rec.path;
      out += named ? line : l + "\n";
    }
    WriteFile(Path("checksum.plim"), out);
  }

  // Carries out one step. "write", "remove" and "drop" change either a file or the record and
  // leave the other alone, which creates a disagreement; "link" and "fifo" change both so that
  // they agree; "seal" makes the record anew from what is there.
  void Change(const std::vector<std::string>& step) {
    const std::string& op = step[0];
    const std::string name = step.size() > 1 ? step[1] : "";
    if (op == "write") {
      WriteFile(Path(name), name + "\n");
    } else if (op == "seal") {
      ASSERT_EQ(Mk({"checksum", dir_}).status, 0);
    } else if (op == "remove") {
      ASSERT_EQ(unlink(Path(name).c_str()), 0);
    } else if (op == "drop") {
      ReplaceLine(name, "");
    } else if (op == "traverse") {
      WLIB_CKSUM_LINE rec;
      // The line's real checksum, size, sample and sum are kept, so only the path part is odd: a
      // path that climbs out of the directory, followed by the original name as an extra word.
      ASSERT_EQ(WLIBCChecksumRecordFind(Path("checksum.plim").c_str(), name.c_str(), &rec), 0);
      ReplaceLine(name, std::string(rec.checksum) + " " + rec.size + " ../../../../etc/passwd " + name + " " +
                            rec.sample + " " + rec.sum + "\n");
    } else if (op == "link") {
      const std::string target = name + ".target";
      ASSERT_EQ(rename(Path(name).c_str(), Path(target).c_str()), 0);
      ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
      // The record describes the link by the length of its target's name. For rd.gz the target is
      // "rd.gz.target", 12 characters, and the line becomes "0 12 rd.gz 12 0".
      const std::string len = std::to_string(target.size());
      ReplaceLine(name, "0 " + len + " " + name + " " + len + " 0\n");
    } else if (op == "fifo") {
      ASSERT_EQ(unlink(Path(name).c_str()), 0);
      ASSERT_EQ(mkfifo(Path(name).c_str(), 0600), 0);
      ReplaceLine(name, "0 0 " + name + " 51 1824\n");
    } else {
      FAIL() << "unknown change " << op;
    }
  }
};

TEST_F(PatchAgreementTest, VerifyGivesTheUpdatersVerdict) {
  const std::vector<AgreementCase> cases = AgreementCases();
  // A table that is missing or read as empty would otherwise let the loop pass without checking
  // anything.
  ASSERT_GE(cases.size(), 10U);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last check treats whatever is not "pass" as a refusal, so a misspelt verdict has to be
    // caught here.
    ASSERT_TRUE(c.verdict == "pass" || c.verdict == "refuse") << c.verdict;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // An ASSERT inside a helper only returns from that helper. This wrapper ends the test too, so
    // a case whose patch could not be built is not judged.
    ASSERT_NO_FATAL_FAILURE(MakeSealedPatch());
    for (const auto& step : c.changes) ASSERT_NO_FATAL_FAILURE(Change(step));
    std::vector<std::string> args = {"verify", dir_};
    if (c.model == "emmc") args.push_back("--emmc-boot");
    Result r = Mk(args);
    EXPECT_EQ(r.status, c.verdict == "pass" ? 0 : 1) << r.out;
  }
}

TEST_F(PatchAgreementTest, ReportNamesEachImageTheInstallWouldFailOn) {
  ASSERT_NO_FATAL_FAILURE(MakeSealedPatch());
  ReplaceLine("zImage", "");
  ReplaceLine("rd.gz", "");
  ASSERT_EQ(mkfifo(Path("vender").c_str(), 0600), 0);
  Result r = Mk({"verify", dir_});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> problems;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    // 15 is the length of ": boot images: ", so what remains after the directory's name and this
    // text is the message alone.
    if (line.rfind(dir_ + ": boot images: ", 0) == 0) problems.push_back(line.substr(dir_.size() + 15));
  }
  // The whole list is compared, in order, so a report that stopped at the first problem would
  // fail, and so would one with additional complaints.
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "no line of checksum.plim names zImage; the updater's install of zImage fails",
                          "no line of checksum.plim names rd.gz; the updater's install of rd.gz fails",
                          "vender is a FIFO; the updater needs a regular file",
                      }))
      << r.out;
}

}  // namespace

// The root-file-system archive: xz in several blocks (so that it decompresses on every core), holding the
// tree, with the extract size its VERSION must declare.
TEST_F(MkpatchTest, RootfsArchiveIsInBlocksAndDeclaresItsExtractSize) {
  // Builds an archive from a small tree, then lets xz and tar, not the tool, tell what is in it.
  const std::string tree = dir_ + "/tree";
  fs::create_directories(tree + "/etc");
  std::string blob;
  // 3 << 20 bytes are 3 MiB, so with blocks of 1 MiB the archive must have at least two. The
  // unsigned product wraps for large i, which is well defined, and the same bytes come out on
  // every run.
  for (uint32_t i = 0; i < 3U << 20; ++i) blob += static_cast<char>((i * 7919U) >> 5);
  WriteFile(tree + "/etc/release", "new release\n");
  WriteFile(tree + "/blob", blob);
  Result r = Mk({"rootfs", dir_, tree, "--block-size", "1"});
  ASSERT_EQ(r.status, 0) << r.out;

  const std::string archive = dir_ + "/hda1.tgz";
  // Readable by whoever checks or tries the patch later, as every other patch file is.
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  Result listing = RunProgram({"/usr/bin/xz", "--robot", "-l", archive});
  ASSERT_EQ(listing.status, 0) << listing.out;
  std::istringstream lines(listing.out);
  std::string line;
  long blocks = 0;
  long long tar_bytes = 0;
  while (std::getline(lines, line)) {
    // "totals <streams> <blocks> <compressed> <uncompressed> ..."
    if (line.rfind("totals\t", 0) != 0) continue;
    // substr(7) skips the word "totals" and its tab. The stream count and compressed size are read
    // only to reach the fields after them.
    std::istringstream fields(line.substr(7));
    long long streams = 0;
    long long compressed = 0;
    fields >> streams >> blocks >> compressed >> tar_bytes;
  }
  EXPECT_GE(blocks, 2);
  // The size of the unpacked tar is rounded up to whole KiB: 2048 bytes give 2, 2049 bytes give 3.
  // The tool's output must name this same figure.
  EXPECT_NE(r.out.find("extract size " + std::to_string((tar_bytes + 1023) / 1024) + " KiB"), std::string::npos)
      << r.out;
  Result contents = RunProgram({"/bin/tar", "-tf", archive});
  EXPECT_NE(contents.out.find("./etc/release"), std::string::npos) << contents.out;
  EXPECT_FALSE(fs::exists(dir_ + "/.rootfs.tar"));

  // A missing operand or a block size of 0 is a usage error (2); a tree or patch directory that
  // does not exist is found only when the work is tried (1).
  for (const auto& [args, status] :
       std::vector<std::pair<std::vector<std::string>, int>>{{{"rootfs", dir_}, 2},
                                                             {{"rootfs", dir_, tree, "--block-size", "0"}, 2},
                                                             {{"rootfs", dir_, dir_ + "/missing"}, 1},
                                                             {{"rootfs", dir_ + "/missing", tree}, 1}}) {
    EXPECT_EQ(Mk(args).status, status) << args.back();
  }
}
