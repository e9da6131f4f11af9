// A long fire keeps its window painted and its Cancel working while it reads
// the grid's inputs and writes the results, not only between the two.

#include <QAbstractScrollArea>
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datagrid/layout.h"
#include "model/firing.h"
#include "model/slices.h"
#include "model_fixture.h"
#include "tests/support/expect_failure.h"
#include "tests/support/scoped_processors.h"
#include "vcl/stringgrid/gridview.h"

namespace {

using namespace std::chrono_literals;
using layout::kOutputColumn;

constexpr int kRows = 40000;  // some ten slices to read, some forty parts to write

QWidget* ShownWorkProgress() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (widget->objectName() == "WorkProgress" && widget->isVisible()) return widget;
  return nullptr;
}

// What the grid's viewport showed at each paint made while the progress
// window was up: the window's detail line, whether its Cancel applied, and
// whether the first and the last row held their results yet.
struct Seen {
  QString detail;
  bool cancellable;
  bool firstWritten, lastWritten;
};

class PaintWatcher : public QObject {
 public:
  PaintWatcher(QWidget* viewport, const vcl::TStringGrid& grid) : grid_(grid) { viewport->installEventFilter(this); }
  std::vector<Seen> seen;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    if (QWidget* progress = ShownWorkProgress())
      seen.push_back({progress->findChild<QLabel*>("detail")->text(),
                      progress->findChild<QPushButton*>("cancel")->isEnabled(), !grid_.Cells(kOutputColumn, 1).empty(),
                      !grid_.Cells(kOutputColumn, kRows).empty()});
    return false;
  }

 private:
  const vcl::TStringGrid& grid_;
};

// A window on screen with a two-input model, the grid of kRows bars and a
// progress window at once; the rows read on the calling thread alone (which
// steps the wait between its slices while any others read on), and written
// on two threads, in several batches.
struct ProgressTest : ModelTest {
  ProgressTest() {
    server->SetInputs({"Close", "High"});
    std::vector<std::vector<std::string>> rows{
        {std::string(layout::kRowNumberHeading), "Date", "Open", "High", "Low", "Close", "Volume"}};
    for (const std::string_view heading : layout::kResultHeadings) rows[0].emplace_back(heading);
    for (int r = 1; r <= kRows; ++r) {
      const std::string n = std::to_string(r);
      rows.push_back({n, "2020-01-02", n + ".5", "1", "2", n, "7"});
      server->predict.outputs.push_back({r / 4.0, 1, r * 2.0});
    }
    window.FillGrid(rows);
    LoadModel(window.Controls(), "qqqq.md");
    server->calls.clear();
    window.form->SetBounds(0, 0, 640, 480);
    window.grid->SetBounds(0, 0, 600, 400);
    window.form->Show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.form->Widget()->windowHandle()));
    FireWaitDelay = 0ms;
  }
  ~ProgressTest() { FireWaitDelay = vcl::TModalWait::DefaultDelay; }

  QWidget* Viewport() const { return window.grid->View()->viewport(); }

  model::ScopedSliceThreads slices{1};
  testing_support::ScopedProcessors processors{2};
};

// Runs during every pass of the event loop: paints the grid, then holds the
// loop for longer than the wait's steps are apart, so that every step the
// fire offers lets the window paint.
struct EveryStep {
  template <class Then>
  explicit EveryStep(QWidget* viewport, Then then) {
    QObject::connect(&timer, &QTimer::timeout, [viewport, then] {
      viewport->repaint();
      then();
      QTest::qSleep(110);
    });
    timer.start(0);
  }
  QTimer timer;
};

// Guards against: the fire's own reading and writing of the grid running without a repaint in between.
TEST(FireProgress, TheGridPaintsWhileTheFireReadsItAndWhileItWritesTheResults) {
  ProgressTest test;
  PaintWatcher paints(test.Viewport(), *test.window.grid);
  const EveryStep step(test.Viewport(), [] {});
  FireModel(*test.window.grid);

  bool reading = false, writing = false;
  for (const Seen& seen : paints.seen) {
    if (seen.detail == "Reading the inputs from the grid") {
      reading = true;
      EXPECT_TRUE(seen.cancellable);
      EXPECT_FALSE(seen.firstWritten);
    }
    if (seen.detail == "Writing the results into the grid" && seen.firstWritten && !seen.lastWritten) {
      writing = true;
      EXPECT_FALSE(seen.cancellable) << "the grid is part written";
    }
  }
  EXPECT_TRUE(reading) << "a paint while the inputs are read";
  EXPECT_TRUE(writing) << "a paint with the first rows written and the last not yet";
  EXPECT_EQ(test.window.grid->Cells(kOutputColumn, kRows), "10000");
  EXPECT_EQ(ShownWorkProgress(), nullptr);
}

// Guards against: Cancel pressed while the inputs are read going unseen until Predict has run.
TEST(FireProgress, CancelWhileReadingStopsBeforePredictWithTheGridAsItWas) {
  ProgressTest test;
  const EveryStep step(test.Viewport(), [] {
    QWidget* progress = ShownWorkProgress();
    if (progress != nullptr && progress->findChild<QLabel*>("detail")->text() == "Reading the inputs from the grid")
      QTest::mouseClick(progress->findChild<QPushButton*>("cancel"), Qt::LeftButton);
  });
  EXPECT_THROW_MSG(FireModel(*test.window.grid), vcl::Exception, "The fire was cancelled; the grid is as it was.");

  for (const std::string& name : test.server->CallNames()) EXPECT_NE(name, "Predict");
  EXPECT_EQ(test.window.grid->Cells(kOutputColumn, 1), "");
  EXPECT_EQ(ShownWorkProgress(), nullptr);
}

}  // namespace
