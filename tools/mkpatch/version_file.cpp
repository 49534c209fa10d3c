// "version DIR [options]": DIR/VERSION from the fields given, checked as the updater reads them.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "mkpatch.h"
#include "options.h"
#include "patch_files.h"
#include "version_fields.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

// The field options take the values from kOptField upwards, one for each key plus --set, so
// another fixed option needs a value below kOptField.
constexpr int kOptForce = kOptFirstOwn;
constexpr int kOptField = kOptFirstOwn + 1;

// stat follows symbolic links, so a link to a directory passes; a path that cannot be examined
// counts as no directory.
bool IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

// Both lists are printed before anything is decided, so one run shows every problem. force lifts
// only the refusals, never the form problems.
bool MkpatchVersionChecked(const VersionFields& fields, bool force) {
  std::vector<std::string> forms = VersionFormProblems(fields);
  for (const auto& p : forms) fprintf(stderr, "mkpatch: %s\n", p.c_str());
  std::vector<std::string> refusals = VersionRefusals(fields);
  for (const auto& p : refusals) fprintf(stderr, "mkpatch: VERSION: %s\n", p.c_str());
  if (!forms.empty()) {
    fprintf(stderr, "mkpatch: the unit would misread these fields: give them in the form shown\n");
    return false;
  }
  if (!refusals.empty() && !force) {
    fprintf(stderr, "mkpatch: the updater would refuse this VERSION; --force writes it anyway\n");
    return false;
  }
  return true;
}

int MkpatchVersion(MkpatchGlobals* globals, int argc, char** argv) {
  VersionFields fields;
  bool force = false;
  std::vector<option> own = VersionFieldOptions(kOptField);
  own.push_back({"force", no_argument, nullptr, kOptForce});
  std::vector<const char*> operands;
  auto take = [&](int c, const char* arg, std::string* error) {
    if (c == kOptForce) {
      force = true;
      return true;
    }
    // Undoes the offset given to VersionFieldOptions: kOptField + 1 becomes index 1, majorversion.
    return VersionFieldTake(c - kOptField, arg, &fields, error);
  };
  int status = MkpatchParseOptions(argc, argv, own, globals, take, &operands);
  // Zero or more is an exit status to return at once; a negative value means the command goes on.
  if (status >= 0) return status;
  if (operands.size() != 1) return MkpatchUsageError("version", "give one patch directory: version DIR --KEY VALUE...");
  const char* dir = operands[0];
  if (!IsDirectory(dir)) {
    fprintf(stderr, "mkpatch version: %s is not a directory\n", dir);
    return kExitFailed;
  }
  // Comes before the write, so refused fields leave an existing VERSION as it was.
  if (!MkpatchVersionChecked(fields, force)) return kExitFailed;
  const std::string content = VersionText(fields);
  std::string error;
  if (!WriteFileAtomic(dir, PATCH_FILE_VERSION, content, &error)) {
    fprintf(stderr, "mkpatch version: %s\n", error.c_str());
    return kExitFailed;
  }
  // VersionText ends each field with one line break and VersionFieldTake lets none into a value,
  // so the line breaks count the keys.
  const auto keys = std::count(content.begin(), content.end(), '\n');
  printf("%s/VERSION written (%ld keys)\n", dir, static_cast<long>(keys));
  return kExitOk;
}
