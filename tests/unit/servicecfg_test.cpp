// Service definition files: validation rules, listing, the merged view and the string-list operations.
#include "wlib/servicecfg.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "wlib/error.h"

namespace {

namespace fs = std::filesystem;

// The baseline that passes validation; tests edit a parsed copy. The list items differ from each
// other, so a list read from the wrong key shows up in a comparison. It has no top-level "custom"
// and no "is_package": tests that need those add them, and the "custom" inside required_resource
// is a separate list.
constexpr const char kValidDefinition[] = R"({
  "service_name": "svc",
  "ip_sensitive": "no",
  "mtu_sensitive": "no",
  "link_sensitive": "no",
  "hostname_sensitive": "no",
  "user_controllable": "yes",
  "support_one_click_enable": "no",
  "auto_start": "yes",
  "required_resource": { "volume": ["v1"], "share": ["s1"], "custom": ["c1"] },
  "init_job_map": { "upstart": ["u1"], "sysv": ["x1"] },
  "required_plimservice": ["r1"],
  "conflict_plimservice": ["k1"],
  "firewall_section_map": ["f1"],
  "status_hook": "", "start_hook": "", "stop_hook": "", "restart_hook": "", "reload_hook": "",
  "display_name": "Service",
  "skip_bootup_check": "no",
  "request_service": ["q1"],
  "set_start_on_bootup": "no",
  "set_stop_on_bootup": "no"
})";

// Lets unique_ptr free a list through the library's own function.
struct ListFree {
  void operator()(WLIBStrList* list) const { WLIBCListFree(list); }
};

using test_support::Items;
using test_support::ReadFile;
using test_support::WriteFileWithDirs;

// Null when the text cannot be parsed, and also for the text "null", which json-c represents as a
// null pointer.
WLIBJsonPtr Parse(const std::string& text) { return WLIBJsonPtr(json_tokener_parse(text.c_str())); }

// json-c keeps the returned characters inside obj, so they are copied into a string here before
// obj can be freed. The plain layout has no optional blanks, which makes exact comparisons
// possible.
std::string Dump(json_object* obj) { return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN); }

// The valid definition changed by one edit.
std::string Edited(const std::function<void(json_object*)>& edit) {
  // Parsed afresh for each call, so one edit never carries over into the next case.
  WLIBJsonPtr obj = Parse(kValidDefinition);
  edit(obj.get());
  return Dump(obj.get());
}

// The result is borrowed: obj keeps the ownership, and the pointer must not be released or used
// after obj is gone. Null when the key is absent.
json_object* Sub(json_object* obj, const char* key) {
  json_object* out = nullptr;
  json_object_object_get_ex(obj, key, &out);
  return out;
}

// json_object_object_add takes over the reference to the parsed value and replaces a value already
// under the key, so nothing is released here. The text "null" parses to a null pointer, which is
// stored as a JSON null: that is how the status_hook case is made.
void Set(json_object* obj, const char* key, const char* json) {
  json_object_object_add(obj, key, json_tokener_parse(json));
}

