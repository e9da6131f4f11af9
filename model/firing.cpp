#include "model/firing.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datagrid/columnwidths.h"
#include "datagrid/layout.h"
#include "model/cellnumbers.h"
#include "model/contract.h"
#include "model/equity.h"
#include "model/modelserver.h"
#include "model/slices.h"
#include "rtl/locale.h"
#include "rtl/touched_memory.h"
#include "vcl/forms.h"
#include "vcl/modalwait.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

using ole::LONG;
using ole::OleVariant;
using ole::SafeArrayOfDouble;
using vcl::AnsiString;
using vcl::TStringGrid;

namespace {

using layout::kEquityColumn;
using layout::kOutputColumn;
using layout::kSignalColumn;

// The column that holds the dates, when every row has one.
constexpr int kDateColumn = layout::kRowNumberColumn + 1;

// Rows per slice, at least: below this a slice costs more than it saves.
constexpr int kRowsPerSlice = 4096;

// A cell read never gives NaN (no text names it), so an element still NaN
// after the reading is a cell that failed, or an empty one.
constexpr double kUnread = std::numeric_limits<double>::quiet_NaN();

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

// A cell's text as a message shows it: control bytes as '?', and a long
// text cut (between characters) with "..." after it.
AnsiString Quoted(std::string_view text) {
  constexpr std::size_t kShown = 40;
  std::size_t length = text.size();
  if (length > kShown) {
    length = kShown;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
  }
  AnsiString shown = "\"";
  for (const char c : text.substr(0, length)) shown += static_cast<unsigned char>(c) < 0x20 || c == '\x7F' ? '?' : c;
  shown += length < text.size() ? "...\"" : "\"";
  return shown;
}

// Raises the failure that reading the cell as a number gives, with details
// that name the cell: the message stays the conversion's own, which callers
// compare.
[[noreturn]] void RaiseCellFailure(const TStringGrid& grid, int col, int row) {
  const std::string_view text = grid.CellText(col, row);
  const AnsiString where = "Row " + std::to_string(row) + ", column " + Quoted(grid.CellText(col, 0)) + ": ";
  try {
    model::TextToDouble(text);
  } catch (const ole::EVariantOverflowError& failure) {
    throw ole::EVariantOverflowError(failure.Message(), where + Quoted(text) + " is beyond the range of a number.");
  } catch (const ole::EVariantTypeCastError& failure) {
    const AnsiString what = text.empty() ? AnsiString("the cell is empty.") : Quoted(text) + " is not a number.";
    throw ole::EVariantTypeCastError(failure.Message(), where + what);
  }
  throw ole::EVariantTypeCastError("Could not convert variant of type (String) into type (Double)");
}

// The input cells and the "Open" cells of every data row read as numbers,
// slices of rows on several threads. Each element is written by the thread of
// its row; a cell that is empty or not a number leaves its element unread.
// Then the first such cell in the order of reading one by one, row after row
// and input after input, then the "Open" cells, raises its failure; the grid
// is only read. pause runs on this thread between the slices it reads, the
// others reading on meanwhile.
//
// With found (for the chart), whether every row's column 1 reads as an ISO
// date, and the rows whose signal cell reads "Long" or "Short" before the run
// (which keeps it where it gives no signal) go there too.
struct BeforeTheRun {
  std::atomic<bool> allDates{true};
  // Bit r % 64 of word r / 64 for row r: the slices begin and end on the
  // grid's chunks of 64 rows, so no two of them write one word.
  std::vector<std::uint64_t> longs, shorts;
  static_assert(vcl::bulk::kRowsPerChunk % 64 == 0);
  std::size_t signalColumn;  // the grid's
  BeforeTheRun(LONG rows, int firstResultColumn)
      : longs(static_cast<std::size_t>(rows / 64 + 1)),
        shorts(longs.size()),
        signalColumn(static_cast<std::size_t>(firstResultColumn + kSignalColumn - kOutputColumn)) {}
  static bool Has(const std::vector<std::uint64_t>& bits, int row) {
    return (bits[static_cast<std::size_t>(row / 64)] >> (row % 64) & 1) != 0;
  }
};

void ReadNumbers(const TStringGrid& grid, const std::vector<int>& columnMap, int openColumn, LONG rowCount,
                 std::span<double> in, std::span<double> open, const std::function<void()>& pause,
                 BeforeTheRun* before) {
  const vcl::TFormatSettings& settings = vcl::UserFormatSettings();
  const auto inputs = static_cast<LONG>(columnMap.size());
  // The columns read, each once, with the inputs that each supplies; a row's
  // cell goes to element row - 1 of each of its targets (an input's column of
  // `in`, or `open`).
  struct Source {
    int col;
    std::vector<LONG> inputs;
    bool open;
    std::vector<double*> targets;
  };
  std::vector<Source> sources;
  const auto sourceOf = [&](int col) -> Source& {
    for (Source& source : sources)
      if (source.col == col) return source;
    return sources.emplace_back(Source{col, {}, false, {}});
  };
  for (LONG i = 0; i < inputs; ++i) sourceOf(columnMap[static_cast<std::size_t>(i)]).inputs.push_back(i);
  if (openColumn >= 0) sourceOf(openColumn).open = true;
  const auto at = [rowCount](LONG row, LONG input) {
    return static_cast<std::size_t>(row - 1) + static_cast<std::size_t>(rowCount) * static_cast<std::size_t>(input);
  };
  for (Source& source : sources) {
    for (const LONG i : source.inputs) source.targets.push_back(in.data() + at(1, i));
    if (source.open) source.targets.push_back(open.data());
  }

  struct FirstUnread {
    LONG inputRow = 0, input = 0;  // 0: none
    LONG openRow = 0;
  };
  std::vector<std::pair<int, FirstUnread>> found;  // (first row of the slice, its first unread cells)
  std::mutex foundMutex;

  model::InSlices(
      1, static_cast<int>(rowCount) + 1, kRowsPerSlice,
      [&](int first, int last) {
        // The first unread input in row order, then input order; the first
        // unread "Open" cell; noted as they are met, the rows coming in order.
        FirstUnread slice;
        const auto unread = [&slice](LONG row, std::span<const LONG> sourceInputs, bool sourceOpen) {
          for (const LONG i : sourceInputs) {
            if (slice.inputRow == 0 || row < slice.inputRow || (row == slice.inputRow && i < slice.input)) {
              slice.inputRow = row;
              slice.input = i;
            }
          }
          if (sourceOpen && slice.openRow == 0) slice.openRow = row;
        };
        // Every row read writes each of its elements, a number or kUnread; rows
        // past the grid's end (none, unless it shrank) are filled after.
        int read = first;
        bool dates = before != nullptr && before->allDates.load(std::memory_order_relaxed);
        vcl::bulk::ReadRows(grid, first, last, [&](int row, std::span<const std::string_view> cells) {
          if (before != nullptr) {
            if (dates) dates = model::IsIsoDate(cells[kDateColumn]);
            const std::string_view signal = cells[before->signalColumn];
            const std::uint64_t bit = std::uint64_t{1} << (row % 64);
            if (signal == "Long") before->longs[static_cast<std::size_t>(row / 64)] |= bit;
            if (signal == "Short") before->shorts[static_cast<std::size_t>(row / 64)] |= bit;
          }
          const auto index = static_cast<std::size_t>(row - 1);
          for (const Source& source : sources) {
            double value;
            if (model::TextToR8(cells[static_cast<std::size_t>(source.col)], settings, &value) != ole::S_OK) {
              value = kUnread;
              unread(row, source.inputs, source.open);
            }
            if (source.targets.size() == 1) {
              source.targets[0][index] = value;  // the common source, of one input or "Open"
            } else {
              for (double* const target : source.targets) target[index] = value;
            }
          }
          read = row + 1;
        });
        if (read < last) {
          for (LONG i = 0; i < inputs; ++i) std::fill(in.begin() + at(read, i), in.begin() + at(last, i), kUnread);
          if (!open.empty()) std::fill(open.begin() + (read - 1), open.begin() + (last - 1), kUnread);
          const LONG none[] = {0};
          unread(read, std::span<const LONG>(none, inputs > 0 ? 1 : 0), !open.empty());
          dates = false;
        }
        if (before != nullptr && !dates) before->allDates.store(false, std::memory_order_relaxed);
        if (slice.inputRow != 0 || slice.openRow != 0) {
          std::lock_guard lock(foundMutex);
          found.emplace_back(first, slice);
        }
      },
      pause);

  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [first, slice] : found)
    if (slice.inputRow != 0) RaiseCellFailure(grid, columnMap[static_cast<std::size_t>(slice.input)], slice.inputRow);
  for (const auto& [first, slice] : found)
    if (slice.openRow != 0) RaiseCellFailure(grid, openColumn, slice.openRow);
}

