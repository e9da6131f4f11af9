#include "model/firing.h"

#include <exception>
#include <span>
#include <vector>

#include "grid/loader.h"
#include "model/contract.h"
#include "model/modelserver.h"
#include "ole/varr8.h"
#include "vcl/forms.h"
#include "vcl/grids.h"
#include "vcl/rtl/format.h"

using ole::LONG;
using ole::OleVariant;
using ole::SafeArrayOfDouble;
using vcl::AnsiString;
using vcl::TStringGrid;

namespace {

constexpr int kOutputColumn = 7;
constexpr int kSignalColumn = 8;
constexpr int kEquityColumn = 9;

// Any run that ends through a failure returns the screen-wide cursor to normal.
class CursorOnFailure {
 public:
  ~CursorOnFailure() {
    if (std::uncaught_exceptions() > pending_) vcl::Screen->SetCursor(vcl::crDefault);
  }

 private:
  int pending_ = std::uncaught_exceptions();
};

// The first column whose heading is exactly `heading` (same length, same
// bytes), or -1.
int FindColumn(const TStringGrid& grid, const AnsiString& heading) {
  for (int c = 0; c < grid.ColCount(); ++c)
    if (grid.Cells(c, 0) == heading) return c;
  return -1;
}

}  // namespace

void FireModel(TStringGrid& grid) {
  CursorOnFailure restoreCursor;
  vcl::Screen->SetCursor(vcl::crHourGlass);

  LONG rowCount = grid.RowCount() - 1;
  const LONG inputCount = ModelServer.OleMember(model::member::numinputs).AsInteger();
  const double missingValue = ModelServer.OleMember(model::member::MissingValue).AsDouble();

  // The grid column that supplies each input. An input that matches no
  // heading stops the run: feeding it anything would give a meaningless result.
  if (inputCount < 0) throw vcl::ERangeError();
  std::vector<int> columnMap(static_cast<std::size_t>(inputCount), 0);
  for (LONG i = 1; i <= inputCount; ++i) {
    const AnsiString name = ModelServer.OlePropertyGet(model::member::innames, i).AsString();
    const int column = FindColumn(grid, name);
    if (column < 0) throw vcl::Exception("The model input \"" + name + "\" matches no column heading.");
    columnMap[static_cast<std::size_t>(i - 1)] = column;
  }

  // The arrays are fresh and ours until Predict: element (r, i) sits at
  // (r - 1) + rowCount * (i - 1), the row index varying fastest.
  SafeArrayOfDouble inputs({rowCount, inputCount});
  SafeArrayOfDouble outputs({rowCount, 3});
  const vcl::TFormatSettings& settings = vcl::UserFormatSettings();
  const std::span<double> in = inputs.Elements();
  for (LONG r = 1; r <= rowCount; ++r)
    for (LONG i = 1; i <= inputCount; ++i)
      in[static_cast<std::size_t>((r - 1) + rowCount * (i - 1))] =
          ole::TextToDouble(grid.CellText(columnMap[static_cast<std::size_t>(i - 1)], r), settings);

  const int openColumn = FindColumn(grid, "Open");
  if (openColumn >= 0) {
    SafeArrayOfDouble openPrices({rowCount});
    const std::span<double> open = openPrices.Elements();
    for (LONG r = 1; r <= rowCount; ++r)
      open[static_cast<std::size_t>(r - 1)] = ole::TextToDouble(grid.CellText(openColumn, r), settings);
    ModelServer.OleFunction(model::member::Predict, OleVariant::ByRef(&rowCount), inputs.ByRef(), outputs.ByRef(),
                            openPrices.ByRef());
  } else {
    ModelServer.OleFunction(model::member::Predict, OleVariant::ByRef(&rowCount), inputs.ByRef(), outputs.ByRef());
  }

  // As many rows as the count holds now. The server may have replaced the
  // output array: rows inside a plain [1..n, 1..3] array are read directly,
  // any other element through the checked access, so a row beyond the array
  // fails with the rows before it written.
  const std::span<double> out = outputs.Elements();
  const LONG directRows = (outputs.Dims() == 2 && outputs.Count(2) >= 3 && !out.empty()) ? outputs.Count(1) : 0;
  const auto output = [&](LONG r, LONG k) {
    return r <= directRows ? out[static_cast<std::size_t>((r - 1) + directRows * (k - 1))] : outputs.Element({r, k});
  };
  for (LONG r = 1; r <= rowCount; ++r) {
    const double value = output(r, 1);
    grid.SetCells(kOutputColumn, r, value == missingValue ? AnsiString("*") : vcl::FloatToStrGeneral(value, 8, settings));
    // Every row written gets this run's signal and equity, empty where the
    // run has none, so that no result of an earlier run stays beside it.
    const double signal = output(r, 2);
    grid.SetCells(kSignalColumn, r, signal == 1.0 ? "Long" : signal == -1.0 ? "Short" : "");
    grid.SetCells(kEquityColumn, r, openColumn >= 0 ? vcl::FloatToStrGeneral(output(r, 3), 8, settings) : AnsiString());
  }

  FitColumnWidths(grid);
  vcl::Screen->SetCursor(vcl::crDefault);
}