class ServiceCfgTest : public ::testing::Test {
 protected:
  // The check matters because of how paths are built: with an empty root_, DefPath would name
  // /usr/plim/etc/plimservice.d on the running system. A fatal failure here keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path();
    // Log lines also go to stderr, where the tests read them.
    openlog("servicecfg_test", LOG_PERROR, LOG_USER);
  }
  void TearDown() override { closelog(); }

  // The three paths mirror the absolute ones below root_, which the functions ending in At take as
  // their first argument. Definition names are passed with their suffix, so tests can plant names
  // such as c.txt; the other two helpers add ".cfg" themselves.
  std::string DefPath(const std::string& name) const { return root_ + "/usr/plim/etc/plimservice.d/" + name; }
  std::string OverridePath(const std::string& svc) const {
    return root_ + "/usr/plim/etc/plimservice.override/" + svc + ".cfg";
  }
  std::string RuntimePath(const std::string& svc) const { return root_ + "/run/plimservice/service/" + svc + ".cfg"; }

  // Validates content written as a definition file; the log lines it wrote come back in *log.
  int Validate(const std::string& content, std::string* log) {
    std::string path = DefPath("t.cfg");
    WriteFileWithDirs(path, content);
    ::testing::internal::CaptureStderr();
    // Runs between the start and end of the capture, so *log holds what this call alone wrote to
    // stderr, including the syslog lines copied there by LOG_PERROR.
    int rc = WLIBCServiceCfgValidate(path.c_str());
    *log = ::testing::internal::GetCapturedStderr();
    return rc;
  }

  // Reads one list through the merged view. The call gets the list by address and may leave
  // another pointer there, so the unique_ptr lets go first and then adopts whatever came back. The
  // check of rc is an EXPECT because the ASSERT macros need a function returning void.
  std::vector<std::string> InfoGet(const char* svc, int type) {
    std::unique_ptr<WLIBStrList, ListFree> list(WLIBCListAlloc(512));
    WLIBStrList* raw = list.release();
    int rc = WLIBCServiceCfgConfigInfoGetAt(root_.c_str(), svc, type, &raw);
    list.reset(raw);
    EXPECT_EQ(rc, 0);
    return Items(list.get());
  }

  // Counterpart of InfoGet; adding items also goes through the address of the pointer, hence the
  // same release and reset. With no items it passes an empty list, not null; the null case is
  // tested by calling the function directly.
  int InfoSet(const char* svc, int type, const std::vector<std::string>& items) {
    std::unique_ptr<WLIBStrList, ListFree> list(WLIBCListAlloc(512));
    WLIBStrList* raw = list.release();
    for (const auto& s : items) WLIBCListAdd(&raw, s.c_str());
    list.reset(raw);
    return WLIBCServiceCfgConfigInfoSetAt(root_.c_str(), svc, type, list.get());
  }

  test_support::TempDir tmp_{"servicecfgtest"};
  std::string root_;
};

// One edit of the valid definition and the log text expected for it.
struct RuleCase {
  const char* what;
  std::function<void(json_object*)> edit;
  const char* message;  // null: the file stays valid
};

