#include "version_fields.h"

#include <cstdint>
#include <cstring>

#include "version_info.h"
#include "wlib/keyvalue.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

enum class Form { kText, kModel, kNumber, kSize };

// The keys the updater reads from a patch's VERSION, in its order, with the longest value it accepts
// and the form it reads the value in.
struct VersionKey {
  // Serves as the long option's name, the lookup key in given and the key written to the file.
  const char* key;
  // Counted in bytes and inclusive: a majorversion of 4 digits passes, one of 5 is refused.
  size_t max;
  bool required;
  Form form;
  const char* what;  // the form, for a message
};
// A row's position is also its option's offset from first and its place in the file, so moving a
// row changes both.
constexpr VersionKey kKeys[] = {
    {"unique", 128, true, Form::kModel, "the model is the unit's unique as its /etc.defaults/pliminfo.conf gives it"},
    {"majorversion", 4, true, Form::kNumber,
     "the major version is digits only, e.g. 6; the minor version goes in --minorversion"},
    {"minorversion", 4, true, Form::kNumber, "the minor version is digits only, e.g. 2"},
    {"buildphase", 16, true, Form::kText, ""},
    {"productversion", 32, false, Form::kText, ""},
    {"buildnumber", 8, true, Form::kNumber, "the build number is digits only, e.g. 7321"},
    {"extractsize", 127, true, Form::kSize, "a size in KiB is digits only, no unit suffix, e.g. 204800"},
    {"packageextractsize", 127, true, Form::kSize, "a size in KiB is digits only, no unit suffix, e.g. 40000"},
    {"indexdbextractsize", 127, true, Form::kSize, "a size in KiB is digits only, no unit suffix, e.g. 1024"},
    {"plimhdpackimgextractsize", 127, true, Form::kSize, "a size in KiB is digits only, no unit suffix, e.g. 2048"},
};
constexpr int kKeyCount = sizeof kKeys / sizeof kKeys[0];
constexpr int kSetIndex = kKeyCount;  // --set comes after the keys

// Exact and case-sensitive. The pointer leads into the static table, so it stays valid for the
// whole run.
const VersionKey* FindKey(const std::string& key) {
  for (const auto& k : kKeys) {
    if (key == k.key) return &k;
  }
  return nullptr;
}

// An empty string fails, and so do signs and blanks: "+6" and "6 " are not digits. Length is not
// limited here but by max in VersionRefusals.
bool Digits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// A value on a line of its own: a line break would start another key.
bool OneLine(const std::string& s) { return s.find_first_of("\r\n") == std::string::npos; }

// A line break is left to VersionFormProblems, which refuses it as a field the updater misreads.
bool ValidExtraKey(const std::string& key) { return !key.empty() && key[0] != '#' && key[0] != ';'; }

// The reader drops blanks and a pair of quotes around a value: such a model would not match the unit's.
bool ReadsBackAsGiven(const std::string& s) {
  // The empty test comes first because front() and back() are undefined on an empty string. A
  // quote at either end is enough to fail, while blanks and quotes inside the value pass.
  return !s.empty() && !IsBlank(s.front()) && !IsBlank(s.back()) && s.front() != '"' && s.back() != '"' &&
         s.front() != '\'' && s.back() != '\'';
}

// The largest size the unit's space checks take without wrapping around: they add a margin to a size
// and double another in 64-bit arithmetic.
constexpr unsigned long long kMaxSizeKib = 1ULL << 60;

bool SizeFits(const std::string& s) {
  return s.size() < 20 && std::stoull(s) <= kMaxSizeKib;  // 19 digits always fit in 64 bits
}

std::string FormProblem(const VersionKey& k, const std::string& value) {
  const std::string head = std::string("--") + k.key + " " + value + ": ";
  switch (k.form) {
    case Form::kNumber: return Digits(value) ? "" : head + "not a number (" + k.what + ")";
    case Form::kSize:
      if (!Digits(value)) return head + "not a plain number of KiB (" + k.what + ")";
      return SizeFits(value) ? ""
                             : head + "larger than the unit's space checks count (at most " +
                                   std::to_string(kMaxSizeKib) + " KiB); their sums would wrap around and pass";
    case Form::kModel:
      return ReadsBackAsGiven(value) ? "" : head + "the updater reads it without its blanks or quotes (" + k.what + ")";
    case Form::kText: return "";
  }
  return "";
}
}  // namespace

// The names point into kKeys, so the result may outlive this call. The all-zero entry that ends a
// getopt_long table is not added, which lets the caller append options of its own.
std::vector<option> VersionFieldOptions(int first) {
  std::vector<option> options;
  options.reserve(kKeyCount + 1);
  for (int i = 0; i < kKeyCount; ++i) options.push_back({kKeys[i].key, required_argument, nullptr, first + i});
  options.push_back({"set", required_argument, nullptr, first + kSetIndex});
  return options;
}

