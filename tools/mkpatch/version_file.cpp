#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mkpatch.h"
#include "version_info.h"
#include "wlib/keyvalue.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";
}

namespace {
// The keys the updater reads from a patch's VERSION, in its order, with the longest value it accepts.
struct VersionKey {
  const char* key;
  size_t max;
  bool required;
};
constexpr VersionKey kKeys[] = {
    {"unique", 128, true},
    {"majorversion", 4, true},
    {"minorversion", 4, true},
    {"buildphase", 16, true},
    {"productversion", 32, false},
    {"buildnumber", 8, true},
    {"extractsize", 127, true},
    {"packageextractsize", 127, true},
    {"indexdbextractsize", 127, true},
    {"plimhdpackimgextractsize", 127, true},
};
constexpr size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

const VersionKey* FindKey(const std::string& key) {
  for (const auto& k : kKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A value on a line of its own: a line break would start another key.
bool OneLine(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

bool ValidExtraKey(const std::string& key) {
  return !key.empty() && key[0] != '#' && key[0] != ';' && key.find_first_of("=\r\n") == std::string::npos;
}

struct Request {
  const char* dir = nullptr;
  std::string values[kKeyCount];
  bool given[kKeyCount] = {};
  std::vector<std::pair<std::string, std::string>> extra;
  bool force = false;
};

// Takes "--KEY VALUE" or "--KEY=VALUE"; false with a message on a usage error.
bool Parse(int argc, char** argv, Request* req, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      if (req->dir) {
        *error = "unexpected argument: " + arg;
        return false;
      }
      req->dir = argv[i];
      continue;
    }
    if (arg == "--force") {
      req->force = true;
      continue;
    }
    std::string name = arg.substr(2);
    std::string value;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      *error = "option " + arg + " needs a value";
      return false;
    }
    if (!OneLine(value)) {
      *error = "value of " + arg + " holds a line break";
      return false;
    }
    if (name == "set") {
      size_t kv = value.find('=');
      std::string key = kv == std::string::npos ? value : value.substr(0, kv);
      if (kv == std::string::npos || !ValidExtraKey(key)) {
        *error = "--set needs KEY=VALUE with a plain key: " + value;
        return false;
      }
      // The updater reads a key with its blanks and one pair of quotes trimmed: " unique" is unique.
      std::string read_as = key;
      WLIBCStrTrimSpace(read_as.data(), nullptr);
      read_as.resize(strlen(read_as.c_str()));
      if (FindKey(read_as)) {
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation): built once, on the way out.
        *error = "use --" + read_as + " for " + read_as;
        return false;
      }
      req->extra.emplace_back(key, value.substr(kv + 1));
      continue;
    }
    const VersionKey* k = FindKey(name);
    if (!k) {
      *error = "unknown option: " + arg;
      return false;
    }
    size_t idx = static_cast<size_t>(k - kKeys);
    req->values[idx] = value;
    req->given[idx] = true;
  }
  if (!req->dir) {
    *error = "version: missing DIR";
    return false;
  }
  return true;
}

// Problems the updater would refuse the patch for (result code 7 or 9).
std::vector<std::string> Check(const Request& req) {
  std::vector<std::string> problems;
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (!req.given[i] && kKeys[i].required) {
      problems.push_back(std::string("missing --") + kKeys[i].key);
    } else if (req.given[i] && req.values[i].size() > kKeys[i].max) {
      problems.push_back(std::string(kKeys[i].key) + " is longer than " + std::to_string(kKeys[i].max) + " characters");
    }
  }
  // The numbers as the updater reads them back.
  const size_t major = 1;
  const size_t minor = 2;
  const size_t build = 5;
  static_assert(kKeys[major].key[1] == 'a' && kKeys[minor].key[1] == 'i' && kKeys[build].key[0] == 'b');
  if (req.given[major] && req.given[minor] && req.given[build]) {
    auto number = [&](size_t i) {
      return static_cast<int32_t>(UPDTVersionNumber(req.values[i].c_str(), INT32_MIN, INT32_MAX));
    };
    int32_t version = UPDTVersionOf(number(major), number(minor));
    if (!UPDTVersionAcceptable(version, number(build))) {
      problems.push_back("majorversion, minorversion and buildnumber read as version " + std::to_string(version) +
                         " and build " + std::to_string(number(build)) +
                         ": the updater takes a version (majorversion * 100 + minorversion % 100) of 100 or more "
                         "and a build other than 0");
    }
  }
  // The four extract sizes, read back as the updater does: none may be negative.
  static_assert(kKeys[kKeyCount - 4].key[0] == 'e' && kKeys[kKeyCount - 1].key[0] == 'p');
  for (size_t i = kKeyCount - 4; i < kKeyCount; ++i) {
    if (req.given[i] && UPDTVersionNumber(req.values[i].c_str(), INT64_MIN, INT64_MAX) < 0) {
      problems.push_back(std::string(kKeys[i].key) +
                         " reads as a negative size: the updater's space checks would not hold");
    }
  }
  return problems;
}
}  // namespace

int MkpatchVersion(const char* /*cksum*/, int argc, char** argv) {
  Request req;
  std::string error;
  if (!Parse(argc, argv, &req, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitUsage;
  }
  if (!IsDirectory(req.dir)) {
    fprintf(stderr, "mkpatch: %s is not a directory\n", req.dir);
    return kExitFailed;
  }
  std::vector<std::string> problems = Check(req);
  for (const auto& p : problems) fprintf(stderr, "mkpatch: VERSION: %s\n", p.c_str());
  if (!problems.empty() && !req.force) {
    fprintf(stderr, "mkpatch: the updater would refuse this VERSION; --force writes it anyway\n");
    return kExitFailed;
  }

  std::string content;
  for (size_t i = 0; i < kKeyCount; ++i) {
    if (req.given[i]) content += std::string(kKeys[i].key) + "=\"" + req.values[i] + "\"\n";
  }
  for (const auto& [key, value] : req.extra) {
    content += key;
    content += "=\"";
    content += value;
    content += "\"\n";
  }
  if (!WriteFileAtomic(req.dir, "VERSION", content, &error)) {
    fprintf(stderr, "mkpatch: %s\n", error.c_str());
    return kExitFailed;
  }
  const auto keys = std::count(content.begin(), content.end(), '\n');
  printf("%s/VERSION written (%ld keys)\n", req.dir, static_cast<long>(keys));
  return kExitOk;
}