TEST_F(ServiceCfgTest, ValidationRulesReportTheFirstFailure) {
  const std::vector<RuleCase> cases = {
      {"untouched", [](json_object*) {}, nullptr},
      {"missing required string", [](json_object* o) { json_object_object_del(o, "service_name"); },
       "required key [service_name] not exist"},
      {"string of the wrong type", [](json_object* o) { Set(o, "display_name", "5"); },
       "[display_name] json type is not correct"},
      {"null where a string belongs", [](json_object* o) { Set(o, "status_hook", "null"); },
       "[status_hook] json type is not correct"},
      {"optional auto_start missing", [](json_object* o) { json_object_object_del(o, "auto_start"); }, nullptr},
      {"optional auto_start of the wrong type", [](json_object* o) { Set(o, "auto_start", "true"); },
       "[auto_start] json type is not correct"},
      {"required_resource missing", [](json_object* o) { json_object_object_del(o, "required_resource"); },
       "required object [required_resource] is not exist"},
      {"required_resource not an object", [](json_object* o) { Set(o, "required_resource", "[1]"); },
       "[required_resource] is not a json type object"},
      {"empty volume array", [](json_object* o) { Set(Sub(o, "required_resource"), "volume", "[]"); },
       "[volume] json array is empty"},
      {"custom missing", [](json_object* o) { json_object_object_del(Sub(o, "required_resource"), "custom"); },
       "required key [custom] not exist"},
      {"init_job_map missing: sysv is still required",
       [](json_object* o) { json_object_object_del(o, "init_job_map"); },
       "required object [init_job_map] is not exist"},
      {"sysv missing from init_job_map", [](json_object* o) { Set(o, "init_job_map", R"({"upstart":["u"]})"); },
       "required key [sysv] not exist"},
      {"upstart optional", [](json_object* o) { Set(o, "init_job_map", R"({"sysv":["x"]})"); }, nullptr},
      {"empty upstart array", [](json_object* o) { Set(Sub(o, "init_job_map"), "upstart", "[]"); },
       "[upstart] json array is empty"},
      {"init_job_map an array", [](json_object* o) { Set(o, "init_job_map", R"(["x"])"); },
       "[init_job_map] json type is not correct"},
      {"array where a string belongs", [](json_object* o) { Set(o, "request_service", R"("q")"); },
       "[request_service] json type is not correct"},
      {"last rule", [](json_object* o) { json_object_object_del(o, "set_stop_on_bootup"); },
       "required key [set_stop_on_bootup] not exist"},
      {"two faults: the earlier rule is reported",
       [](json_object* o) {
         Set(o, "request_service", "[]");
         Set(Sub(o, "required_resource"), "share", "[]");
       },
       "[share] json array is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    WLIBCErrorSet(0, "none", 0);
    int rc = Validate(Edited(c.edit), &log);
    if (!c.message) {
      EXPECT_EQ(rc, 0) << log;
      EXPECT_EQ(log, "");
      continue;
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_JSON);
    EXPECT_STREQ(WLIBCErrorGetFile(), "servicecfg_validate");
    EXPECT_NE(log.find(std::string("servicecfg_validate:")), std::string::npos) << log;
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    // Not "[" + DefPath(...): GCC 12 at -O3 warns falsely of overlapping memcpy (-Wrestrict) inside
    // libstdc++ for a literal prepended to a temporary string.
    std::string failed = std::string("[") + DefPath("t.cfg") + "] CheckFromat failed";
    EXPECT_NE(log.find(failed), std::string::npos) << log;
    // Exactly one rule message and the closing line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  }
}

TEST_F(ServiceCfgTest, ValidationOfFilesThatAreNotDefinitions) {
  struct Case {
    const char* what;
    std::string content;
    const char* message;
  };
  // Two groups: text that yields no JSON value, and JSON whose top level lacks the first required
  // key. "null" falls in the first because json-c returns a null pointer for it, just as for a
  // parse error. The binary case passes its length, since its leading zero byte would otherwise
  // end the string at once. The 5000 brackets are balanced, so only their depth is at fault.
  const std::vector<Case> cases = {
      {"empty file", "", "is not a json format file."},
      {"plain text", "service_name=svc\n", "is not a json format file."},
      {"json null", "null", "is not a json format file."},
      {"truncated object", R"({"service_name": )", "is not a json format file."},
      {"binary", std::string("\x00\xff\x7b\x22", 4), "is not a json format file."},
      {"nested beyond the parser's depth", std::string(5000, '[') + std::string(5000, ']'),
       "is not a json format file."},
      {"top-level array", R"(["service_name"])", "required key [service_name] not exist"},
      {"top-level string", R"("svc")", "required key [service_name] not exist"},
      {"empty object", "{}", "required key [service_name] not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string log;
    EXPECT_EQ(Validate(c.content, &log), -1);
    EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_JSON);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }

  EXPECT_EQ(WLIBCServiceCfgValidate((root_ + "/absent.cfg").c_str()), -1);
  EXPECT_EQ(WLIBCServiceCfgValidate(root_.c_str()), -1);  // a directory is no JSON file
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_JSON);
  // Repeats the first call because the error state holds just the latest failure: the directory's
  // code had to be read before this one, and the two differ.
  EXPECT_EQ(WLIBCServiceCfgValidate((root_ + "/absent.cfg").c_str()), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_NOT_FOUND_FILE);
  EXPECT_EQ(WLIBCServiceCfgValidate(nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
}

// A FIFO must not stall the reader, and a file over the limit is refused before it is parsed.
TEST_F(ServiceCfgTest, JsonReaderRefusesWhatCannotBeReadSafely) {
  std::string fifo = root_ + "/fifo.cfg";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No process has the FIFO open for writing, so a plain blocking open would wait forever and the
  // test would hang instead of failing.
  EXPECT_EQ(WLIBCJsonFromFile(fifo.c_str()), nullptr);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_OPEN);

  std::string big = root_ + "/big.cfg";
  // Trailing blanks keep this valid JSON, two bytes over the limit, so its size is the only ground
  // for refusing it.
  WriteFileWithDirs(big, "{}" + std::string(WLIB_SERVICE_CFG_FILE_MAX, ' '));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(WLIBCJsonFromFile(big.c_str()), nullptr);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("larger than a service file may be"), std::string::npos);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_FORMAT);

  // The same path with short content is accepted, which shows that the refusal depended on the
  // size and left nothing behind.
  WriteFileWithDirs(big, R"({"service_name": "svc"})");
  WLIBJsonPtr obj(WLIBCJsonFromFile(big.c_str()));
  ASSERT_NE(obj, nullptr);
  EXPECT_TRUE(json_object_is_type(obj.get(), json_type_object));
}

