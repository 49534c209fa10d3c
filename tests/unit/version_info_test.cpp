// Version records of the installed system and of a patch.
#include "version_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "test_support.h"

namespace {

using Keys = std::map<std::string, std::string>;

// Writes one key="value" line per entry, in key order. Values are not escaped, so a quote or
// newline inside one would change what the reader sees.
std::string KeyFile(const Keys& keys) {
  std::string text;
  for (const auto& [k, v] : keys) {
    text += k;
    text += "=\"";
    text += v;
    text += "\"\n";
  }
  return text;
}

// One temporary directory plays both roles: the installed root, with its files under etc.defaults,
// and the patch directory, with VERSION directly inside. The two never share a path. Tests start
// from the valid key sets below and change a key or two, so each refusal has a known cause.
class VersionInfoTest : public test_support::TempDirTest {
 protected:
  VersionInfoTest() : TempDirTest("versiontest") {}
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TempDirTest::SetUp());
    std::filesystem::create_directories(dir_ + "/etc.defaults");
  }

  // A complete record that reads as version 602, from 6 * 100 + 2.
  static Keys SysVersion() {
    return {{"majorversion", "6"},
            {"minorversion", "2"},
            {"buildphase", "3"},
            {"productversion", "6.2.3"},
            {"buildnumber", "7400"}};
  }
  static Keys SysConf() { return {{"unique", "plim_x86_model9"}, {"os_name", "KLS"}}; }
  // Every key here except productversion is required; PatchCases removes them one at a time.
  static Keys Patch() {
    return {{"unique", "plim_x86_model9"},  {"majorversion", "7"},
            {"minorversion", "0"},          {"buildphase", "1"},
            {"productversion", "7.0.1"},    {"buildnumber", "8100"},
            {"extractsize", "300000"},      {"packageextractsize", "1100"},
            {"indexdbextractsize", "2048"}, {"plimhdpackimgextractsize", "4096"}};
  }

  void WriteSys(const Keys& version, const Keys& conf) const {
    Write("etc.defaults/VERSION", KeyFile(version));
    Write("etc.defaults/pliminfo.conf", KeyFile(conf));
  }

  // Clears the record and the result code first, so whatever a test sees afterwards was put there
  // by this call and not by an earlier one.
  int ReadSys(UPDT_SYS_INFO* info) const {
    *info = {};
    result_ = -100;
    return UPDTGetSysInfo(dir_.c_str(), info, &result_);
  }
  int ReadPatch(UPDT_PATCH_INFO* info) const {
    *info = {};
    result_ = -100;
    return UPDTGetPatchInfo(dir_.c_str(), info, &result_);
  }

  // Mutable because the const helpers above record the code here.
  mutable int result_ = -100;
};

TEST_F(VersionInfoTest, ReadsInstalledSystem) {
  WriteSys(SysVersion(), SysConf());
  UPDT_SYS_INFO info;
  ASSERT_EQ(ReadSys(&info), 0);
  EXPECT_EQ(result_, -100);  // untouched on success
  EXPECT_EQ(info.majorversion, 6);
  EXPECT_EQ(info.minorversion, 2);
  // Not a key in the file: 6 * 100 + 2.
  EXPECT_EQ(info.version, 602);
  EXPECT_EQ(info.buildnumber, 7400);
  EXPECT_EQ(info.buildphase, 3);
  EXPECT_STREQ(info.productversion, "6.2.3");
  EXPECT_STREQ(info.unique, "plim_x86_model9");
  EXPECT_STREQ(info.os_name, "KLS");
}

