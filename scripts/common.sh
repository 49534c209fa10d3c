# Shared by the scripts: root check, Debian packages, build directory.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-$ROOT/build}

require_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "$(basename "$0"): must run as root (the simulated appliance mounts loop devices and file systems)" >&2
    exit 1
  fi
}

# Debian packages the build, the tests and the demo need; installed only when missing.
PACKAGES=(g++ cmake make pkg-config libgtest-dev libjson-c-dev zlib1g-dev python3 python3-pytest
          dosfstools e2fsprogs util-linux fdisk libblkid-dev xz-utils clang man-db groff-base
          libssl-dev openssl python3-llfuse libzstd-dev zstd tmux
          libp11-kit-dev p11-kit-modules softhsm2 opensc curl nginx-light
          build-essential dpkg-dev debhelper lintian systemd)
# And what scripts/lint needs besides: install_packages "${LINT_PACKAGES[@]}".
LINT_PACKAGES=(git clang-format clang-tidy)

# How long the install waits for another package manager (apt, unattended-upgrades) to let go of its lock.
PACKAGE_LOCK_WAIT=${PACKAGE_LOCK_WAIT:-600}
PACKAGE_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)

# Waits, saying so, while another process holds one of the package manager's locks (apt takes them with
# fcntl, which flock does not see: fuser tells who holds the files open).
wait_for_package_lock() {
  local waited=0 said=""
  while fuser "${PACKAGE_LOCKS[@]}" >/dev/null 2>&1; do
    if [ -z "$said" ]; then
      echo "waiting for another package manager to finish (it holds the dpkg or apt lock; up to ${PACKAGE_LOCK_WAIT} s)"
      said=1
    fi
    if [ "$waited" -ge "$PACKAGE_LOCK_WAIT" ]; then
      echo "$(basename "$0"): the package manager's lock is still held after ${PACKAGE_LOCK_WAIT} s; try again when it is done" >&2
      exit 1
    fi
    sleep 2
    waited=$((waited + 2))
  done
}

# Installs PACKAGES and any packages given as arguments.
install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "$(basename "$0"): missing Debian packages: ${missing[*]} (run once as root to install them)" >&2
      exit 1
    fi
    echo "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    wait_for_package_lock
    # Another package manager may hold the lock again between the two steps: apt waits for it too.
    apt-get -o DPkg::Lock::Timeout="$PACKAGE_LOCK_WAIT" update -qq
    apt-get -o DPkg::Lock::Timeout="$PACKAGE_LOCK_WAIT" install -y -qq "${missing[@]}" >/dev/null
  fi
}

# The static build (scripts/build --static, scripts/test --static): the updater as it goes into a patch.
STATIC_BUILD_DIR=${STATIC_BUILD_DIR:-$ROOT/build-static}
STATIC_CMAKE_ARGS=(-DUPDATER_STATIC=ON)

# The project's own builds treat warnings as errors (a plain cmake does not: UPDATER_WERROR).
build() {
  build_configure "$@" >/dev/null
  build_compile
}
build_configure() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON "$@"
}
build_compile() {
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}

# Copies the files git tracks in the checkout SRC, as they are in its working tree, to DEST: build trees,
# scratch folders and stray files stay behind. SRC must be the top of a checkout, or nothing says what is
# tracked.
copy_tracked_tree() {
  local src=$1 dest=$2 top
  top=$(git -C "$src" rev-parse --show-toplevel 2>/dev/null) || top=""
  if [ -z "$top" ] || [ "$(cd "$top" && pwd -P)" != "$(cd "$src" && pwd -P)" ]; then
    echo "$(basename "$0"): $src is not the top of a git checkout: the files git tracks there are what is copied" >&2
    return 1
  fi
  mkdir -p "$dest"
  git -C "$src" ls-files -z | (cd "$src" && xargs -0 -r cp --parents -t "$dest")
}

# A stage of a long script, with the time since it started: "[01:05] building".
STAGE_START=${STAGE_START:-$SECONDS}
stage() {
  echo "$(stage_clock) $*"
}
stage_clock() {
  local t=$((SECONDS - STAGE_START))
  printf '[%02d:%02d]' $((t / 60)) $((t % 60))
}

# "42 s", "3 min 05 s".
duration() {
  if [ "$1" -lt 60 ]; then echo "$1 s"; else printf '%d min %02d s\n' $(($1 / 60)) $(($1 % 60)); fi
}

# A stage whose output goes to LOG alone, on one line: "[01:05] build ... 42 s" (the line is begun before
# the command runs, so that a long stage shows what it is at). When the command fails, the log's last lines
# follow, with where the whole log is, and the script ends with the command's status.
logged_stage() {
  local title=$1 log=$2 status=0 start=$SECONDS
  shift 2
  printf '%s %s ... ' "$(stage_clock)" "$title"
  echo "== $title: $*" >>"$log"
  "$@" >>"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAILED (status $status, $(duration $((SECONDS - start))))"
    echo "--- the last 60 lines of $log:" >&2
    tail -n 60 "$log" >&2
    echo "--- $title failed; the whole log is $log" >&2
    exit "$status"
  fi
  echo "$(duration $((SECONDS - start)))"
}