TEST_F(ServiceCfgTest, EnumerationMovesInvalidDefinitionsAside) {
  // Of the six entries, a.cfg alone is listed. b.cfg breaks a rule and d.cfg does not parse, so
  // both are moved to error/ with their content; c.txt, cfg and the directory e.cfg are not taken
  // for definitions.
  WriteFileWithDirs(DefPath("a.cfg"), kValidDefinition);
  WriteFileWithDirs(DefPath("b.cfg"), Edited([](json_object* o) { json_object_object_del(o, "display_name"); }));
  WriteFileWithDirs(DefPath("c.txt"), kValidDefinition);
  WriteFileWithDirs(DefPath("d.cfg"), "not json at all");
  WriteFileWithDirs(DefPath("cfg"), kValidDefinition);  // shorter than ".cfg" once the dot is gone
  fs::create_directories(DefPath("e.cfg"));             // only regular files are definitions

  std::unique_ptr<WLIBStrList, ListFree> list(WLIBCListAlloc(512));
  WLIBStrList* raw = list.release();
  ASSERT_EQ(WLIBCServiceEnumAt(root_.c_str(), &raw), 0);
  list.reset(raw);
  // This listing gives service names without the suffix; WLIBCServiceCfgEnumAt below gives full
  // paths, root_ included.
  EXPECT_EQ(Items(list.get()), std::vector<std::string>{"a"});

  EXPECT_TRUE(fs::is_regular_file(DefPath("a.cfg")));
  EXPECT_TRUE(fs::is_regular_file(DefPath("c.txt")));
  EXPECT_TRUE(fs::is_directory(DefPath("e.cfg")));
  EXPECT_FALSE(fs::exists(DefPath("b.cfg")));
  EXPECT_FALSE(fs::exists(DefPath("d.cfg")));
  EXPECT_EQ(ReadFile(DefPath("error/d.cfg")), "not json at all");
  EXPECT_TRUE(fs::is_regular_file(DefPath("error/b.cfg")));

  // The error directory exists now: the next invalid file still goes there.
  WriteFileWithDirs(DefPath("f.cfg"), "[]");
  // Emptied before its reuse, so the comparison below sees only what the second listing adds.
  WLIBCListClear(list.get());
  raw = list.release();
  ASSERT_EQ(WLIBCServiceCfgEnumAt(root_.c_str(), &raw), 0);
  list.reset(raw);
  EXPECT_EQ(Items(list.get()), std::vector<std::string>{DefPath("a.cfg")});
  EXPECT_TRUE(fs::is_regular_file(DefPath("error/f.cfg")));

  EXPECT_EQ(WLIBCServiceEnumAt(root_.c_str(), nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
}

TEST_F(ServiceCfgTest, EnumerationLeavesNamesTooLongForThePathAlone) {
  // "/usr/plim/etc/plimservice.d/" and 226 characters fill the 254 that a path may have: the longer
  // name would be cut to the name of the other file, which must neither be listed nor moved.
  const std::string stem(226, 'a');
  // The path below root_ has 28 + 232 = 260 characters; cut to 254 it ends exactly after the 226
  // of stem. The file name alone, at 232, is still within the usual limit of 255.
  WriteFileWithDirs(DefPath(stem + "aa.cfg"), kValidDefinition);
  // Has no ".cfg" ending, so only a cut path could lead to it. Its content is invalid on purpose:
  // a mix-up would move it to error/.
  WriteFileWithDirs(DefPath(stem), "not json");
  std::unique_ptr<WLIBStrList, ListFree> list(WLIBCListAlloc(512));
  WLIBStrList* raw = list.release();
  ASSERT_EQ(WLIBCServiceCfgEnumAt(root_.c_str(), &raw), 0);
  list.reset(raw);
  EXPECT_EQ(list->count, 0);
  EXPECT_TRUE(fs::is_regular_file(DefPath(stem + "aa.cfg")));
  EXPECT_EQ(ReadFile(DefPath(stem)), "not json");
  // An absent error directory shows that no file was judged invalid and moved.
  EXPECT_FALSE(fs::exists(DefPath("error")));
}

TEST_F(ServiceCfgTest, MergedViewReplacesTopLevelKeysWhole) {
  // Adds a top-level "custom" beside the one in required_resource. The reads below expect d1 and
  // d2, not c1, so this type names the top-level list.
  WriteFileWithDirs(DefPath("svc.cfg"), Edited([](json_object* o) {
                      Set(o, "custom", R"(["d1", "d2"])");
                      Set(o, "is_package", R"("no")");
                    }));
  // Reading with no override and no run-time file: the definition's lists.
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_CUSTOM), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_SYSV), std::vector<std::string>{"x1"});

  WriteFileWithDirs(OverridePath("svc"), R"({"required_resource": {"share": ["o1"]}, "is_package": "yes"})");
  WriteFileWithDirs(RuntimePath("svc"), R"({"custom": ["r1", 7, "r1", "r2"]})");
  // The run-time array replaces the definition's d1 and d2 instead of extending them. From r1, 7,
  // r1, r2 the number is skipped and the second r1 dropped, which leaves r1 and r2.
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_CUSTOM), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_SHARE), std::vector<std::string>{"o1"});
  // The override's required_resource replaced the definition's whole: its volume list is gone.
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_VOLUME), std::vector<std::string>{});
  EXPECT_EQ(WLIBCServiceIsPackageAt(root_.c_str(), "svc"), 1);

  WLIBJsonPtr merged(WLIBCServiceCfgRootObjectGetMergedAt(root_.c_str(), "svc"));
  ASSERT_TRUE(merged);
  // Neither side file names init_job_map, so the definition's object comes through unchanged.
  EXPECT_EQ(Dump(Sub(merged.get(), "init_job_map")), R"({"upstart":["u1"],"sysv":["x1"]})");

  // Items already in the list are not added twice.
  WLIBJsonPtr obj = Parse(R"({"k": ["a", "b", {"c": 1}, "a"], "s": "a"})");
  std::unique_ptr<WLIBStrList, ListFree> list(WLIBCListAlloc(512));
  WLIBStrList* raw = list.release();
  WLIBCListAdd(&raw, "b");
  // The list starts with b. From the array a, b, an object and a again, only the first a is added,
  // yet 2 is expected: the result is not the number of items added.
  EXPECT_EQ(WLIBCServiceCfgListGetFromArray(obj.get(), "k", &raw), 2);
  // A value that is not an array, like an absent key below, gives 0 and leaves the list alone; it
  // is not an error.
  EXPECT_EQ(WLIBCServiceCfgListGetFromArray(obj.get(), "s", &raw), 0);
  EXPECT_EQ(WLIBCServiceCfgListGetFromArray(obj.get(), "absent", &raw), 0);
  list.reset(raw);
  EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(WLIBCServiceCfgListGetFromArray(obj.get(), "k", nullptr), -1);
}

