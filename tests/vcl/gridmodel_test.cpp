// The grid's item model under Qt's own model checker: whatever the grid is
// asked to do (grow, shrink, change its columns or fixed rows, take cells one
// by one, in rows built in parts or in blocks), the model announces it as
// views expect, so that no view, proxy or accessibility client is misled.
// Cells written are announced once control returns to the event loop, in one
// dataChanged over the rows written since (and one headerDataChanged when
// fixed rows are among them), whether or not the grid is on screen.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QAbstractItemModelTester>
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "vcl/forms.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/gridview.h"
#include "vcl/stringgrid/stringgrid.h"

namespace {

// What the checker says while it runs: each of its findings is a warning in
// its own logging category.
std::vector<std::string>* findings = nullptr;

void Record(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const bool checker = context.category != nullptr && std::string_view(context.category) == "qt.modeltest";
  if (findings != nullptr && checker && type != QtDebugMsg && type != QtInfoMsg)
    findings->push_back(message.toStdString());
}

// What the model announced of changed texts, one text per signal:
// "rows 9-39, columns 0-9" for a dataChanged of those model rows (the fixed
// rows not counted) and columns, "header 0-9" for a headerDataChanged of those
// sections.
class Announcements {
 public:
  explicit Announcements(QAbstractItemModel* model) {
    QObject::connect(model, &QAbstractItemModel::dataChanged, &context_,
                     [this](const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles) {
                       std::string seen = "rows " + std::to_string(topLeft.row()) + "-" +
                                          std::to_string(bottomRight.row()) + ", columns " +
                                          std::to_string(topLeft.column()) + "-" + std::to_string(bottomRight.column());
                       if (roles != QList<int>{Qt::DisplayRole}) seen += ", roles other than the text";
                       seen_.push_back(seen);
                     });
    QObject::connect(model, &QAbstractItemModel::headerDataChanged, &context_,
                     [this](Qt::Orientation orientation, int first, int last) {
                       seen_.push_back((orientation == Qt::Horizontal ? "header " : "vertical header ") +
                                       std::to_string(first) + "-" + std::to_string(last));
                     });
  }

  // What was announced since the last call.
  std::vector<std::string> Take() { return std::exchange(seen_, {}); }

 private:
  QObject context_;
  std::vector<std::string> seen_;
};

// Builds the grid's rows anew in the parts firstRows gives, each row holding
// its own number in column 0, and grows the grid to them once they are built.
void BuildNumberedRows(vcl::TStringGrid& grid, const std::vector<int>& firstRows) {
  vcl::bulk::BuildRows(
      grid, firstRows,
      [&](std::size_t part, vcl::bulk::RowBuilder& rows) {
        for (int r = firstRows[part]; r < firstRows[part + 1]; ++r) {
          rows.Cell(std::to_string(r));
          rows.EndRow();
        }
      },
      {}, [&] { grid.SetRowCount(firstRows.back()); });
}

struct CheckedGrid : ::testing::Test {
  CheckedGrid() {
    findings = &seen;
    previous = qInstallMessageHandler(Record);
    grid.SetColCount(10);
    tester = std::make_unique<QAbstractItemModelTester>(grid.View()->model(),
                                                        QAbstractItemModelTester::FailureReportingMode::Warning);
  }
  ~CheckedGrid() override {
    tester.reset();
    qInstallMessageHandler(previous);
    findings = nullptr;
  }