// One row's outputs as the server left them: the model output, the signal
// and, when the run found an "Open" column, the equity.
struct RowOutputs {
  double output;
  double signal;
  double equity;  // read only when the run has an "Open" column
};

// Room for a row's result texts: its two numbers, the output and the equity.
constexpr std::size_t kRowRoom = 2 * model::kResultTextCapacity;

// The texts of a row's result columns as firing writes them, in their order
// (datagrid/layout.h): the output, "*" for the missing-value marker; "Long" for a
// signal of exactly 1, "Short" for exactly -1; the equity, in runs that found
// an "Open" column. A cell the run leaves as it was is bulk::kKeep: any
// other signal, and the equity without an "Open" column, keep whatever the
// cell held (a field of the data file or an earlier run's result). The
// numbers' bytes go into room (kRowRoom bytes), which moves past them.
std::array<std::string_view, layout::kResultColumns> ResultTexts(const RowOutputs& row, double missingValue,
                                                                 bool equity, const vcl::TFormatSettings& settings,
                                                                 char*& room) {
  const auto number = [&](double value) {
    const std::size_t length = model::FormatResult(value, room, settings);
    const std::string_view text(room, length);
    room += length;
    return text;
  };
  const std::string_view output = row.output == missingValue ? std::string_view("*") : number(row.output);
  // Picked from a table by an index worked out without a branch: the
  // signals of most runs follow no pattern a branch could guess.
  static constexpr std::array<std::string_view, 3> kSignals = {"Long", "Short", vcl::bulk::kKeep};
  const std::string_view signal =
      kSignals[2 - 2 * static_cast<std::size_t>(row.signal == 1.0) - static_cast<std::size_t>(row.signal == -1.0)];
  const std::string_view equityText = equity ? number(row.equity) : vcl::bulk::kKeep;
  static_assert(kSignalColumn == kOutputColumn + 1 && kEquityColumn == kOutputColumn + 2 &&
                layout::kResultColumns == 3);
  return {output, signal, equityText};
}