TEST_F(ServiceCfgTest, ReadingFailuresAndBrokenSideFiles) {
  std::unique_ptr<WLIBStrList, ListFree> list(WLIBCListAlloc(512));
  // Here raw only borrows the list and the unique_ptr goes on owning it; each call that gets raw
  // in this test is expected to fail.
  WLIBStrList* raw = list.get();
  // No definition, or an invalid one: nothing to read.
  EXPECT_EQ(WLIBCServiceCfgRootObjectGetAt(root_.c_str(), "svc", WLIB_SERVICE_CFG_DEFINITION), nullptr);
  EXPECT_EQ(WLIBCServiceCfgConfigInfoGetAt(root_.c_str(), "svc", WLIB_SERVICE_INFO_CUSTOM, &raw), -1);
  WriteFileWithDirs(DefPath("svc.cfg"), "{}");
  // "{}" parses but breaks the rules, and without a valid definition there is no merged view at
  // all.
  EXPECT_EQ(WLIBCServiceCfgRootObjectGetMergedAt(root_.c_str(), "svc"), nullptr);
  EXPECT_TRUE(fs::exists(DefPath("svc.cfg")));  // moved aside only by the listing

  WriteFileWithDirs(DefPath("svc.cfg"), kValidDefinition);
  // An override whose top level is not an object is deleted when read; the view goes on without it.
  WriteFileWithDirs(OverridePath("svc"), R"(["share"])");
  WriteFileWithDirs(RuntimePath("svc"), "{ broken");  // unparsable: read as no settings
  // Reads the override directly; the second one, written below, is read through the merged view
  // instead. Both ways must delete the file.
  EXPECT_EQ(WLIBCServiceCfgRootObjectGetAt(root_.c_str(), "svc", WLIB_SERVICE_CFG_OVERRIDE), nullptr);
  EXPECT_FALSE(fs::exists(OverridePath("svc")));
  WriteFileWithDirs(OverridePath("svc"), "42\n");
  // With the override dropped and the run-time file unparsable, the definition's s1 is what
  // remains.
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_SHARE), std::vector<std::string>{"s1"});
  EXPECT_FALSE(fs::exists(OverridePath("svc")));
  // Unparsable text comes back as an empty object, while the override above, which parsed but was
  // an array, came back as null.
  WLIBJsonPtr runtime(WLIBCServiceCfgRootObjectGetAt(root_.c_str(), "svc", WLIB_SERVICE_CFG_RUNTIME));
  ASSERT_TRUE(runtime);
  EXPECT_EQ(Dump(runtime.get()), "{}");

  // A containing object of the wrong type in the view.
  WriteFileWithDirs(RuntimePath("svc"), R"({"init_job_map": "sysv"})");
  // The string from the run-time file has replaced the definition's init_job_map in the view, so
  // there is no object to look up sysv in. That is reported as an error, not as an empty list.
  EXPECT_EQ(WLIBCServiceCfgConfigInfoGetAt(root_.c_str(), "svc", WLIB_SERVICE_INFO_SYSV, &raw), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_JSON);
  // A type is one value, not a mask.
  EXPECT_EQ(WLIBCServiceCfgConfigInfoGetAt(root_.c_str(), "svc", 0x003, &raw), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  // The null list is not the reason for the refusal: the next test passes one with a valid type
  // and succeeds. It is the type 0x200 that is rejected.
  EXPECT_EQ(WLIBCServiceCfgConfigInfoSetAt(root_.c_str(), "svc", 0x200, nullptr), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
}

TEST_F(ServiceCfgTest, WritingAListCreatesOrTrimsItsFile) {
  WriteFileWithDirs(DefPath("svc.cfg"), kValidDefinition);
  // Makes sure the write below has to create the directory itself, whose mode is then checked too.
  ASSERT_FALSE(fs::exists(fs::path(RuntimePath("svc")).parent_path()));

  ASSERT_EQ(InfoSet("svc", WLIB_SERVICE_INFO_CUSTOM, {"kls-upgrade", "other"}), 0);
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_CUSTOM), (std::vector<std::string>{"kls-upgrade", "other"}));
  struct stat st;
  ASSERT_EQ(stat(RuntimePath("svc").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644U);
  ASSERT_EQ(stat(fs::path(RuntimePath("svc")).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  // json-c's pretty layout.
  EXPECT_NE(ReadFile(RuntimePath("svc")).find("\n  \"custom\":"), std::string::npos) << ReadFile(RuntimePath("svc"));

  // Other keys of the run-time file survive; an empty list removes the key.
  WriteFileWithDirs(RuntimePath("svc"), R"({"custom": ["a"], "keep": "me"})");
  // The other key must still be there afterwards, so a write has to start from the file's present
  // content, not from an empty object.
  ASSERT_EQ(InfoSet("svc", WLIB_SERVICE_INFO_CUSTOM, {}), 0);
  EXPECT_EQ(Dump(Parse(ReadFile(RuntimePath("svc"))).get()), R"({"keep":"me"})");
  // A null list acts like an empty one, and removing a key that is already gone still succeeds.
  ASSERT_EQ(WLIBCServiceCfgConfigInfoSetAt(root_.c_str(), "svc", WLIB_SERVICE_INFO_CUSTOM, nullptr), 0);
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_CUSTOM), std::vector<std::string>{});

  // Lists inside an object go to the override file; a containing value of the wrong type is replaced.
  WriteFileWithDirs(OverridePath("svc"), R"({"init_job_map": 3, "volume": ["top"]})");
  // The number 3 gives way to a new object holding sysv. The top-level "volume" is not the list
  // inside required_resource, so it is kept like any unrelated key.
  ASSERT_EQ(InfoSet("svc", WLIB_SERVICE_INFO_SYSV, {"s1", "s2"}), 0);
  EXPECT_EQ(Dump(Parse(ReadFile(OverridePath("svc"))).get()),
            R"({"init_job_map":{"sysv":["s1","s2"]},"volume":["top"]})");
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_SYSV), (std::vector<std::string>{"s1", "s2"}));
  // The override's init_job_map now hides the definition's whole object, so writing sysv alone
  // makes u1 disappear from the view.
  EXPECT_EQ(InfoGet("svc", WLIB_SERVICE_INFO_UPSTART), std::vector<std::string>{});

  // No temporary files are left next to the written ones.
  for (const auto& dir : {fs::path(RuntimePath("svc")).parent_path(), fs::path(OverridePath("svc")).parent_path()}) {
    // Both directories should hold just the final files, so an entry with any other extension is a
    // leftover.
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().extension(), ".cfg") << e.path();
  }
}