// The code tells which file was at fault: 8 for the unique in pliminfo.conf, 6 for a number in
// VERSION. os_name and productversion are optional: a missing or overlong os_name becomes KLS and
// such a productversion becomes empty, with the call still succeeding.
TEST_F(VersionInfoTest, InstalledSystemCases) {
  struct Case {
    const char* what;
    // Applied to a fresh copy of the valid keys, so cases do not build on each other.
    Keys version_change;  // value "-" removes the key
    Keys conf_change;
    int ret;
    int code;
    // Expected major * 100 + minor % 100, where the remainder keeps its sign: 5 and 102 give 502,
    // 5 and -102 give 498. A total of 99 is refused and 100 accepted. Failing rows hold 0 and null
    // here and below, which are not compared.
    int version;
    const char* product;
    const char* os_name;
  } cases[] = {
      {"os_name absent", {}, {{"os_name", "-"}}, 0, -100, 602, "6.2.3", "KLS"},
      {"os_name too long", {}, {{"os_name", "ABCDEFGHI"}}, 0, -100, 602, "6.2.3", "KLS"},
      {"other os_name", {}, {{"os_name", "KLSX"}}, 0, -100, 602, "6.2.3", "KLSX"},
      {"productversion absent", {{"productversion", "-"}}, {}, 0, -100, 602, "", "KLS"},
      {"productversion 33 characters", {{"productversion", std::string(33, 'p')}}, {}, 0, -100, 602, "", "KLS"},
      {"productversion 32 characters",
       {{"productversion", std::string(32, 'p')}},
       {},
       0,
       -100,
       602,
       "pppppppppppppppppppppppppppppppp",
       "KLS"},
      {"unique absent", {}, {{"unique", "-"}}, -1, 8, 0, nullptr, nullptr},
      {"unique too long", {}, {{"unique", std::string(129, 'u')}}, -1, 8, 0, nullptr, nullptr},
      {"majorversion absent", {{"majorversion", "-"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"minorversion absent", {{"minorversion", "-"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"buildphase absent", {{"buildphase", "-"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"buildnumber absent", {{"buildnumber", "-"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"majorversion five characters", {{"majorversion", "00006"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"buildnumber nine characters", {{"buildnumber", "123456789"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"buildnumber 0", {{"buildnumber", "0"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"buildnumber letters", {{"buildnumber", "abc"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"version 99", {{"majorversion", "0"}, {"minorversion", "99"}}, {}, -1, 6, 0, nullptr, nullptr},
      {"version 100", {{"majorversion", "1"}, {"minorversion", "0"}}, {}, 0, -100, 100, "6.2.3", "KLS"},
      {"minor remainder", {{"majorversion", "5"}, {"minorversion", "102"}}, {}, 0, -100, 502, "6.2.3", "KLS"},
      {"negative minor", {{"majorversion", "5"}, {"minorversion", "-102"}}, {}, 0, -100, 498, "6.2.3", "KLS"},
      {"major written 6.0", {{"majorversion", "6.0"}, {"minorversion", "0"}}, {}, 0, -100, 600, "6.2.3", "KLS"},
      {"numbers with junk", {{"majorversion", "5x"}, {"minorversion", " 2z"}}, {}, 0, -100, 502, "6.2.3", "KLS"},
  };
  for (const Case& c : cases) {
    Keys version = SysVersion();
    Keys conf = SysConf();
    // erase and assignment have different result types, so both arms are cast to void to make the
    // conditional valid.
    for (const auto& [k, v] : c.version_change) v == "-" ? (void)version.erase(k) : (void)(version[k] = v);
    for (const auto& [k, v] : c.conf_change) v == "-" ? (void)conf.erase(k) : (void)(conf[k] = v);
    WriteSys(version, conf);
    UPDT_SYS_INFO info;
    EXPECT_EQ(ReadSys(&info), c.ret) << c.what;
    EXPECT_EQ(result_, c.code) << c.what;
    // On failure the record's content is not part of what is tested, and the expected strings are
    // null.
    if (c.ret != 0) continue;
    EXPECT_EQ(info.version, c.version) << c.what;
    EXPECT_STREQ(info.productversion, c.product) << c.what;
    EXPECT_STREQ(info.os_name, c.os_name) << c.what;
  }
}

TEST_F(VersionInfoTest, InstalledSystemFilesMissingOrUnfit) {
  UPDT_SYS_INFO info;
  // With both files missing the answer is 8 rather than 6, so the missing unique takes precedence
  // over the missing VERSION.
  EXPECT_EQ(ReadSys(&info), -1);  // neither file
  EXPECT_EQ(result_, 8);
  Write("etc.defaults/pliminfo.conf", KeyFile(SysConf()));
  EXPECT_EQ(ReadSys(&info), -1);  // no VERSION
  EXPECT_EQ(result_, 6);

  // A root so long that the file names would be cut must not read the files the cut names point at.
  std::string deep = dir_ + "/";
  // Pads the root to 108 characters; the 19 of "//etc.defaults/plim" bring it to 127, which with a
  // terminator is 128 bytes. The temporary directory's path plus its slash must not exceed 108, or
  // the unsigned subtraction wraps and the string constructor throws.
  deep += std::string(108 - deep.size(), 'd');  // with "//etc.defaults/plim" it fills 127 bytes
  std::filesystem::create_directories(deep + "/etc.defaults");
  // Both decoys hold valid content under the cut names, so a reader that followed a cut name would
  // succeed and fail the test.
  std::ofstream(deep + "/etc.defaults/plim") << KeyFile(SysConf());
  std::ofstream(deep + "/etc.defaults/VERS") << KeyFile(SysVersion());
  int result = -100;
  info = {};
  // Called directly because ReadSys passes dir_ as the root.
  EXPECT_EQ(UPDTGetSysInfo(deep.c_str(), &info, &result), -1);
  // The same code as for a missing pliminfo.conf.
  EXPECT_EQ(result, 8);
}

TEST_F(VersionInfoTest, NullArgumentsLeaveResultAlone) {
  UPDT_SYS_INFO sys{};
  UPDT_PATCH_INFO patch{};
  int result = -100;
  EXPECT_EQ(UPDTGetSysInfo(nullptr, &sys, &result), -1);
  EXPECT_EQ(UPDTGetSysInfo(dir_.c_str(), nullptr, &result), -1);
  EXPECT_EQ(UPDTGetSysInfo(dir_.c_str(), &sys, nullptr), -1);
  EXPECT_EQ(UPDTGetPatchInfo(nullptr, &patch, &result), -1);
  EXPECT_EQ(UPDTGetPatchInfo(dir_.c_str(), nullptr, &result), -1);
  EXPECT_EQ(UPDTGetPatchInfo(dir_.c_str(), &patch, nullptr), -1);
  // One shared result for all six calls: a single write by any of them would show here.
  EXPECT_EQ(result, -100);
}

// One field of the installed VERSION into the caller's buffer, with the key=value reader's answers.
TEST_F(VersionInfoTest, InstalledVersionField) {
  // A root of "/", an empty one and a null one all give the same absolute path, with no doubled
  // slash.
  EXPECT_EQ(UPDTInstalledVersionPath("/"), "/etc.defaults/VERSION");
  EXPECT_EQ(UPDTInstalledVersionPath(""), "/etc.defaults/VERSION");
  EXPECT_EQ(UPDTInstalledVersionPath(nullptr), "/etc.defaults/VERSION");
  EXPECT_EQ(UPDTInstalledVersionPath(dir_.c_str()), dir_ + "/etc.defaults/VERSION");

  // Small on purpose: "7400" fits with its terminator, the ten digits of smallfixnumber do not.
  char buf[8];
  EXPECT_EQ(UPDTInstalledVersionField(dir_.c_str(), "buildnumber", buf, sizeof buf), -1);  // no file
  Write("etc.defaults/VERSION", "buildnumber=\"7400\"\nsmallfixnumber=\"1234567890\"\n");
  struct Case {
    const char* key;
    size_t size;
    // A missing file and a value too long for the buffer both give -1, an absent key gives 0. For
    // "7400" the answer is 5, one more than its length, so it must not be taken as a character
    // count.
    int ret;
    const char* value;
  } cases[] = {
      {"buildnumber", sizeof buf, 5, "7400"},
      {"smallfixnumber", sizeof buf, -1, nullptr},  // longer than the caller's buffer
      {"majorversion", sizeof buf, 0, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UPDTInstalledVersionField(dir_.c_str(), c.key, buf, c.size), c.ret) << c.key;
    // Null marks the cases where no value is delivered; the buffer is not examined then.
    if (c.value) {
      EXPECT_STREQ(buf, c.value) << c.key;
    }
  }
}

TEST_F(VersionInfoTest, ReadsPatch) {
  Write("VERSION", KeyFile(Patch()));
  UPDT_PATCH_INFO info;
  ASSERT_EQ(ReadPatch(&info), 0);
  EXPECT_STREQ(info.unique, "plim_x86_model9");
  EXPECT_STREQ(info.productversion, "7.0.1");
  EXPECT_EQ(info.majorversion, 7);
  EXPECT_EQ(info.minorversion, 0);
  EXPECT_EQ(info.buildphase, 1);
  EXPECT_EQ(info.buildnumber, 8100);
  // Derived as 7 * 100 + 0, as for the installed system.
  EXPECT_EQ(info.version, 700);
  EXPECT_EQ(info.extractsize, 300000);
  EXPECT_EQ(info.packageextractsize, 1100);
  EXPECT_EQ(info.indexdbextractsize, 2048);
  // The key in the file is plimhdpackimgextractsize; the field drops the prefix.
  EXPECT_EQ(info.hdpackimgextractsize, 4096);
}

// A missing unique gives 9 and every other refusal gives 7. Text without digits reads as 0, which
// is accepted for buildphase but refused for buildnumber, so "beta" passes and "x1" does not.
TEST_F(VersionInfoTest, PatchCases) {
  struct Case {
    const char* what;
    Keys change;  // value "-" removes the key
    int ret;
    int code;
  } cases[] = {
      {"unique absent", {{"unique", "-"}}, -1, 9},
      {"majorversion absent", {{"majorversion", "-"}}, -1, 7},
      {"minorversion absent", {{"minorversion", "-"}}, -1, 7},
      {"buildphase absent", {{"buildphase", "-"}}, -1, 7},
      {"buildnumber absent", {{"buildnumber", "-"}}, -1, 7},
      {"extractsize absent", {{"extractsize", "-"}}, -1, 7},
      {"packageextractsize absent", {{"packageextractsize", "-"}}, -1, 7},
      {"indexdbextractsize absent", {{"indexdbextractsize", "-"}}, -1, 7},
      {"plimhdpackimgextractsize absent", {{"plimhdpackimgextractsize", "-"}}, -1, 7},
      {"extractsize too long", {{"extractsize", std::string(128, '9')}}, -1, 7},
      {"majorversion five characters", {{"majorversion", "12345"}}, -1, 7},
      {"buildnumber 0", {{"buildnumber", "0"}}, -1, 7},
      {"buildnumber letters", {{"buildnumber", "x1"}}, -1, 7},
      {"version 99", {{"majorversion", "0"}, {"minorversion", "99"}}, -1, 7},
      {"productversion absent", {{"productversion", "-"}}, 0, -100},
      {"productversion too long", {{"productversion", std::string(40, 'v')}}, 0, -100},
      {"buildphase letters", {{"buildphase", "beta"}}, 0, -100},
      {"buildnumber quoted empty", {{"buildnumber", ""}}, -1, 7},  // present but reads as 0
  };
  for (const Case& c : cases) {
    Keys keys = Patch();
    for (const auto& [k, v] : c.change) v == "-" ? (void)keys.erase(k) : (void)(keys[k] = v);
    Write("VERSION", KeyFile(keys));
    UPDT_PATCH_INFO info;
    int ret = ReadPatch(&info);
    EXPECT_EQ(ret, c.ret) << c.what;
    EXPECT_EQ(result_, c.code) << c.what;
    if (ret != 0) continue;
    // Both productversion rows, absent and 40 characters long, succeed with an empty string
    // instead of a cut one.
    if (c.change.contains("productversion")) {
      EXPECT_STREQ(info.productversion, "") << c.what;
    }
    // Only the "beta" row gets this far, since an absent buildphase has already failed.
    if (c.change.contains("buildphase")) {
      EXPECT_EQ(info.buildphase, 0) << c.what;
    }
  }
}

// Each step leaves VERSION unfit in a different way, and all of them give 7, the code also used
// for bad numbers.
TEST_F(VersionInfoTest, PatchFileMustBeReadableRegularAndNonEmpty) {
  UPDT_PATCH_INFO info;
  EXPECT_EQ(ReadPatch(&info), -1);  // missing
  EXPECT_EQ(result_, 7);

  Write("VERSION", "");
  EXPECT_EQ(ReadPatch(&info), -1);
  EXPECT_EQ(result_, 7);

  Write("VERSION", KeyFile(Patch()));
  // Group and others may still read, so the refusal must come from the owner bit in the mode. Root
  // could open the file regardless, so trying to open it would not be enough. The assertion is
  // fatal because without the mode change the next check means nothing.
  ASSERT_EQ(chmod((dir_ + "/VERSION").c_str(), 0044), 0);  // no owner-read bit, even for root
  EXPECT_EQ(ReadPatch(&info), -1);
  EXPECT_EQ(result_, 7);

  // The file has to go first, because a directory cannot be created under a name already taken by
  // a file.
  std::filesystem::remove(dir_ + "/VERSION");
  std::filesystem::create_directory(dir_ + "/VERSION");
  EXPECT_EQ(ReadPatch(&info), -1);
  EXPECT_EQ(result_, 7);
}

// Checks that any input ends in one of the reader's own result codes. Success is allowed too,
// since nothing stops a random file from being acceptable.
TEST_F(VersionInfoTest, ArbitraryContentGivesAResultCode) {
  std::mt19937 rng(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): reproducible cases
  for (int round = 0; round < 50; ++round) {
    // Between 1 and 20000 bytes, so never the empty file that is tested separately.
    std::string junk(1 + rng() % 20000, '\0');
    for (char& ch : junk) ch = static_cast<char>(rng());
    // Odd rounds add recognizable keys so that parsing gets beyond the noise: a buildnumber of 0
    // to 299 digits and a unique that starts with up to 50 random bytes. The leading newline puts
    // the first key at the start of a line.
    if (round % 2) junk += "\nbuildnumber=" + std::string(rng() % 300, '7') + "\nunique=" + junk.substr(0, 50);
    Write("VERSION", junk);
    Write("etc.defaults/VERSION", junk);
    Write("etc.defaults/pliminfo.conf", junk);
    UPDT_PATCH_INFO patch;
    UPDT_SYS_INFO sys;
    if (ReadPatch(&patch) != 0) {
      EXPECT_TRUE(result_ == 7 || result_ == 9);
    }
    if (ReadSys(&sys) != 0) {
      // 7 and 9 belong to the patch reader, 6 and 8 to the installed system's, so the sets must
      // not mix.
      EXPECT_TRUE(result_ == 6 || result_ == 8);
    }
  }
}

// Leading blanks and one sign are accepted, then digits up to the first other character: "6.0"
// gives 6 and "--1" gives 0. Values outside the limits are clamped to the nearer one, so
// 2147483648 becomes INT32_MAX.
TEST(VersionNumber, Conversion) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"42", 42},
      {"  42", 42},
      {"\t+7", 7},
      {"-3", -3},
      {"6.0", 6},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"--1", 0},
      {"+", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-99999999999999999999", INT32_MIN},
      {"99999999999999999999", INT32_MAX},
  };
  for (const Case& c : cases) EXPECT_EQ(UPDTVersionNumber(c.text, INT32_MIN, INT32_MAX), c.value) << c.text;
  EXPECT_EQ(UPDTVersionNumber("9223372036854775807", INT64_MIN, INT64_MAX), INT64_MAX);
  // One above INT64_MAX, so the value does not fit the return range even before clamping; it must
  // saturate rather than wrap to a negative number.
  EXPECT_EQ(UPDTVersionNumber("9223372036854775808", INT64_MIN, INT64_MAX), INT64_MAX);
  EXPECT_EQ(UPDTVersionNumber("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
  // Null reads as 0, the same as text without digits, so a caller cannot tell either from a real
  // zero.
  EXPECT_EQ(UPDTVersionNumber(nullptr, INT64_MIN, INT64_MAX), 0);
}

}  // namespace
