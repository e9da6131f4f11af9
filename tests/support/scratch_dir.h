#pragma once
// Scratch directories for tests, benchmarks and fuzz targets: a new directory
// under the system's temporary directory (TMPDIR, else /tmp) with a name no
// other process has (mkdtemp), readable by its owner only, removed with
// everything in it when it goes. Header-only and without Qt, so that every
// layer's tests can use it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace testing_support {

class ScratchDirectory {
 public:
  // Makes <temporary directory>/<prefix>-XXXXXX; a '/' in the prefix (a
  // parameterised test's name) becomes '_'. Throws std::runtime_error when the
  // directory cannot be made.
  explicit ScratchDirectory(std::string_view prefix) {
    std::string name(prefix);
    for (char& c : name)
      if (c == '/') c = '_';
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot make a scratch directory from " + pattern);
    path_ = pattern;
  }
  ~ScratchDirectory() { Remove(); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `bytes` as they are into the file `name` inside; gives its path.
  std::string Write(const std::string& name, std::string_view bytes) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream out(file, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
    return file.string();
  }

  // Removes the directory and everything in it now (links themselves, never
  // what they point to); later calls do nothing.
  void Remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

// One scratch directory for the whole process, made on the first call (with
// that call's prefix) and removed when the process exits: for fuzz entry
// functions, which run many times and have no end of their own.
inline const std::filesystem::path& ProcessScratchDirectory(std::string_view prefix) {
  // Never destroyed: the removal at exit still needs it.
  static ScratchDirectory* const dir = [prefix] {
    auto* made = new ScratchDirectory(prefix);
    std::atexit([] { dir->Remove(); });
    return made;
  }();
  return dir->Path();
}

}  // namespace testing_support