TEST_F(ServiceCfgTest, FailedWriteLeavesNoTemporaryFile) {
  // The target is a non-empty directory: the rename fails.
  fs::create_directories(RuntimePath("svc") + "/inside");
  WLIBJsonPtr obj = Parse(R"({"custom": ["a"]})");
  EXPECT_EQ(WLIBCServiceCfgRootObjectSetAt(root_.c_str(), "svc", obj.get(), WLIB_SERVICE_CFG_RUNTIME), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_RENAME);
  // The one name left is the directory planted above, still in place after the failed rename.
  std::vector<std::string> names = test_support::Names(fs::path(RuntimePath("svc")).parent_path());
  EXPECT_EQ(names, std::vector<std::string>{"svc.cfg"});

  EXPECT_EQ(WLIBCServiceCfgRootObjectSetAt(root_.c_str(), "svc", nullptr, WLIB_SERVICE_CFG_RUNTIME), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
  // The object is valid here, so the refusal is down to 3, which is not one of the file kinds; the
  // path lookup in the next test rejects it as well.
  EXPECT_EQ(WLIBCServiceCfgRootObjectSetAt(root_.c_str(), "svc", obj.get(), 3), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);
}

TEST_F(ServiceCfgTest, PathsStringValuesAndThePackageFlag) {
  char path[64];
  ASSERT_EQ(WLIBCServiceCfgConfigPathGet(WLIB_SERVICE_CFG_RUNTIME, "svc", path, sizeof path), 0);
  EXPECT_STREQ(path, "/run/plimservice/service/svc.cfg");
  // A short buffer is not an error: size 12 leaves room for 11 characters and the terminator, so
  // the path is cut after "/usr/plim/e" and the result is still 0.
  ASSERT_EQ(WLIBCServiceCfgConfigPathGet(WLIB_SERVICE_CFG_DEFINITION, "svc", path, 12), 0);
  EXPECT_STREQ(path, "/usr/plim/e");
  EXPECT_EQ(WLIBCServiceCfgConfigPathGet(3, "svc", path, sizeof path), -1);
  // Size 0 has no room even for the terminator and is refused.
  EXPECT_EQ(WLIBCServiceCfgConfigPathGet(WLIB_SERVICE_CFG_OVERRIDE, "svc", path, 0), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_BAD_PARAM);

  WriteFileWithDirs(DefPath("svc.cfg"), Edited([](json_object* o) { Set(o, "is_package", R"("YES")"); }));
  // Four characters and the terminator: "Service" is cut to "Serv", and the result is still 1 for
  // found.
  char value[5];
  EXPECT_EQ(WLIBCServiceCfgStringValueGetAt(root_.c_str(), "svc", "display_name", value, sizeof value), 1);
  EXPECT_STREQ(value, "Serv");
  EXPECT_EQ(WLIBCServiceCfgStringValueGetAt(root_.c_str(), "svc", "absent", value, sizeof value), 0);
  // "volume" exists only inside required_resource, and the lookup covers top-level keys alone, so
  // this counts as absent. A key that is there but holds an array, as below, is an error instead.
  EXPECT_EQ(WLIBCServiceCfgStringValueGetAt(root_.c_str(), "svc", "volume", value, sizeof value), 0);
  EXPECT_EQ(WLIBCServiceCfgStringValueGetAt(root_.c_str(), "svc", "request_service", value, sizeof value), -1);
  EXPECT_EQ(WLIBCErrorGetCode(), WLIB_ERR_JSON);

  EXPECT_EQ(WLIBCServiceIsPackageAt(root_.c_str(), "svc"), 0);  // capitals
  WriteFileWithDirs(RuntimePath("svc"), R"({"is_package": "yes"})");
  EXPECT_EQ(WLIBCServiceIsPackageAt(root_.c_str(), "svc"), 1);
  // The comparison is exact: "yes" counts, but neither "YES" above nor this value with its
  // trailing blank does.
  WriteFileWithDirs(RuntimePath("svc"), R"({"is_package": "yes "})");
  EXPECT_EQ(WLIBCServiceIsPackageAt(root_.c_str(), "svc"), 0);
  // Without a definition the answer is a plain no, not -1, and a null name below gives the same.
  EXPECT_EQ(WLIBCServiceIsPackageAt(root_.c_str(), "other"), 0);  // no definition
  EXPECT_EQ(WLIBCServiceIsPackage(nullptr), 0);
}

}  // namespace