bool VersionFieldTake(int index, const char* value, VersionFields* fields, std::string* error) {
  const std::string v = value;
  if (index != kSetIndex) {
    VersionFieldSet(fields, kKeys[index].key, v);
    return true;
  }
  size_t kv = v.find('=');
  std::string key = kv == std::string::npos ? v : v.substr(0, kv);
  if (kv == std::string::npos || !ValidExtraKey(key)) {
    *error = "--set needs KEY=VALUE with a plain key: " + v;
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
  fields->extra.emplace_back(key, v.substr(kv + 1));
  return true;
}

// The pointer leads into fields.given: a later VersionFieldSet that adds a key may leave it
// dangling.
const std::string* VersionFieldValue(const VersionFields& fields, const char* key) {
  for (const auto& [k, v] : fields.given) {
    if (k == key) return &v;
  }
  return nullptr;
}

// Replacing in place keeps at most one entry for each key. The key is not looked up in kKeys, and
// VersionText would silently leave out one that is not there.
void VersionFieldSet(VersionFields* fields, const char* key, const std::string& value) {
  for (auto& [k, v] : fields->given) {
    if (k == key) {
      v = value;
      return;
    }
  }
  fields->given.emplace_back(key, value);
}

std::vector<std::string> VersionFormProblems(const VersionFields& fields) {
  std::vector<std::string> problems;
  auto broken = [](const std::string& name) {
    return "the value of --" + name + " holds a line break, which would start another key";
  };
  for (const auto& k : kKeys) {
    const std::string* v = VersionFieldValue(fields, k.key);
    std::string problem = !v ? "" : OneLine(*v) ? FormProblem(k, *v) : broken(k.key);
    if (!problem.empty()) problems.push_back(problem);
  }
  for (const auto& [key, value] : fields.extra) {
    if (!OneLine(key) || !OneLine(value)) problems.push_back(broken("set"));
  }
  return problems;
}

std::vector<std::string> VersionRefusals(const VersionFields& fields) {
  std::vector<std::string> problems;
  for (const auto& k : kKeys) {
    const std::string* v = VersionFieldValue(fields, k.key);
    if (!v && k.required) {
      problems.push_back(std::string("missing --") + k.key);
    } else if (v && v->size() > k.max) {
      problems.push_back(std::string(k.key) + " is longer than " + std::to_string(k.max) + " characters");
    }
  }
  // The numbers as the updater reads them back.
  const std::string* major = VersionFieldValue(fields, "majorversion");
  const std::string* minor = VersionFieldValue(fields, "minorversion");
  const std::string* build = VersionFieldValue(fields, "buildnumber");
  if (major && minor && build) {
    auto number = [](const std::string* s) {
      return static_cast<int32_t>(UPDTVersionNumber(s->c_str(), INT32_MIN, INT32_MAX));
    };
    if (number(major) <= 1) {
      problems.push_back("majorversion " + *major +
                         ": the updater refuses a patch whose majorversion is 1 or less (13)");
    }
    int32_t version = UPDTVersionOf(number(major), number(minor));
    if (!UPDTVersionAcceptable(version, number(build))) {
      problems.push_back("majorversion, minorversion and buildnumber read as version " + std::to_string(version) +
                         " and build " + std::to_string(number(build)) +
                         ": the updater takes a version (majorversion * 100 + minorversion % 100) of 100 or more "
                         "and a build other than 0");
    }
  }
  return problems;
}

std::string VersionSizeInBytes(const VersionFields& fields, const char* key, long long kib, const std::string& source) {
  const std::string* v = VersionFieldValue(fields, key);
  if (!v || !Digits(*v) || !SizeFits(*v) || kib < 1) return "";
  const unsigned long long given = std::stoull(*v);
  const auto real = static_cast<unsigned long long>(kib);
  // A byte count reads back, rounded up to KiB, as the extract size itself, and is some thousand times it.
  if (given < 1000 * real || (given + 1023) / 1024 != real) return "";
  return std::string("--") + key + " " + *v + ": " + source + "'s size in bytes, where the unit reads KiB; give --" +
         key + " " + std::to_string(kib);
}

// Lines follow the table's order, not that of the command line, and an absent key leaves no line.
// A majorversion of 6 becomes majorversion="6".
std::string VersionText(const VersionFields& fields) {
  std::string content;
  for (const auto& k : kKeys) {
    const std::string* v = VersionFieldValue(fields, k.key);
    if (v) content += std::string(k.key) + "=\"" + *v + "\"\n";
  }
  for (const auto& [key, value] : fields.extra) {
    content += key;
    content += "=\"";
    content += value;
    content += "\"\n";
  }
  return content;
}
