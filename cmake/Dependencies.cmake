# Every library the build takes from outside the repository is found here, and
# only here. A missing one stops the configure step, before any compiler runs,
# with the Debian package that provides it; scripts/run and scripts/test install
# all of them (the package list in scripts/lib/common.sh).

function(velvorn_missing what packages)
  string(REPLACE " " ";" _list "${packages}")
  list(LENGTH _list _count)
  if(_count GREATER 1)
    set(_noun "packages")
  else()
    set(_noun "package")
  endif()
  message(FATAL_ERROR
    "${what} was not found. Install the Debian ${_noun} ${packages}, for instance with\n"
    "  sudo apt-get install ${packages}\n"
    "or run scripts/test or scripts/run, which install everything the build needs.")
endfunction()

# Qt 6 Widgets, and Qt Test for the window's tests. Qt's Gui module needs the
# OpenGL headers, which Debian splits off into libgl-dev.
find_package(Qt6 6.4 QUIET COMPONENTS Core Gui Widgets Test)
if(NOT Qt6_FOUND)
  velvorn_missing("Qt 6 (Core, Gui, Widgets, Test)" "qt6-base-dev libgl-dev")
endif()

# Qt Charts draws the equity chart window. Its CMake files need Qt's OpenGL
# module's, which Debian packs apart and qt6-charts-dev does not pull in.
find_package(Qt6 6.4 QUIET COMPONENTS Charts)
if(NOT Qt6Charts_FOUND)
  velvorn_missing("Qt 6 Charts" "qt6-charts-dev libqt6opengl6-dev")
endif()

# muparser evaluates the model's formula. The server's block interpreter walks
# muparser's compiled byte code, whose layout is internal to muparser and may
# change with any release: only the versions whose byte code it was checked
# against are accepted.
set(VELVORN_MUPARSER_KNOWN_VERSIONS 2.3.3)
find_package(muparser CONFIG QUIET)
if(NOT muparser_FOUND)
  velvorn_missing("muparser" "libmuparser-dev")
endif()
if(NOT muparser_VERSION IN_LIST VELVORN_MUPARSER_KNOWN_VERSIONS)
  message(FATAL_ERROR
    "muparser ${muparser_VERSION} was found, but the model server reads muparser's byte code, whose "
    "layout it knows only for muparser ${VELVORN_MUPARSER_KNOWN_VERSIONS}. Build against one of those "
    "(Debian 12's libmuparser-dev is 2.3.3), or check the byte-code walk in platform/velvorn/ against "
    "${muparser_VERSION} and add the version to VELVORN_MUPARSER_KNOWN_VERSIONS in ${CMAKE_CURRENT_LIST_FILE}.")
endif()

# fast_float reads cell texts as numbers; it is a header-only library.
find_package(FastFloat CONFIG QUIET)
if(NOT FastFloat_FOUND OR NOT TARGET FastFloat::fast_float)
  velvorn_missing("fast_float" "libfast-float-dev")
endif()

# sd-bus carries the calls to local servers.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(libsystemd QUIET IMPORTED_TARGET libsystemd)
endif()
if(NOT PkgConfig_FOUND)
  velvorn_missing("pkg-config, which finds sd-bus," "pkg-config")
elseif(NOT libsystemd_FOUND)
  velvorn_missing("sd-bus (libsystemd)" "libsystemd-dev")
endif()

find_package(Threads REQUIRED)

# GoogleTest for the unit tests, and GoogleMock beside it (Debian ships its
# targets in a package of their own).
if(BUILD_TESTING)
  find_package(GTest CONFIG QUIET)
  if(NOT GTest_FOUND OR NOT TARGET GTest::gtest)
    velvorn_missing("GoogleTest" "libgtest-dev")
  endif()
  if(NOT TARGET GTest::gmock)
    velvorn_missing("GoogleMock" "libgmock-dev")
  endif()
endif()

# Google Benchmark for bench/; VELVORN_BUILD_BENCHMARKS=OFF builds without it.
option(VELVORN_BUILD_BENCHMARKS "Build the benchmarks in bench/" ON)
if(VELVORN_BUILD_BENCHMARKS)
  find_package(benchmark CONFIG QUIET)
  if(NOT benchmark_FOUND)
    velvorn_missing("Google Benchmark (or configure with -DVELVORN_BUILD_BENCHMARKS=OFF)" "libbenchmark-dev")
  endif()
endif()

# With clang, the fuzz targets are also built as libFuzzer programs, and the
# fuzz preset links the sanitizer runtimes as shared libraries: both come from
# clang's own runtime directory, which clang names itself.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-runtime-dir
    OUTPUT_VARIABLE VELVORN_CLANG_RUNTIME_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _runtime_dir_result ERROR_QUIET)
  string(REGEX MATCH "^[0-9]+" _clang_major "${CMAKE_CXX_COMPILER_VERSION}")
  set(_clang_rt_package "libclang-rt-${_clang_major}-dev")
  if(NOT _runtime_dir_result EQUAL 0 OR NOT EXISTS "${VELVORN_CLANG_RUNTIME_DIR}/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a")
    velvorn_missing("libFuzzer's runtime (libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)" "${_clang_rt_package}")
  endif()
  option(VELVORN_SHARED_SANITIZER_RUNTIME "Link clang's sanitizer runtime as a shared library" OFF)
  if(VELVORN_SHARED_SANITIZER_RUNTIME)
    if(NOT EXISTS "${VELVORN_CLANG_RUNTIME_DIR}/libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so")
      velvorn_missing("AddressSanitizer's shared runtime" "${_clang_rt_package}")
    endif()
    # The programs find the shared runtime where clang keeps it.
    add_link_options("LINKER:-rpath,${VELVORN_CLANG_RUNTIME_DIR}")
  endif()
endif()
