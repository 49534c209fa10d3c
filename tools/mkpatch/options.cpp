/*
 * Parses a command's options together with the global ones and words the usage errors. For each
 * item getopt_long returns, MkpatchParseOptions fetches the written argument, refuses abbreviated
 * names, then handles a global option, appends an operand or hands the option to the command's
 * take callback. MkpatchOptionText reads getopt's global optind and optarg, so it has to run
 * before the next getopt_long call.
 */
#include "options.h"

#include <cstdio>
#include <cstring>

#include "mkpatch.h"
#include "run_place.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

// Has no all-zero end entry, because the list is appended to a command's own options and the end
// entry is added after both.
constexpr option kGlobalOptions[] = {
    {"cksum", required_argument, nullptr, kOptCksum},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kOptVersion},
};

// The option as the producer wrote it, for a message: "--seed" or "-x".
std::string Written(const char* arg, int short_option) {
  if (short_option != 0) return std::string("-") + static_cast<char>(short_option);
  std::string written = arg ? arg : "";
  size_t eq = written.find('=');
  return eq == std::string::npos ? written : written.substr(0, eq);
}
}  // namespace

// Compares pointers, not text: for "--seed 5" optarg is argv[optind - 1] itself, while for
// "--seed=5" it points inside that argument.
const char* MkpatchOptionText(char** argv) {
  // A value in its own argument follows the option.
  return optind >= 2 && optarg == argv[optind - 1] ? argv[optind - 2] : argv[optind - 1];
}

bool MkpatchWholeName(const char* arg, const option* options, int* index) {
  if (*index < 0) return true;
  const char* name = options[*index].name;
  *index = -1;
  const size_t n = strlen(name);
  // "--see" fails against "seed" within the first four characters. arg[2 + n] is read only once n
  // characters match, so it stays within the string.
  return strncmp(arg, "--", 2) != 0 || (strncmp(arg + 2, name, n) == 0 && (arg[2 + n] == '\0' || arg[2 + n] == '='));
}

int MkpatchUsageError(const char* command, const std::string& error) {
  fprintf(stderr, "mkpatch%s%s: %s\n(mkpatch --help lists the commands and their options)\n", command ? " " : "",
          command ? command : "", error.c_str());
  return kExitUsage;
}

std::string MkpatchCksumAdvice(const char* cksum) {
  return std::string("the checksum program ") + cksum +
         " cannot be run, failed, or printed no checksum and size for \"-o 3 FILE\"; give the appliance's "
         "checksum tool with --cksum PATH (" +
         MkpatchCksumProgram() + ")";
}

int MkpatchParseOptions(int argc, char** argv, const std::vector<option>& own, MkpatchGlobals* globals,
                        const MkpatchTake& take, std::vector<const char*>* operands) {
  // own must carry no end entry, or getopt_long would stop there and miss the global options.
  std::vector<option> all = own;
  all.insert(all.end(), std::begin(kGlobalOptions), std::end(kGlobalOptions));
  all.push_back({nullptr, 0, nullptr, 0});
  const char* command = argv[0];
  // "-": operands come back in order as 1, whatever POSIXLY_CORRECT says; ":": a missing value is ':'.
  constexpr char kShort[] = "-:h";
  opterr = 0;
  optind = 0;  // glibc's full reset
  int c;
  int index = -1;
  while ((c = getopt_long(argc, argv, kShort, all.data(), &index)) != -1) {
    const char* arg = MkpatchOptionText(argv);
    std::string error;
    if (!MkpatchWholeName(arg, all.data(), &index))
      return MkpatchUsageError(command, "unknown option " + Written(arg, 0));
    switch (c) {
      case 1: operands->push_back(optarg); break;
      case 'h': MkpatchUsage(stdout); return kExitOk;
      case kOptVersion: printf("mkpatch %s\n", UPDATER_PROJECT_VERSION); return kExitOk;
      case kOptCksum: globals->cksum = optarg; break;
      case ':': return MkpatchUsageError(command, Written(arg, optopt < 0x100 ? optopt : 0) + " needs a value");
      // For an unknown "-xy" optopt is 'x' and the message names "-x"; for an unknown long option
      // optopt is 0 and the written argument is used.
      case '?':
        // An ambiguous abbreviation or an unknown option alike: name what was written.
        return MkpatchUsageError(command, "unknown option " + Written(arg, optopt < 0x100 ? optopt : 0));
      default:
        if (!take(c, optarg, &error)) return MkpatchUsageError(command, error);
    }
  }
  // Operands before "--" already came back as 1, so only those after it are left.
  for (; optind < argc; ++optind) operands->push_back(argv[optind]);  // after "--"
  return -1;
}
