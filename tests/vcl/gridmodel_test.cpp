// The grid's item model under Qt's own model checker: whatever the grid is
// asked to do (grow, shrink, change its columns or fixed rows, take cells one
// by one, in rows built in parts or in blocks), the model announces it as
// views expect, so that no view, proxy or accessibility client is misled.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <QAbstractItemModelTester>
#include <QTableView>

#include <gtest/gtest.h>

#include "gui_support.h"
#include "vcl/forms.h"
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
  grid.BuildRows(
      firstRows,
      [&](std::size_t part, vcl::CellStore::RowBuilder& rows) {
        for (int r = firstRows[part]; r < firstRows[part + 1]; ++r) {
          rows.Cell(std::to_string(r));
          rows.EndRow();
        }
      },
      {}, [&] { grid.SetRowCount(300); });
  EXPECT_EQ(grid.Cells(0, 299), "299");

  grid.WriteBlock(7, 1, 3, 299, 8, [](int first, int last, std::span<std::string_view> texts, char*) {
    for (int r = first; r < last; ++r)
      for (int c = 0; c < 3; ++c) texts[static_cast<std::size_t>(r - first) * 3 + c] = r % 2 == 0 ? "even" : "";
  });
  EXPECT_EQ(grid.Cells(7, 2), "even");
  EXPECT_EQ(seen, std::vector<std::string>{});
}

}  // namespace
