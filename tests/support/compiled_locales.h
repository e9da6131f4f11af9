#pragma once
// Real locales for tests, compiled with localedef from the C library's locale
// sources (Debian's "locales" package) into a private directory that LOCPATH
// names. No compiled system locale is needed, so the tests that read numbers
// under German or French settings run the same on a fresh machine.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

#include "tests/support/scratch_dir.h"

// A build with the leak checker: AddressSanitizer's (g++ or clang) or
// LeakSanitizer alone (clang).
#if defined(__SANITIZE_ADDRESS__)
#define TESTING_SUPPORT_LEAK_CHECKER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TESTING_SUPPORT_LEAK_CHECKER 1
#endif
#endif
#if defined(TESTING_SUPPORT_LEAK_CHECKER)
#include <sanitizer/lsan_interface.h>
#endif

namespace testing_support {

class CompiledLocales {
 public:
  // Each name is "<source>.<charset>", e.g. "de_DE.UTF-8"; Error() is empty
  // when all of them were compiled and LOCPATH is set.
  explicit CompiledLocales(std::initializer_list<const char*> names) {
    const std::filesystem::path sources = "/usr/share/i18n/locales";
    if (!std::filesystem::exists("/usr/bin/localedef") || !std::filesystem::exists(sources / "i18n")) {
      error_ = "localedef or the locale sources are missing: install the Debian package \"locales\"";
      return;
    }
    const std::filesystem::path& dir = dir_.emplace("test-locales").Path();
    for (const char* name : names) {
      const std::string full = name;
      const std::size_t dot = full.find('.');
      const std::string source = full.substr(0, dot);
      const std::string charset = dot == std::string::npos ? "UTF-8" : full.substr(dot + 1);
      const std::string command =
          "/usr/bin/localedef -i '" + source + "' -f '" + charset + "' '" + (dir / full).string() + "' >/dev/null 2>&1";
      [[maybe_unused]] const int status = std::system(command.c_str());
      if (!std::filesystem::exists(dir / full / "LC_NUMERIC")) {
        error_ = "localedef could not compile " + full;
        return;
      }
    }
    ::setenv("LOCPATH", dir.c_str(), 1);
#if defined(TESTING_SUPPORT_LEAK_CHECKER)
    // The C library keeps the names of locale files it loaded from LOCPATH.
    // Paused rather than suppressed by name, which works only where a
    // symbolizer is installed.
    __lsan_disable();
    leakCheckPaused_ = true;
#endif
  }

  ~CompiledLocales() {
#if defined(TESTING_SUPPORT_LEAK_CHECKER)
    if (leakCheckPaused_) __lsan_enable();
#endif
    ::unsetenv("LOCPATH");
  }

  CompiledLocales(const CompiledLocales&) = delete;
  CompiledLocales& operator=(const CompiledLocales&) = delete;

  const std::string& Error() const { return error_; }
  // The directory that LOCPATH names, empty after an error.
  std::string Directory() const { return error_.empty() && dir_ ? dir_->Path().string() : std::string(); }

 private:
  std::optional<ScratchDirectory> dir_;
  std::string error_;
  bool leakCheckPaused_ = false;
};

// For a child process of a test, which uses the locales that the test's
// CompiledLocales compiled into `directory`: names it in LOCPATH, with the
// leak checker paused on this thread for the rest of the process, for the
// reason above. Call it before anything reads a locale.
inline void UseCompiledLocales(const std::string& directory) {
#if defined(TESTING_SUPPORT_LEAK_CHECKER)
  __lsan_disable();
#endif
  ::setenv("LOCPATH", directory.c_str(), 1);
}

}  // namespace testing_support
