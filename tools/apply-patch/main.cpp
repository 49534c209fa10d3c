// apply-patch: the unit's update service. Receives a patch into VOLUME/upd@te when given a SOURCE,
// checks it against the unit's trusted keys with the unit's own patch tool (the patch's updater cannot
// vouch for itself), and becomes the patch's updater, which keeps the run lock taken here.
//   apply-patch [VOLUME [SOURCE]]        (VOLUME: /volume1 when not given)
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patch_authenticity.h"
#include "patch_tool.h"
#include "result_codes.h"
#include "run_lock.h"
#include "service_report.h"
#include "trusted_keys.h"
#include "wlib/fs.h"
#include "wlib/owners.h"

namespace {
constexpr const char kDefaultVolume[] = "/volume1";
constexpr const char kPatchName[] = "/upd@te";
// Exit statuses of "mkpatch receive".
constexpr int kReceiveRefused = 3;

// "/volume" and letters or digits: a name that can lead nowhere else.
bool IsDataVolume(const std::string& volume) {
  const std::string prefix = "/volume";
  if (volume.compare(0, prefix.size(), prefix) != 0 || volume.size() == prefix.size()) return false;
  for (size_t i = prefix.size(); i < volume.size(); ++i) {
    if (!isalnum(static_cast<unsigned char>(volume[i]))) return false;
  }
  return true;
}

// The unit's patch tool lies beside this program.
std::string PatchTool(const char* argv0) {
  std::string self = argv0 ? argv0 : "";
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/mkpatch";
}

int UsageError(const std::string& why) {
  return ServiceFail(UPDT_RC_OPTION, why + " (usage: apply-patch [VOLUME [SOURCE]])",
                     "The update did not start: " + UPDTPrintableName(why) + ".");
}

int Stopped() {
  return ServiceFail(UPDT_RC_SIGNAL, "stopped before the patch's updater ran",
                     "The update did not start: the update service was stopped.");
}

std::vector<std::string> TrustedArgs(const UPDT_TRUSTED_KEYS& keys) {
  std::vector<std::string> args;
  for (const std::string& path : keys.paths) {
    args.push_back("--trusted");
    args.push_back(path);
  }
  return args;
}

// A fresh patch directory: the receive fills a folder of its own and gives it the patch directory's
// name when whole; what stood there before is removed when it is root's own earlier patch, else moved
// aside (it may be a user's), so nothing of it stays in the patch that runs.
int Receive(const std::string& tool, const std::string& source, const std::string& patch,
            const UPDT_TRUSTED_KEYS& keys) {
  std::vector<std::string> args = {"receive", source, patch};
  for (const std::string& arg : TrustedArgs(keys)) args.push_back(arg);
  std::string reason;
  int status = RunPatchTool(tool, args, &reason);
  if (status == 0) return 0;
  if (ServiceStopAsked()) return Stopped();
  if (reason.empty()) reason = "the patch tool ended with status " + std::to_string(status);
  if (status == kReceiveRefused) {
    return ServiceFail(UPDT_RC_NOT_AUTHENTIC, source + ": refused by the unit's patch tool: nothing was applied",
                       "The update was refused: the patch received is not one this unit may apply (" +
                           UPDTPrintableName(reason) + ").");
  }
  return ServiceFail(UPDT_RC_RECEIVE, source + ": the patch could not be received",
                     "The update did not start: the patch could not be received (" + UPDTPrintableName(reason) + ").");
}

// With trusted keys: the patch in the working directory is root's alone and what a trusted key signed.
int CheckAuthentic(const std::string& tool, const std::string& patch, const UPDT_TRUSTED_KEYS& keys) {
  // Whoever else may write the patch could swap a file between the check and the run.
  UPDT_PATCH_ENTRIES entries;
  std::string error;
  if (!UPDTPatchEntries(".", true, &entries, &error)) {
    ServiceSay(patch + ": " + error);
    return ServiceFail(UPDT_RC_NOT_AUTHENTIC,
                       patch +
                           ": not root's alone (every file and directory must be root's, writable by root "
                           "alone): refused",
                       UPDTNotAuthenticMessage(error));
  }
  std::vector<std::string> args = {"verify", ".", "--record-only"};
  for (const std::string& arg : TrustedArgs(keys)) args.push_back(arg);
  std::string reason;
  int status = RunPatchTool(tool, args, &reason);
  if (status == 0) return 0;
  if (ServiceStopAsked()) return Stopped();
  return ServiceFail(UPDT_RC_NOT_AUTHENTIC, patch + ": refused by the unit's patch tool: its updater is not started",
                     UPDTNotAuthenticMessage(reason.empty() ? "refused by the unit's patch tool" : reason));
}
}  // namespace