  vcl::TForm host{nullptr};
  vcl::TStringGrid grid{&host};
  std::unique_ptr<QAbstractItemModelTester> tester;
  std::vector<std::string> seen;
  QtMessageHandler previous = nullptr;
};

// Guards against: the view told of changes of shape out of step with the grid, showing stale rows or crashing.
TEST_F(CheckedGrid, ChangesOfShapeAreAnnouncedAsTheCheckerExpects) {
  grid.SetRowCount(1000);
  grid.SetRowCount(3);
  grid.SetRowCount(1);  // fixed rows drop to 0
  grid.SetRowCount(70'000);
  grid.SetFixedRows(1);
  grid.SetColCount(4);
  grid.SetColCount(12);
  grid.SetRowCount(70'000);  // the same count: nothing changes
  EXPECT_EQ(seen, std::vector<std::string>{});
}

// Guards against: a write left unannounced, so the view keeps showing the old text.
TEST_F(CheckedGrid, WritesOfEveryKindAreAnnouncedAsTheCheckerExpects) {
  grid.SetRowCount(200);
  grid.SetCells(3, 0, "heading");
  grid.SetCells(4, 150, "cell");
  grid.SetCells(4, 150, "");
  vcl::TStrings& row = grid.Rows(7);
  row.BeginUpdate();
  row.Clear();
  row.Add("a");
  row.Add("");
  row.EndUpdate();

  const std::vector<int> firstRows{0, 64, 130, 300};
  BuildNumberedRows(grid, firstRows);
  EXPECT_EQ(grid.Cells(0, 299), "299");

  vcl::bulk::WriteBlock(grid, 7, 1, 3, 299, 8, [](int first, int last, std::span<std::string_view> texts, char*) {
    for (int r = first; r < last; ++r)
      for (int c = 0; c < 3; ++c) texts[static_cast<std::size_t>(r - first) * 3 + c] = r % 2 == 0 ? "even" : "";
  });
  EXPECT_EQ(grid.Cells(7, 2), "even");
  QCoreApplication::processEvents();
  EXPECT_EQ(seen, std::vector<std::string>{});
}

// Writes of every kind between two turns of the event loop are one batch: it
// is announced once, when control returns to the loop, over the rows from the
// first written to the last (those still in the grid) and every column. The
// grid here is never shown.
TEST_F(CheckedGrid, EachBatchOfWritesIsAnnouncedOnceOverTheRowsWritten) {
  using Seen = std::vector<std::string>;
  grid.SetRowCount(300);
  Announcements announced(grid.View()->model());
  const auto batch = [&] {
    EXPECT_EQ(announced.Take(), Seen{}) << "announced before control returned to the event loop";
    QCoreApplication::processEvents();
    return announced.Take();
  };

  grid.SetCells(2, 10, "a");
  grid.SetCells(5, 40, "b");
  grid.Rows(25).Add("c");
  grid.Cols(4).Put(30, "d");
  EXPECT_EQ(batch(), Seen{"rows 9-39, columns 0-9"});
  EXPECT_EQ(batch(), Seen{}) << "a batch is announced once";

  // The fixed row is the header's data.
  grid.SetCells(3, 0, "heading");
  EXPECT_EQ(batch(), Seen{"header 0-9"});
  grid.SetCells(3, 0, "Heading");
  grid.SetCells(1, 3, "x");
  EXPECT_EQ(batch(), Seen({"header 0-9", "rows 0-2, columns 0-9"}));

  vcl::TStrings& row = grid.Rows(7);
  row.BeginUpdate();
  row.Add("e");
  row.Add("f");
  EXPECT_EQ(batch(), Seen{}) << "a row list in an update announces nothing";
  row.EndUpdate();
  EXPECT_EQ(batch(), Seen{"rows 6-6, columns 0-9"});

  // Rows dropped before the batch is announced are left out of it.
  grid.SetCells(1, 50, "kept");
  grid.SetCells(1, 250, "dropped");
  grid.SetRowCount(200);
  EXPECT_EQ(batch(), Seen{"rows 49-198, columns 0-9"});
  grid.SetCells(1, 150, "dropped");
  grid.SetRowCount(100);
  EXPECT_EQ(batch(), Seen{});

  // In bulk: rows built anew, then a block written over every row but the heading.
  const std::vector<int> firstRows{0, 70, 200};
  BuildNumberedRows(grid, firstRows);
  EXPECT_EQ(batch(), Seen({"header 0-9", "rows 0-198, columns 0-9"}));
  vcl::bulk::WriteBlock(grid, 7, 1, 3, 199, 8, [](int first, int last, std::span<std::string_view> texts, char*) {
    for (int r = first; r < last; ++r)
      for (int c = 0; c < 3; ++c) texts[static_cast<std::size_t>(r - first) * 3 + c] = "block";
  });
  EXPECT_EQ(batch(), Seen{"rows 0-198, columns 0-9"});
  EXPECT_EQ(seen, std::vector<std::string>{});
}

}  // namespace
