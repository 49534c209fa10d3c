// Test driver for the simulated appliance: "probe OPERATION ARGS..." calls one library or program
// operation inside the unit and prints its results as "name=value" lines, so that operations bound
// to fixed system paths can be tested on their own. Add one row to kOperations per operation.
// Exit status: 0 when the operation ran (its own result is printed), 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "wlib/error.h"
#include "wlib/keyvalue.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "probe";

struct Operation {
  const char* name;
  const char* usage;  // arguments after the name
  int argc;           // least number of arguments
  int (*run)(int argc, char** argv);
};

void PrintErrorRecord() {
  printf("error=0x%04X %s:%d\n", WLIBCErrorGetCode(), WLIBCErrorGetFile(), WLIBCErrorGetLine());
}

int ParseInt(const char* text, long long* out) {
  char* end = nullptr;
  *out = strtoll(text, &end, 0);
  return end != text && *end == '\0';
}

// error: the error record as it stands at start-up.
int OpError(int, char**) {
  PrintErrorRecord();
  return 0;
}

// log PRIORITY TEXT: one line through the program's logging helper.
int OpLog(int, char** argv) {
  long long priority = 0;
  if (!ParseInt(argv[0], &priority)) return 2;
  WLOG(static_cast<int>(priority), "%s", argv[1]);
  return 0;
}

// kv-get PATH KEY SIZE [last]: WLIBCFileGetKeyValue into a buffer of SIZE bytes (0: null buffer).
int OpKvGet(int argc, char** argv) {
  long long size = 0;
  if (!ParseInt(argv[2], &size) || size < 0 || size > 65536) return 2;
  int flags = argc > 3 && strcmp(argv[3], "last") == 0 ? WLIB_KV_LAST_MATCH : 0;
  std::string buf(static_cast<size_t>(size) + 1, '\0');
  int ret = WLIBCFileGetKeyValue(argv[0], argv[1], size ? buf.data() : nullptr,
                                 static_cast<size_t>(size), flags);
  printf("ret=%d\n", ret);
  if (ret > 0 && size > 0) printf("value=%s\n", buf.c_str());
  PrintErrorRecord();
  return 0;
}

constexpr Operation kOperations[] = {
    {"error", "", 0, OpError},
    {"log", "PRIORITY TEXT", 2, OpLog},
    {"kv-get", "PATH KEY SIZE [last]", 3, OpKvGet},
};

int Usage() {
  fprintf(stderr, "usage: probe OPERATION ARGS...\n");
  for (const Operation& op : kOperations) fprintf(stderr, "  %s %s\n", op.name, op.usage);
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  for (const Operation& op : kOperations) {
    if (strcmp(op.name, argv[1]) != 0) continue;
    if (argc - 2 < op.argc) return Usage();
    int status = op.run(argc - 2, argv + 2);
    if (status == 2) return Usage();
    return fflush(stdout) == 0 ? status : 1;
  }
  return Usage();
}
