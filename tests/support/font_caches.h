#pragma once
// The font configuration as the system has it, but with the caches the font
// library writes kept in a scratch directory. A font library that runs out of
// memory while it reads a directory of fonts takes it for empty and writes
// that down; in the system's cache, every program would then read it so.
// Tests that run programs under memory limits give them this configuration.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/scratch_dir.h"

namespace testing_support {

class ScratchFontCaches {
 public:
  ScratchFontCaches() {
    const char* system = std::getenv("FONTCONFIG_FILE");
    const std::filesystem::path caches = dir_ / "caches";
    std::filesystem::create_directory(caches);
    config_ = dir_.Write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig>\n  <cachedir>" + caches.string() +
                                           "</cachedir>\n  <include ignore_missing=\"yes\">" +
                                           (system != nullptr ? system : "/etc/fonts/fonts.conf") +
                                           "</include>\n</fontconfig>\n");
    // Readable, and the caches writable, by a child that has given up the
    // superuser's rights.
    ::chmod(dir_.Path().c_str(), 0755);
    ::chmod(config_.c_str(), 0644);
    ::chmod(caches.c_str(), 01777);
  }

  // What FONTCONFIG_FILE names for a child.
  const std::string& ConfigFile() const { return config_; }

 private:
  ScratchDirectory dir_{"font_caches"};
  std::string config_;
};

// While it lives, FONTCONFIG_FILE names a ScratchFontCaches' configuration,
// for the children this process starts; as it was afterwards.
class FontCachesApartForChildren {
 public:
  FontCachesApartForChildren() {
    if (const char* before = std::getenv("FONTCONFIG_FILE")) before_ = before, hadBefore_ = true;
    ::setenv("FONTCONFIG_FILE", caches_.ConfigFile().c_str(), 1);
  }
  ~FontCachesApartForChildren() {
    if (hadBefore_) {
      ::setenv("FONTCONFIG_FILE", before_.c_str(), 1);
    } else {
      ::unsetenv("FONTCONFIG_FILE");
    }
  }
  FontCachesApartForChildren(const FontCachesApartForChildren&) = delete;
  FontCachesApartForChildren& operator=(const FontCachesApartForChildren&) = delete;

 private:
  ScratchFontCaches caches_;
  std::string before_;
  bool hadBefore_ = false;
};

}  // namespace testing_support
