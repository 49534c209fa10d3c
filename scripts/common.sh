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
          libssl-dev openssl python3-llfuse
          libp11-kit-dev p11-kit-modules softhsm2 opensc)
# And what scripts/lint needs besides: install_packages "${LINT_PACKAGES[@]}".
LINT_PACKAGES=(git clang-format clang-tidy)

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
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# The static build (scripts/build --static, scripts/test --static): the updater as it goes into a patch.
STATIC_BUILD_DIR=${STATIC_BUILD_DIR:-$ROOT/build-static}
STATIC_CMAKE_ARGS=(-DUPDATER_STATIC=ON)

build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$BUILD_DIR" -j "$(nproc)"
}
