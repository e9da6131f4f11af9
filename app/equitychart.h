#pragma once
// The equity chart: a window of its own that draws the grid's equity column
// against the row, or against the date when column 1 holds ISO dates, with a
// summary line under it. The grid is read once per refresh; a resize or a
// move to a screen of another scale only brings the curve down anew to the
// plot's pixel columns (model/equity.h), two points a column. After a fire,
// the chart takes what the fire left (model::FiredEquity) instead, and reads
// of the grid only the few cells that bringing it down needs.

#include <QWidget>

#include <cstdint>
#include <memory>

#include "model/equity.h"

class QLabel;
class QChart;
class QChartView;
class QLineSeries;
class QValueAxis;
class QDateTimeAxis;

namespace vcl {
class TStringGrid;
}

class EquityChart : public QWidget {
 public:
  explicit EquityChart(QWidget* parent = nullptr);

  // Reads the grid's equity anew and redraws; fireSeconds is how long the
  // fire that filled it took, negative when none was timed.
  void Refresh(const vcl::TStringGrid& grid, double fireSeconds);
  // Shows a curve already read.
  void ShowCurve(model::EquityCurve curve, double fireSeconds);
  // Shows the curve a fire left in grid, which must still hold what the fire
  // wrote. Should the grid change afterwards, the points drawn stay as they
  // are until the next refresh.
  void ShowFired(std::shared_ptr<const model::FiredEquity> fired, const vcl::TStringGrid& grid, double fireSeconds);

  // Brings the curve down to the plot's pixel columns again and sets the
  // points, as a resize does (for measuring the drawing).
  void Replot() { Redraw(true); }

  QLineSeries* Series() const { return series_; }
  QString SummaryText() const;
  // The device pixels across the plot, which the curve was last brought down to.
  int DrawnColumns() const { return drawnColumns_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  int PlotColumns() const;
  void ShowSummary(double finalEquity, double largestDrawdown, std::int64_t longs, std::int64_t shorts,
                   std::int64_t missing, double fireSeconds);
  // Brings the curve down to the plot's pixel columns when their number
  // changed (or always, with force) and sets the points and the axes.
  void Redraw(bool force);

  QChart* chart_ = nullptr;
  QChartView* view_ = nullptr;
  QLineSeries* series_ = nullptr;
  QLabel* summary_ = nullptr;
  QValueAxis* rowAxis_ = nullptr;
  QDateTimeAxis* dateAxis_ = nullptr;
  QValueAxis* equityAxis_ = nullptr;
  model::EquityCurve curve_{};
  // Instead of curve_, after a fire: what it left, and its grid.
  std::shared_ptr<const model::FiredEquity> fired_;
  const vcl::TStringGrid* firedGrid_ = nullptr;
  int drawnColumns_ = -1;
  bool followsScreen_ = false;
};
