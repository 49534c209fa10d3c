// The command line every mkpatch command shares: getopt_long over the command's own options and the
// global ones, which are taken before and after the command.
#pragma once
#include <getopt.h>

#include <functional>
#include <string>
#include <vector>

/// The global options.
struct MkpatchGlobals {
  const char* cksum;  // the checksum program, run as "PATH -o 3 FILE"
};

/// Long-option values of the global options (short ones use their letter).
inline constexpr int kOptCksum = 0x100;
inline constexpr int kOptVersion = 0x101;
/// The first value free for a command's own long options.
inline constexpr int kOptFirstOwn = 0x110;

/// A command's option: the getopt_long value c and its argument (null for a flag). Returns false
/// with a message in *error for a value it refuses (a usage error).
using MkpatchTake = std::function<bool(int c, const char* arg, std::string* error)>;

/// Parses argv[1..] of command (argv[0] is the command's name) with getopt_long: own are the
/// command's long options, the global ones are added. Operands are appended to *operands in order
/// ("--" ends the options). Returns -1 to go on, or the exit status when the run ends here: help or
/// version printed (0), or a usage error reported on stderr (2).
int MkpatchParseOptions(int argc, char** argv, const std::vector<option>& own, MkpatchGlobals* globals,
                        const MkpatchTake& take, std::vector<const char*>* operands);

/// The argument that held the option getopt_long just returned (its value may follow in the next one).
const char* MkpatchOptionText(char** argv);

/// Whether the long option getopt_long took at *index (-1: none, a short one) was written whole:
/// an abbreviation that is unique today would change meaning when an option is added. *index is reset.
bool MkpatchWholeName(const char* arg, const option* options, int* index);

/// Reports a usage error of command, with the way to the help text; returns the usage status (2).
int MkpatchUsageError(const char* command, const std::string& error);

/// The whole usage text.
void MkpatchUsage(FILE* out);

/// What to tell the producer when the checksum program cksum cannot be used: names the program and
/// says how to give another.
std::string MkpatchCksumAdvice(const char* cksum);
