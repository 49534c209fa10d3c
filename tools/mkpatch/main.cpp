// mkpatch: writes a patch directory's VERSION, checksum.plim, root-file-system archive and signed
// manifest, builds a whole patch from its inputs, and verifies a directory the way the updater does.
#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "mkpatch.h"
#include "options.h"
#include "wlib/checksum.h"

namespace {
[[maybe_unused]] constexpr const char kWlibModule[] = "mkpatch";

// run gets argv from the command's name on, so its argv[0] is the command, and its return value
// becomes the exit status. The table's lambdas capture nothing, which lets them convert to this
// plain function pointer.
struct Command {
  const char* name;
  int (*run)(MkpatchGlobals* globals, int argc, char** argv);
};

// One line per command.
constexpr Command kCommands[] = {
    {"version", [](MkpatchGlobals* g, int argc, char** argv) { return MkpatchVersion(g, argc, argv); }},
    {"checksum", [](MkpatchGlobals* g, int argc, char** argv) { return MkpatchChecksum(g, argc, argv); }},
    {"verify", [](MkpatchGlobals* g, int argc, char** argv) { return MkpatchVerify(g, argc, argv); }},
    {"rootfs", [](MkpatchGlobals* g, int argc, char** argv) { return MkpatchRootfs(g, argc, argv); }},
    {"build", [](MkpatchGlobals* g, int argc, char** argv) { return MkpatchBuild(g, argc, argv); }},
    {"sign", [](MkpatchGlobals*, int argc, char** argv) { return MkpatchSign(argc, argv); }},
    {"pack", [](MkpatchGlobals*, int argc, char** argv) { return MkpatchPack(argc, argv); }},
    {"info", [](MkpatchGlobals*, int argc, char** argv) { return MkpatchInfo(argc, argv); }},
    {"receive", [](MkpatchGlobals* g, int argc, char** argv) { return MkpatchReceive(g, argc, argv); }},
};

// The global options before the command; optind is left at the command.
int ParseGlobals(int argc, char** argv, MkpatchGlobals* globals) {
  static const option kLong[] = {{"cksum", required_argument, nullptr, kOptCksum},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kOptVersion},
                                 {nullptr, 0, nullptr, 0}};
  opterr = 0;
  // Zero makes glibc start its scan afresh; a command's own parse does the same later.
  optind = 0;
  int c;
  // Stays -1 for a short option, which tells MkpatchWholeName there is no long name to check.
  int index = -1;
  // "+": the first operand is the command, and what follows it is the command's.
  while ((c = getopt_long(argc, argv, "+:h", kLong, &index)) != -1) {
    // getopt_long accepts a unique abbreviation such as --ck for --cksum; this refuses it before
    // the switch can act on it.
    if (!MkpatchWholeName(MkpatchOptionText(argv), kLong, &index)) {
      return MkpatchUsageError(nullptr, std::string("unknown option ") + MkpatchOptionText(argv));
    }
    switch (c) {
      case 'h': MkpatchUsage(stdout); return kExitOk;
      case kOptVersion: printf("mkpatch %s\n", UPDATER_PROJECT_VERSION); return kExitOk;
      case kOptCksum: globals->cksum = optarg; break;
      case ':': return MkpatchUsageError(nullptr, std::string(argv[optind - 1]) + " needs a value");
      default: return MkpatchUsageError(nullptr, std::string("unknown option ") + argv[optind - 1]);
    }
  }
  // No exit status is negative, so -1 tells main to go on to the command.
  return -1;
}
}  // namespace

int main(int argc, char** argv) {
  MkpatchGlobals globals = {WLIB_CKSUM_PROGRAM};
  int status = ParseGlobals(argc, argv, &globals);
  if (status >= 0) return status;
  // A missing command is a usage error, so the text goes to stderr; requested help goes to stdout
  // with status 0.
  if (optind >= argc) {
    MkpatchUsage(stderr);
    return kExitUsage;
  }
  const char* command = argv[optind];
  // Help right after the command is answered before the name is looked up. It therefore works for
  // pack, whose own option table has no help, and an unknown name followed by --help also exits 0.
  if (optind + 1 < argc && (strcmp(argv[optind + 1], "-h") == 0 || strcmp(argv[optind + 1], "--help") == 0)) {
    MkpatchUsage(stdout);
    return kExitOk;
  }
  for (const auto& c : kCommands) {
    // For "mkpatch --cksum X verify DIR" argc is 5 and optind 3, so verify gets argc 2 and argv
    // "verify", "DIR".
    if (strcmp(command, c.name) == 0) return c.run(&globals, argc - optind, argv + optind);
  }
  return MkpatchUsageError(nullptr, std::string("unknown command ") + command);
}
