// The VERSION fields a producer gives (to "version" and "build"), their checks and the file's text.
#pragma once
#include <getopt.h>

#include <string>
#include <utility>
#include <vector>

struct VersionFields {
  std::vector<std::pair<std::string, std::string>> given;  // the updater's keys, as given (last one wins)
  std::vector<std::pair<std::string, std::string>> extra;  // --set KEY=VALUE, in order
};

/// The long options of the updater's VERSION keys and --set, with the values first, first + 1, ...
std::vector<option> VersionFieldOptions(int first);

/// Takes the option of value first + index (one of VersionFieldOptions); false with a usage error.
bool VersionFieldTake(int index, const char* value, VersionFields* fields, std::string* error);

/// The value given for key, or null.
const std::string* VersionFieldValue(const VersionFields& fields, const char* key);

/// Sets key (one of the updater's keys) as if given.
void VersionFieldSet(VersionFields* fields, const char* key, const std::string& value);

/// Fields given in a form the updater misreads: a number with other characters (74OO reads as 74),
/// a size with a unit suffix, a model read back with its blanks dropped. One sentence each, naming
/// the option, the value and the form it takes. --force does not override these.
std::vector<std::string> VersionFormProblems(const VersionFields& fields);

/// What the updater would refuse the file for (a missing key, a value longer than it reads, a version
/// or build number it refuses): the checks --force overrides.
std::vector<std::string> VersionRefusals(const VersionFields& fields);

/// The extract size given for key read as what it most likely is: source's size in bytes where the unit
/// reads KiB (it rounds up to kib, source's extract size in KiB); "" otherwise, or when not given.
std::string VersionSizeInBytes(const VersionFields& fields, const char* key, long long kib, const std::string& source);

/// The file's text: the updater's keys in its order, then the extra keys.
std::string VersionText(const VersionFields& fields);
