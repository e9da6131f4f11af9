# Shared by scripts/run and scripts/test: installs what is missing from
# Debian's packages and configures and builds one preset.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# The package list: every Debian package that the build, the tests and the
# program need, by name. scripts/run and scripts/test install it; the
# dependency audit at the end of scripts/test (scripts/lib/audit-deps) checks
# that every outside header, library and tool the build used comes from one of
# these packages or from what they depend on.
required_packages=(
  # the tools that configure and build, and the one that checks the format
  cmake ninja-build g++ pkg-config clang-format
  # the libraries, each found by cmake/Dependencies.cmake
  qt6-base-dev libgl-dev
  # the equity chart window's charts, and the OpenGL module's CMake files,
  # which Qt Charts' need but Debian's package does not bring
  qt6-charts-dev libqt6opengl6-dev
  libmuparser-dev
  libfast-float-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # the clang build of the tests and the libFuzzer programs
  clang libclang-rt-14-dev
  # the program on a virtual display, and the fonts it draws with: free fonts
  # made to the classic fonts' widths ("MS Sans Serif", "Tahoma"), so that the
  # window's texts fit their places, and the stand-ins used where those cannot
  xvfb xauth fonts-wine fonts-dejavu-core fonts-liberation
  # the C library's locale sources, from which the number tests compile the
  # locales they read numbers in (de_DE, fr_FR, ...)
  locales
  # local servers: sd-bus, the D-Bus library the runtime and the server program use
  libsystemd-dev
)

# What bench/compare adds to the list: the tools it measures the program
# against and plots with, and eatmydata, under which bench/compare_save times
# the program's save once more with its syncs made to do nothing.
bench_packages=(
  python3 python3-pandas python3-numpy python3-matplotlib eatmydata
)
# And, where no Node.js with its npm is installed yet, Debian's (a Node.js from
# elsewhere that brings its own npm serves as well, and Debian's npm package
# would conflict with it): npm installs the DuckDB peer, @duckdb/node-api, into
# the build directory.
node_packages=(nodejs npm)

missing_packages() {
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      printf '%s\n' "$pkg"
    fi
  done
}

ensure_packages() {
  local missing
  mapfile -t missing < <(missing_packages "$@")
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing. Install them, then run this command again:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing ${missing[*]} ..."
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  local preset=$1
  cd "$repo_root"
  cmake --preset "$preset"
  cmake --build --preset "$preset" --parallel "$(nproc)"
}