// Writes the results of rows [1, rows] into the result columns from an output
// array of at least that many rows, formatted as the grid takes them, a few
// rows at a time on several threads. The cells the rule keeps, the block
// copies as they are, as it copies the data columns beside it. pause runs on
// this thread between batches of rows, the grid fit to be painted. With
// fired (in a run with an "Open" column), the counts and the blocks' equity
// the chart takes go there as the rows are written, a signal cell kept
// counting as what it held before (before).
void WriteResults(TStringGrid& grid, std::span<const double> out, LONG outRows, LONG rows, double missingValue,
                  bool equity, const std::function<void()>& pause, model::FiredEquity* fired,
                  const BeforeTheRun* before) {
  const vcl::TFormatSettings& settings = vcl::UserFormatSettings();
  constexpr int cols = layout::kResultColumns;
  constexpr int kBlock = model::FiredEquity::kBlockRows;
  static_assert(kBlock == vcl::bulk::kRowsPerChunk, "a block is what one make is given at most");
  const int firstCol = layout::FirstResultColumn(grid.ColCount());
  std::atomic<std::int64_t> longs{0}, shorts{0}, missing{0};
  if (fired != nullptr) {
    const auto blocks = static_cast<std::size_t>((rows + 1 + kBlock - 1) / kBlock);
    fired->low.assign(blocks, std::numeric_limits<double>::quiet_NaN());
    fired->high.assign(blocks, std::numeric_limits<double>::quiet_NaN());
  }
  vcl::bulk::WriteBlock(
      grid, firstCol, 1, cols, static_cast<int>(rows), kRowRoom,
      [&](int first, int last, std::span<std::string_view> texts, char* room) {
        model::WrittenLowHigh written;
        std::int64_t rowLongs = 0, rowShorts = 0, rowMissing = 0;
        for (int r = first; r < last; ++r) {
          const auto element = [&](std::size_t result) {
            return out[static_cast<std::size_t>(r - 1) + static_cast<std::size_t>(outRows) * result];
          };
          const RowOutputs outputs{element(0), element(1), equity ? element(2) : 0.0};
          const auto row = ResultTexts(outputs, missingValue, equity, settings, room);
          std::copy_n(row.begin(), cols, texts.begin() + static_cast<std::ptrdiff_t>(r - first) * cols);
          if (fired == nullptr) continue;
          written.Add(outputs.equity, row[2], settings);
          rowMissing += outputs.output == missingValue;
          if (vcl::bulk::Kept(row[1])) {
            rowLongs += BeforeTheRun::Has(before->longs, r);
            rowShorts += BeforeTheRun::Has(before->shorts, r);
          } else {
            rowLongs += outputs.signal == 1.0;
            rowShorts += outputs.signal == -1.0;
          }
        }
        if (fired == nullptr) return;
        const auto block = static_cast<std::size_t>(first / kBlock);
        written.Get(settings, &fired->low[block], &fired->high[block]);
        longs += rowLongs;
        shorts += rowShorts;
        missing += rowMissing;
      },
      pause);
  if (fired != nullptr) {
    fired->longs = longs;
    fired->shorts = shorts;
    fired->missing = missing;
  }
}

}  // namespace

