#pragma once
// A directory of the fuzz process's own for the files an entry function
// writes: under the system's temporary directory, readable by its owner only,
// removed with its contents when the process exits.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

// Made, and named, on the first call; later calls give the same directory.
inline const std::filesystem::path& ScratchDirectory(const std::string& name) {
  // Never destroyed: the removal at exit still needs it.
  static const std::filesystem::path* const dir = [&name] {
    auto* path = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                           (name + "_" + std::to_string(::getpid())));
    std::filesystem::create_directories(*path);
    std::filesystem::permissions(*path, std::filesystem::perms::owner_all);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchDirectory({}), ignored);
    });
    return path;
  }();
  return *dir;
}
