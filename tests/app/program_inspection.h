#pragma once
// The whole program run from a test, its main window handed to the test once
// it is up: a timer polls every 10 ms until the window shows with no box
// open, calls `inspect` once, and closes the window after it whatever inspect
// found (a failed ASSERT returns from inspect early), so that the program
// always comes to its end.
//
//   const InspectedRun run = RunProgramInspecting([] { EXPECT_EQ(Form1->...); });
//   EXPECT_TRUE(run.inspected);
//   EXPECT_EQ(run.exitCode, 0);

#include <QApplication>
#include <QTimer>
#include <QWindow>

#include <functional>

#include <gtest/gtest.h>

#include "app/arguments.h"
#include "app/mainform.h"
#include "app/program.h"

// How far up the main window must be before it is inspected.
enum class WindowUp {
  kShowing,  // shown, as the facade tells it
  kExposed,  // shown, and its native window exposed: drawn or about to be
};

struct InspectedRun {
  int exitCode = -1;       // the program's
  bool inspected = false;  // whether inspect was called
};

[[nodiscard]] inline InspectedRun RunProgramInspecting(const std::function<void()>& inspect,
                                                       WindowUp up = WindowUp::kShowing) {
  InspectedRun run;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (run.inspected || Form1 == nullptr || !Form1->Showing() || QApplication::activeModalWidget() != nullptr) return;
    if (up == WindowUp::kExposed) {
      const QWindow* window = Form1->Widget()->windowHandle();
      if (window == nullptr || !window->isExposed()) return;
    }
    run.inspected = true;
    inspect();
    Form1->Close();
  });
  poll.start(10);
  run.exitCode = RunProgram();
  return run;
}

// The program run with these start-up files, inspected once its window is on
// screen (exposed) and no box is open; expects it inspected and ended with 0,
// and gives the start-up files back their default after.
inline void RunInspecting(const StartFiles& files, const std::function<void()>& inspect) {
  StartupFiles = files;
  const InspectedRun run = RunProgramInspecting(inspect, WindowUp::kExposed);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_TRUE(run.inspected);
  StartupFiles = StartFiles();
}
