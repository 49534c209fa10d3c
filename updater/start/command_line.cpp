#include "command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "modes.h"
#include "patch_authenticity.h"
#include "progress.h"
#include "result_codes.h"
#include "run_lock.h"
#include "wlib/log.h"

namespace {
constexpr const char kWlibModule[] = "updater";
constexpr const char kOptions[] = "hgxspv:r:d:a:f:b:k:l:";
constexpr size_t kDirectoryMax = 255;  // -b and -f directories

int OptionError() {
  UPDTProgressFinal('A', -UPDT_RC_OPTION);
  return -1;
}

// A path cut to its field would name another place, so an over-long one is refused, never cut.
bool PathFits(int option, const char* arg, size_t field) {
  size_t len = strlen(arg);
  if (len < field) return true;
  WLOG_ERR("updater: invalid option [%c]: argument is %zu characters long, at most %zu allowed", option, len,
           field - 1);
  return false;
}

// -b and -f: run one step from the given directory and end the process with its status. The step gets
// the signed manifest when the directory was checked.
int RunInDirectory(const char* dir, int (*step)(const UPDT_MANIFEST*)) {
  // Both write to the unit's firmware or boot device: never beside an update.
  if (UPDTRunLockTake() != 0) return UPDTRunLockRefuse();
  char path[kDirectoryMax + 1];
  snprintf(path, sizeof path, "%s", dir);
  if (chdir(path) != 0) {
    int err = errno;
    WLOG_ERR("fail to chdir, errno = %d, %s", err, strerror(err));
    return UPDT_RC_CHDIR;
  }
  // What the step writes comes from this directory: on a unit that trusts keys, only a signed one.
  UPDT_AUTHENTICITY auth;
  if (!UPDTWorkingDirectoryAuthentic(&auth)) return UPDT_RC_NOT_AUTHENTIC;
  return step(auth.checked ? &auth.manifest : nullptr);
}

int BiosStep(const UPDT_MANIFEST* manifest) {
  std::string refusal;
  int r = UPDTBiosUpdate(AT_FDCWD, manifest, &refusal);
  if (r == UPDT_BIOS_NOT_AUTHENTIC) return UPDT_RC_NOT_AUTHENTIC;
  if (r == -1) {
    WLOG_ERR("fail to upgrade BIOS");
    return UPDT_RC_BOOT_MEDIA;
  }
  return 0;
}

int FactoryStep(const UPDT_MANIFEST* /*manifest*/) { return UPDTFactoryUpdate(); }
}  // namespace

void UPDTPrintUsage(void) {
  printf("updater: applies a system update to this unit\n");
  printf("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n");
  printf(" -g: for group update\n");
  printf(" -v: specify an avaible volume for upgrade task.\n");
  printf(" -x: decompress hda1.tgz to PlimUpgrade.tar, default to mv hda1.tgz to PlimUpgrade.tar.gz\n");
  printf(" -d: specify an upd@ter path and check version of system on disk.\n");
  printf(" -a: check the recover patch is available or not.\n");
  printf(" -k: execute pre/post hook\n");
  printf(" -f: update factory partition.\n");
  printf(" -b: update bios.\n");
  fflush(stdout);
}

UPDT_OPTIONS_RESULT UPDTParseOptions(int argc, char** argv, UPDT_RUN_STATE& state, int* status) {
  int c;
  // 0 is glibc's full reset: it also forgets where in a cluster of options ("-hg") an earlier parse
  // stopped, which 1 would leave to be read from that parse's arguments.
  optind = 0;
  while ((c = getopt(argc, argv, kOptions)) != -1) {
    switch (c) {
      case 'h':
        UPDTPrintUsage();
        *status = 0;
        return UPDT_OPTIONS_EXIT;
      case 'g':
        state.group_update = 1;
        if (state.emmc_boot) snprintf(state.volume, sizeof state.volume, "%s", "/tmp");
        break;
      case 'x': state.decompress = 1; break;
      case 's': state.success_as_s = 1; break;
      case 'p':
        state.soft_check = 1;
        snprintf(state.program_path, sizeof state.program_path, "%s", argv[0]);
        break;
      case 'v':
      case 'r':
      case 'd':
        if (!PathFits(c, optarg, sizeof state.volume)) {
          *status = OptionError();
          return UPDT_OPTIONS_EXIT;
        }
        snprintf(state.volume, sizeof state.volume, "%s", optarg);
        if (c == 'r') state.small_update = 1;
        if (c == 'd') state.disk_check = 1;
        break;
      case 'a':
        if (!PathFits(c, optarg, sizeof state.recover_root)) {
          *status = OptionError();
          return UPDT_OPTIONS_EXIT;
        }
        snprintf(state.recover_root, sizeof state.recover_root, "%s", optarg);
        state.recover_check = 1;
        break;
      case 'f':
      case 'b':
        if (!PathFits(c, optarg, kDirectoryMax + 1)) {
          *status = OptionError();
          return UPDT_OPTIONS_EXIT;
        }
        *status = RunInDirectory(optarg, c == 'f' ? FactoryStep : BiosStep);
        return UPDT_OPTIONS_EXIT;
      case 'k':
        if (strcmp(optarg, "pre") == 0) {
          state.pre_hook = 1;
        } else if (strcmp(optarg, "post") == 0) {
          state.post_hook = 1;
        } else {
          WLOG_ERR("updater: invalid option for -k [pre/post]");
          *status = OptionError();
          return UPDT_OPTIONS_EXIT;
        }
        break;
      case 'l':
        if (optarg[0] != '\0') snprintf(state.language, sizeof state.language, "%s", optarg);
        break;
      default:
        WLOG_ERR("updater: invalid option [%c]", c);
        *status = OptionError();
        return UPDT_OPTIONS_EXIT;
    }
  }
  return UPDT_OPTIONS_CONTINUE;
}
