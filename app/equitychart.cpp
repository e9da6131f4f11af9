#include "app/equitychart.h"

#include <QChart>
#include <QChartView>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QEvent>
#include <QLabel>
#include <QLineSeries>
#include <QList>
#include <QPointF>
#include <QResizeEvent>
#include <QShowEvent>
#include <QTimeZone>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "vcl/stringgrid/bulk.h"

namespace {

constexpr qint64 kMillisecondsPerDay = 86'400'000;

QString Number(double value) { return std::isnan(value) ? QStringLiteral("none") : QString::number(value, 'g', 8); }

}  // namespace

EquityChart::EquityChart(QWidget* parent) : QWidget(parent, Qt::Window) {
  setWindowTitle(QStringLiteral("Equity"));
  resize(800, 480);
  chart_ = new QChart;
  chart_->legend()->hide();
  series_ = new QLineSeries;
  chart_->addSeries(series_);
  // Kept apart from the chart while not shown, so owned here.
  rowAxis_ = new QValueAxis(this);
  rowAxis_->setLabelFormat(QStringLiteral("%d"));
  rowAxis_->setTitleText(QStringLiteral("Row"));
  dateAxis_ = new QDateTimeAxis(this);
  dateAxis_->setFormat(QStringLiteral("yyyy-MM-dd"));
  dateAxis_->setTitleText(QStringLiteral("Date"));
  equityAxis_ = new QValueAxis;
  equityAxis_->setTitleText(QStringLiteral("Equity"));
  chart_->addAxis(equityAxis_, Qt::AlignLeft);
  series_->attachAxis(equityAxis_);
  view_ = new QChartView(chart_, this);
  summary_ = new QLabel(this);
  summary_->setObjectName(QStringLiteral("equitySummary"));
  summary_->setWordWrap(true);  // the window may be narrower than the line
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(view_, 1);
  layout->addWidget(summary_);
  // The plot's size is known only once the chart is laid out.
  connect(chart_, &QChart::plotAreaChanged, this, [this] { Redraw(false); });
}

void EquityChart::Refresh(const vcl::TStringGrid& grid, double fireSeconds) {
  ShowCurve(model::ReadEquityCurve(grid), fireSeconds);
}

void EquityChart::ShowCurve(model::EquityCurve curve, double fireSeconds) {
  fired_.reset();
  firedGrid_ = nullptr;
  curve_ = std::move(curve);
  ShowSummary(curve_.finalEquity, curve_.largestDrawdown, curve_.longs, curve_.shorts, curve_.missing, fireSeconds);
  Redraw(true);
}

void EquityChart::ShowFired(std::shared_ptr<const model::FiredEquity> fired, const vcl::TStringGrid& grid,
                            double fireSeconds) {
  curve_ = model::EquityCurve{};  // its rows' equities go
  fired_ = std::move(fired);
  firedGrid_ = &grid;
  ShowSummary(fired_->finalEquity, fired_->largestDrawdown, fired_->longs, fired_->shorts, fired_->missing,
              fireSeconds);
  Redraw(true);
}

void EquityChart::ShowSummary(double finalEquity, double largestDrawdown, std::int64_t longs, std::int64_t shorts,
                              std::int64_t missing, double fireSeconds) {
  summary_->setText(QStringLiteral("Final equity: %1    Largest drawdown: %2    Long: %3    Short: %4    "
                                   "Missing outputs: %5    Fire: %6")
                        .arg(Number(finalEquity), Number(largestDrawdown))
                        .arg(longs)
                        .arg(shorts)
                        .arg(missing)
                        .arg(fireSeconds < 0 ? QStringLiteral("not timed")
                                             : QString::number(fireSeconds, 'f', 3) + QStringLiteral(" s")));
}

QString EquityChart::SummaryText() const { return summary_->text(); }

int EquityChart::PlotColumns() const {
  const double width = chart_->plotArea().width() > 0 ? chart_->plotArea().width() : view_->width();
  return std::max(1, static_cast<int>(std::ceil(width * devicePixelRatioF())));
}

void EquityChart::Redraw(bool force) {
  const int columns = PlotColumns();
  if (!force && columns == drawnColumns_) return;
  // The grid no longer holds what the fire wrote: the points stay.
  if (fired_ && vcl::bulk::StoreOf(*firedGrid_).Revision() != fired_->revision) return;
  drawnColumns_ = columns;
  std::vector<model::EquityBand> bands;
  std::vector<std::int32_t> firstDays;  // of each band's first row, with dates
  bool dates;
  if (fired_) {
    bands = model::ReduceFiredToColumns(*fired_, *firedGrid_, columns, &firstDays);
    dates = fired_->dates;
  } else {
    bands = model::ReduceToColumns(curve_.equity, columns);
    dates = !curve_.days.empty();
    if (dates)
      for (const model::EquityBand& band : bands)
        firstDays.push_back(curve_.days[static_cast<std::size_t>(band.first)]);
  }
  QList<QPointF> points;
  points.reserve(static_cast<qsizetype>(2 * bands.size()));
  double low = INFINITY, high = -INFINITY;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const model::EquityBand& band = bands[i];
    if (std::isnan(band.low)) continue;
    const double at =
        dates ? static_cast<double>(firstDays[i] * kMillisecondsPerDay) : static_cast<double>(band.first + 1);
    points.append(QPointF(at, band.low));
    if (band.high != band.low) points.append(QPointF(at, band.high));
    low = std::min(low, band.low);
    high = std::max(high, band.high);
  }
  series_->replace(points);

  // The axes: against the date or the row, as the curve has it.
  QAbstractAxis* const across = dates ? static_cast<QAbstractAxis*>(dateAxis_) : rowAxis_;
  if (!series_->attachedAxes().contains(across)) {
    for (QAbstractAxis* axis : {static_cast<QAbstractAxis*>(dateAxis_), static_cast<QAbstractAxis*>(rowAxis_)}) {
      if (series_->attachedAxes().contains(axis)) series_->detachAxis(axis);
      if (chart_->axes().contains(axis)) {
        chart_->removeAxis(axis);
        axis->setParent(this);  // removing it gave it back
      }
    }
    chart_->addAxis(across, Qt::AlignBottom);
    series_->attachAxis(across);
  }
  if (points.isEmpty()) return;
  const double first = points.front().x();
  const double last = std::max(points.back().x(), first + 1);
  if (dates) {
    const auto time = [](double ms) {
      return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(ms), QTimeZone::utc());
    };
    dateAxis_->setRange(time(first), time(last));
  } else {
    rowAxis_->setRange(first, last);
  }
  // Taken apart halved, the equities' span is a number even between the ends
  // of the range, and the axis ends stay inside it: an axis refuses a range
  // that is not, and keeps the one it had.
  constexpr double kMost = std::numeric_limits<double>::max();
  const double margin = high > low ? (high / 2 - low / 2) * 0.04 : std::max(std::abs(high) * 0.01, 1.0);
  equityAxis_->setRange(std::max(low - margin, -kMost), std::min(high + margin, kMost));
}

void EquityChart::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  Redraw(false);
}

void EquityChart::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A move to a screen of another scale changes the device pixels across
  // the plot, not its size.
  if (!followsScreen_ && windowHandle() != nullptr) {
    connect(windowHandle(), &QWindow::screenChanged, this, [this] { Redraw(false); });
    followsScreen_ = true;
  }
  Redraw(false);
}
