#pragma once
// A scratch working directory holding the example's qqqq.md and qqqq.csv,
// current while the object lives, with the built model server registered, so
// that the program starts there as it does on the example. The target defines
// EXAMPLES_DIR and VELVORN_PLUGIN_PATH.

#include <QDir>

#include <filesystem>
#include <system_error>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"
#include "tests/support/scripted_server_control.h"

class InExampleDirectory {
 public:
  InExampleDirectory() : previous_(QDir::currentPath()) {
    for (const char* name : {"qqqq.csv", "qqqq.md"}) {
      std::error_code error;
      std::filesystem::copy_file(std::filesystem::path(EXAMPLES_DIR) / name, dir_ / name, error);
      EXPECT_FALSE(error) << name << ": " << error.message();
    }
    std::filesystem::current_path(dir_.Path());
    registry_.Register("velvorn_runtime", "Velvorn_Runtime.DLL", "{47C0B768-939B-4A80-8170-ECBE0AA7C757}",
                       VELVORN_PLUGIN_PATH);
  }
  ~InExampleDirectory() { QDir::setCurrent(previous_); }
  InExampleDirectory(const InExampleDirectory&) = delete;
  InExampleDirectory& operator=(const InExampleDirectory&) = delete;

 private:
  testing_support::ScratchDirectory dir_{"example"};
  QString previous_;
  scripted::TempClassRegistry registry_;
};