void FireModel(TStringGrid& grid, model::FiredEquity* fired) {
  CursorOnFailure restoreCursor;
  vcl::Screen->SetCursor(vcl::crHourGlass);
  // A long fire keeps the window painted and offers Cancel; a quick one
  // shows nothing. Calls to a local server wait inside it and share its Cancel.
  vcl::TModalWait wait("Firing the model", FireWaitDelay);
  const auto stopIfCancelled = [&wait] {
    if (!wait.Step()) throw vcl::Exception("The fire was cancelled; the grid is as it was.");
  };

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
  // (r - 1) + rowCount * (i - 1), the row index varying fastest. Their
  // memory, once written, is handed on to the grid's new records rather
  // than given back, until the results are written.
  std::optional<rtl::KeepingTouchedMemory> handOn;
  handOn.emplace();
  std::optional<SafeArrayOfDouble> inputs;
  inputs.emplace(std::initializer_list<LONG>{rowCount, inputCount});
  SafeArrayOfDouble outputs({rowCount, 3});
  const int openColumn = FindColumn(grid, "Open");
  std::optional<SafeArrayOfDouble> openPrices;
  if (openColumn >= 0) openPrices.emplace(std::initializer_list<LONG>{rowCount});
  // Only a run that writes the equity of every row leaves a curve: one in a
  // grid that holds its results where the chart reads them.
  std::optional<model::FiredEquity> curve;
  static_assert(kDateColumn < kOutputColumn);
  if (fired != nullptr && openColumn >= 0 && layout::FirstResultColumnOf(grid) >= 0) curve.emplace();
  std::optional<BeforeTheRun> before;
  if (curve) before.emplace(rowCount, layout::FirstResultColumnOf(grid));
  {
    const vcl::TModalWait reading("Reading the inputs from the grid");
    // Many threads fill the arrays next, the outputs in Predict: their pages
    // are faulted in apart first.
    model::FaultInPages(
        {inputs->Elements(), openPrices ? openPrices->Elements() : std::span<double>(), outputs.Elements()});
    ReadNumbers(grid, columnMap, openColumn, rowCount, inputs->Elements(),
                openPrices ? openPrices->Elements() : std::span<double>(), stopIfCancelled,
                before ? &*before : nullptr);
  }
  stopIfCancelled();

  if (openPrices) {
    ModelServer.OleFunction(model::member::Predict, OleVariant::ByRef(&rowCount), inputs->ByRef(), outputs.ByRef(),
                            openPrices->ByRef());
  } else {
    ModelServer.OleFunction(model::member::Predict, OleVariant::ByRef(&rowCount), inputs->ByRef(), outputs.ByRef());
  }
  // Only the outputs are read from here on: the inputs hand their memory
  // on before the results' texts and the grid's new chunks take theirs.
  inputs.reset();
  openPrices.reset();
  // The grid is written from here on: stopping half way would leave it part
  // old, part new.
  stopIfCancelled();
  wait.SetCancellable(false);

  // As many rows as the count holds now. The server may have replaced the
  // output array: rows inside a plain [1..n, 1..3] array that the grid holds
  // are written in bulk, any other row one by one through the checked
  // access, so a row beyond the array or the grid fails with the rows before
  // it written.
  const std::span<double> out = outputs.Elements();
  const LONG directRows = (outputs.Dims() == 2 && outputs.Count(2) >= 3 && !out.empty()) ? outputs.Count(1) : 0;
  const LONG bulkRows = std::clamp<LONG>(std::min(rowCount, directRows), 0, grid.RowCount() - 1);
  if (bulkRows != grid.RowCount() - 1 || rowCount != bulkRows) curve.reset();
  const bool dates = before && before->allDates;
  const vcl::TModalWait writing("Writing the results into the grid");
  WriteResults(
      grid, out, directRows, bulkRows, missingValue, openColumn >= 0, [&wait] { wait.Step(); },
      curve ? &*curve : nullptr, before ? &*before : nullptr);
  handOn.reset();  // what the records did not take goes back
  before.reset();
  const vcl::TFormatSettings& settings = vcl::UserFormatSettings();
  const auto output = [&](LONG r, LONG k) {
    return r <= directRows ? out[static_cast<std::size_t>((r - 1) + directRows * (k - 1))] : outputs.Element({r, k});
  };
  for (LONG r = bulkRows + 1; r <= rowCount; ++r) {
    char room[kRowRoom];
    char* end = room;
    const auto texts = ResultTexts({output(r, 1), output(r, 2), openColumn >= 0 ? output(r, 3) : 0.0}, missingValue,
                                   openColumn >= 0, settings, end);
    for (int c = 0; c < layout::kResultColumns; ++c)
      if (!vcl::bulk::Kept(texts[static_cast<std::size_t>(c)]))
        grid.SetCells(layout::FirstResultColumn(grid.ColCount()) + c, r, texts[static_cast<std::size_t>(c)]);
  }

  if (curve) {
    const std::span<const double> equity =
        out.subspan(2 * static_cast<std::size_t>(directRows), static_cast<std::size_t>(bulkRows));
    curve->rows = bulkRows;
    curve->dates = dates && bulkRows > 0;
    curve->finalEquity = model::LastAsWritten(equity, settings);
    curve->largestDrawdown = model::LargestDrawdownAsWritten(equity, settings);
  }

  wait.Step();
  FitColumnWidths(grid);
  if (curve) {
    curve->revision = vcl::bulk::StoreOf(grid).Revision();
    *fired = std::move(*curve);
  }
  vcl::Screen->SetCursor(vcl::crDefault);
}
