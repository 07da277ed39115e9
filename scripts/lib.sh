# shellcheck shell=bash disable=SC2034
# (The package lists below are for the scripts that source this file.)
# Shared set-up of scripts/e2e and scripts/test: the Debian packages that the
# build needs, installed when missing (as root), and the configured build.
# Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

# g++ 12, CMake, Ninja, GoogleTest, Google Benchmark, nlohmann-json, CLI11.
ZEB_PACKAGES=(g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
              nlohmann-json3-dev libcli11-dev)
# What scripts/test's checks and scripts/bench add: clang-tidy (with
# run-clang-tidy), jq to pick its compile commands, ccache for the extra build
# trees, hyperfine to time the suite, strace to count a command's system calls,
# and the shell scripts' own linter.
ZEB_CHECK_PACKAGES=(clang-tidy jq ccache hyperfine strace shellcheck)
# What scripts/test-windows adds: the MinGW-w64 cross compiler, Wine,
# GoogleTest's sources (built for Windows), script(1) for a console.
ZEB_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64-posix wine64 googletest bsdutils)

ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages; run: sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "installing: ${missing[*]}" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# configure_build DIR [cmake options...]
configure_build() {
    local dir="$1"; shift
    local werror=OFF
    [ "${CI:-}" = true ] && werror=ON
    cmake -S "$ROOT" -B "$dir" -G Ninja -DZEB_WERROR="$werror" "$@" >/dev/null
}

# The number of processors: parallel tests, clang-tidy, one CPU hog per core.
cpu_count() { nproc 2>/dev/null || echo 2; }
# Parallel compile jobs: one per processor, or ZEB_BUILD_JOBS on a machine
# shared with other builds.
build_jobs() { echo "${ZEB_BUILD_JOBS:-$(cpu_count)}"; }