int main(int argc, char** argv) {
  // An ignored SIGCHLD would survive the exec into the updater, whose children must stay waitable.
  signal(SIGCHLD, SIG_DFL);  // NOLINT(cert-err33-c): fails only for an invalid signal number.
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  ServiceCatchStops();
  if (argc > 3) return UsageError("too many arguments");
  std::string volume = argc > 1 ? argv[1] : kDefaultVolume;
  if (!IsDataVolume(volume)) return UsageError(volume + ": not a data volume (/volume1, /volumeUSB1, ...)");
  const char* source = argc > 2 ? argv[2] : nullptr;
  if (source && (source[0] == '\0' || source[0] == '-')) {
    return UsageError(std::string("'") + source + "': not a patch file or an http(s) URL");
  }
  const std::string patch = volume + kPatchName;
  const std::string tool = PatchTool(argc > 0 ? argv[0] : nullptr);

  // One update at a time on the unit, whichever volume it comes from: held through the receive and the
  // check and handed to the patch's updater, so that nothing runs between them.
  if (UPDTRunLockTake() != 0) {
    ServiceSay("another update runs: " + patch + " is left as it is");
    return UPDTRunLockRefuse();
  }

  UPDT_TRUSTED_KEYS keys = UPDTReadTrustedKeys(UPDT_TRUSTED_KEYS_DIR);
  for (const std::string& problem : keys.problems) ServiceSay(problem);
  if (!keys.refusal.empty()) {
    return ServiceFail(UPDT_RC_NOT_AUTHENTIC,
                       std::string(UPDT_TRUSTED_KEYS_DIR) + ": not a directory of root's alone: every patch is refused",
                       UPDTNotAuthenticMessage(keys.refusal));
  }
  if (keys.any_file && keys.usable.empty()) {
    return ServiceFail(UPDT_RC_NOT_AUTHENTIC,
                       std::string("no usable trusted key in ") + UPDT_TRUSTED_KEYS_DIR + ": the patch is refused",
                       UPDTNotAuthenticMessage(std::string("no usable trusted key in ") + UPDT_TRUSTED_KEYS_DIR));
  }
  if (!keys.any_file) {
    ServiceSay(std::string("no trusted keys in ") + UPDT_TRUSTED_KEYS_DIR +
               ": the authenticity of the patch is not checked");
  }

  if (source) {
    int status = Receive(tool, source, patch, keys);
    if (status != 0) return status;
  }

  // From here on the patch is reached through the working directory only: renaming the volume's
  // upd@te cannot swap the patch between the check and the run.
  wlib::Fd patch_dir(open(patch.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (patch_dir.fd < 0 || fchdir(patch_dir.fd) != 0) {
    std::string why = patch + ": no patch directory (" + strerror(errno) + ")";
    return ServiceFail(UPDT_RC_CHDIR, why, "The update did not start: " + UPDTPrintableName(why) + ".");
  }
  if (keys.any_file) {
    int status = CheckAuthentic(tool, patch, keys);
    if (status != 0) return status;
  }
  if (ServiceStopAsked()) return Stopped();

  // The service becomes the patch's updater: a stop reaches it, and it keeps the lock.
  UPDTRunLockHandOver();
  const char* updater_argv[] = {"./updater", "-v", volume.c_str(), nullptr};
  execv("./updater", const_cast<char* const*>(updater_argv));
  std::string why = patch + "/updater: cannot be started (" + strerror(errno) + ")";
  return ServiceFail(UPDT_RC_CHDIR, why, "The update did not start: " + UPDTPrintableName(why) + ".");
}
