#include "run_place.h"

#include <limits.h>
#include <unistd.h>

#include "wlib/keyvalue.h"

namespace {

// The build tree this program was built in (its bin/ is beside CMakeCache.txt), or "" when installed.
std::string BuildTree() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return "";
  std::string tree(exe, static_cast<size_t>(n));
  for (int up = 0; up < 2; ++up) {
    const size_t slash = tree.rfind('/');
    if (slash == std::string::npos) return "";
    tree.resize(slash);
  }
  return WLIBCFileIsRegular((tree + "/CMakeCache.txt").c_str()) ? tree : "";
}

// The checkout a build tree was configured from, or "" when its cache does not say.
std::string Checkout(const std::string& build_tree) {
  char source[PATH_MAX];
  const std::string cache = build_tree + "/CMakeCache.txt";
  if (WLIBCFileGetKeyValue(cache.c_str(), "CMAKE_HOME_DIRECTORY:INTERNAL", source, sizeof source, 0) <= 0) return "";
  return source;
}

}  // namespace

std::string MkpatchCksumProgram() {
  const std::string tree = BuildTree();
  return tree.empty() ? UPDATER_INSTALL_LIB_DIR "/cksum" : tree + "/bin/standin/cksum";
}

std::string MkpatchStaticUpdaterHint() {
  const std::string tree = BuildTree();
  const std::string checkout = tree.empty() ? "" : Checkout(tree);
  if (!checkout.empty()) return "build it with " + checkout + "/scripts/build --static";
  return "use the static updater " UPDATER_INSTALL_LIB_DIR "/updater";
}
