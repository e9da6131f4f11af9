#include "datagrid/save/csv.h"

#include <algorithm>
#include <array>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "datagrid/layout.h"
#include "rtl/parallel.h"
#include "rtl/savefile.h"
#include "vcl/stringgrid/bulk.h"
#include "vcl/stringgrid/stringgrid.h"
#include "vcl/system.h"

namespace save {
namespace {

std::function<void()> beforeCommit;

// How often a save that waits for the disk tells its progress the end again.
constexpr std::chrono::milliseconds kTellEvery{50};

// Commits file on a thread of its own while this one tells progress the end
// every kTellEvery, so that the window showing it is painted while the disk
// takes the file; on this thread where no other can be started. The save
// cannot be stopped any more: a failure the telling raises ends the telling,
// not the save.
void CommitTelling(vcl::SaveFile& file, const SaveProgress& progress, int rows) {
  const auto commit = [&file] {
    if (beforeCommit) beforeCommit();
    file.Commit();
  };
  if (!progress) return commit();
  std::packaged_task<void()> task(commit);
  std::future<void> committed = task.get_future();
  std::thread committer;
  try {
    committer = std::thread(std::move(task));
  } catch (const std::system_error&) {
    return commit();
  }
  bool telling = true;
  while (committed.wait_for(kTellEvery) != std::future_status::ready) {
    if (!telling) continue;
    try {
      progress(rows, rows);
    } catch (...) {
      telling = false;
    }
  }
  committer.join();
  committed.get();
}

// How many rows a part makes into text at once: a whole number of the store's
// chunks, enough to make handing out parts cheap, few enough that the parts
// made ahead of the writer (two for each core) take a few tens of megabytes.
constexpr int kPartRows = vcl::bulk::kRowsPerChunk * 128;

// The bytes that put a field in quotes.
constexpr auto kQuoted = [] {
  std::array<bool, 256> quoted{};
  for (const unsigned char c : {',', '"', '\n', '\r'}) quoted[c] = true;
  return quoted;
}();

bool NeedsQuotes(std::string_view text) {
  bool any = false;
  for (const char c : text) any |= kQuoted[static_cast<unsigned char>(c)];
  return any;
}

bool IsResultNumber(std::string_view text, char separator) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  bool digits = false, point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == separator && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!digits || !point) return false;
  if (i == text.size()) return true;
  if (text[i] != 'E' && text[i] != 'e') return false;
  ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The output and the equity, the numbers among the results.
bool IsResultColumn(int col, int cols) {
  const int first = layout::FirstResultColumn(cols);
  return col == first || col == first + 2;
}

// A part's text: room that grows without being cleared first, kept from
// batch to batch.
class PartText {
 public:
  std::string_view View() const { return {data_.get(), size_}; }
  void Clear() { size_ = 0; }
  // Room for `bytes` more at the end, to be taken by Grow.
  char* Room(std::size_t bytes) {
    if (size_ + bytes > capacity_) {
      const std::size_t capacity = std::max(size_ + bytes, capacity_ + capacity_ / 2 + 4096);
      std::unique_ptr<char[]> data(new char[capacity]);
      if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
      data_ = std::move(data);
      capacity_ = capacity;
    }
    return data_.get() + size_;
  }
  void Grow(std::size_t bytes) { size_ += bytes; }
  void Append(std::string_view text) {
    std::memcpy(Room(text.size()), text.data(), text.size());
    Grow(text.size());
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Eight bytes at a time: the high bit of each byte of x that equals c.
std::uint64_t BytesEqual(std::uint64_t x, unsigned char c) {
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t y = x ^ (0x0101010101010101ULL * c);
  return ~(((y & kLow7) + kLow7) | y | kLow7);
}

// How many bytes BytesEqual found: its bits summed by one multiplication
// (a popcount instruction is not there on every processor).
std::size_t CountFound(std::uint64_t found) {
  return static_cast<std::size_t>(((found >> 7) * 0x0101010101010101ULL) >> 56);
}

// Whether text holds exactly `commas` commas and `breaks` line breaks and no
// quote or carriage return: what rows copied blind hold when none of their
// fields needed quotes, for each field it holds adds to those counts.
bool HoldsOnly(std::string_view text, std::size_t commas, std::size_t breaks) {
  std::size_t seenCommas = 0, seenBreaks = 0;
  std::uint64_t other = 0;
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      seenCommas += CountFound(BytesEqual(word, ','));
      seenBreaks += CountFound(BytesEqual(word, '\n'));
      other |= BytesEqual(word, '"') | BytesEqual(word, '\r');
    }
  }
  for (; i < text.size(); ++i) {
    seenCommas += text[i] == ',';
    seenBreaks += text[i] == '\n';
    other |= static_cast<std::uint64_t>(text[i] == '"' || text[i] == '\r');
  }
  return seenCommas == commas && seenBreaks == breaks && other == 0;
}

// The bytes AppendRowBlind gives row: as many as any way of saving it, and
// exactly as many when no field needs quotes.
std::size_t BlindRowBytes(std::span<const std::string_view> cells) {
  if (cells.size() < 2) return 1;
  std::size_t bytes = cells.size() - 1;  // a comma or the break after each field
  for (std::size_t c = 1; c < cells.size(); ++c) bytes += cells[c].size();
  return bytes;
}

// Appends row's fields, columns 1 on, and its line break, as they are, in
// room made for them at once; returns the commas put between them.
std::size_t AppendRowBlind(PartText& out, std::span<const std::string_view> cells) {
  if (cells.size() < 2) {
    out.Append("\n");
    return 0;
  }
  const std::size_t bytes = BlindRowBytes(cells);
  char* to = out.Room(bytes);
  for (std::size_t c = 1; c < cells.size(); ++c) {
    if (!cells[c].empty()) std::memcpy(to, cells[c].data(), cells[c].size());  // an empty cell may have no bytes
    to += cells[c].size();
    *to++ = ',';
  }
  to[-1] = '\n';
  out.Grow(bytes);
  return cells.size() - 2;
}

// Appends row's fields, columns 1 on, and its line break, each looked at: a
// row without a field to quote or a result to rewrite is copied in one go
// into room made for it at once; another goes through AppendField and
// AppendResultField.
void AppendRow(PartText& out, std::span<const std::string_view> cells, char decimalSeparator, std::string& scratch) {
  if (cells.size() < 2) {
    out.Append("\n");
    return;
  }
  std::size_t bytes = cells.size() - 1;  // a comma or the break after each field
  bool plain = decimalSeparator == '.';
  for (std::size_t c = 1; c < cells.size(); ++c) {
    bytes += cells[c].size();
    plain = plain && !NeedsQuotes(cells[c]);
  }
  if (!plain) {
    scratch.clear();
    for (std::size_t c = 1; c < cells.size(); ++c) {
      if (c > 1) scratch += ',';
      if (decimalSeparator != '.' && IsResultColumn(static_cast<int>(c), static_cast<int>(cells.size())))
        AppendResultField(scratch, cells[c], decimalSeparator);
      else
        AppendField(scratch, cells[c]);
    }
    scratch += '\n';
    out.Append(scratch);
    return;
  }
  char* to = out.Room(bytes);
  for (std::size_t c = 1; c < cells.size(); ++c) {
    if (!cells[c].empty()) std::memcpy(to, cells[c].data(), cells[c].size());  // an empty cell may have no bytes
    to += cells[c].size();
    *to++ = c + 1 < cells.size() ? ',' : '\n';
  }
  out.Grow(bytes);
}

// Sets room aside for the file before any of it is written, so that a disk
// too full for it refuses the save at once: first as much as the first part
// times the parts, which costs nothing more; where that cannot be had, the
// room the file takes without quotes, never more than it takes, counted from
// the grid.
void ReserveRoom(vcl::SaveFile& file, const vcl::TStringGrid& grid, int rows, std::size_t estimate) {
  try {
    file.Reserve(estimate);
    return;
  } catch (const vcl::EWriteError&) {
  }
  std::size_t bytes = 0;
  vcl::bulk::ReadRows(grid, 0, rows,
                      [&](int, std::span<const std::string_view> cells) { bytes += BlindRowBytes(cells); });
  file.Reserve(bytes);
}

// Makes rows [begin, end) into out. Most parts need no quotes: their rows are
// copied blind and the part then looked over as a whole, which is cheaper than
// looking at each field as it goes; a part that does need them is made again
// row by row.
void MakePart(PartText& out, const vcl::TStringGrid& grid, int begin, int end, char decimalSeparator) {
  out.Clear();
  bool plain = false;
  if (decimalSeparator == '.') {
    std::size_t commas = 0;
    vcl::bulk::ReadRows(grid, begin, end,
                        [&](int, std::span<const std::string_view> cells) { commas += AppendRowBlind(out, cells); });
    plain = HoldsOnly(out.View(), commas, static_cast<std::size_t>(end - begin));
    if (!plain) out.Clear();
  }
  if (plain) return;
  std::string scratch;
  vcl::bulk::ReadRows(grid, begin, end, [&](int, std::span<const std::string_view> cells) {
    AppendRow(out, cells, decimalSeparator, scratch);
  });
}

}  // namespace

void AppendField(std::string& out, std::string_view text) {
  if (!NeedsQuotes(text)) {
    out.append(text);
    return;
  }
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendResultField(std::string& out, std::string_view text, char decimalSeparator) {
  if (decimalSeparator == '.' || !IsResultNumber(text, decimalSeparator)) {
    AppendField(out, text);
    return;
  }
  const std::size_t at = out.size();
  out.append(text);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(), decimalSeparator, '.');
}

void SaveGrid(const vcl::TStringGrid& grid, const vcl::AnsiString& fileName, const SaveProgress& progress,
              char decimalSeparator) {
  vcl::SaveFile file(fileName);
  const int rows = grid.RowCount();
  const std::size_t partCount = static_cast<std::size_t>((rows + kPartRows - 1) / kPartRows);
  const std::size_t threads = vcl::HardwareThreads();
  // The parts are made on all cores, taken in order, and each written into
  // its place in the file as soon as the parts before it are made and so its
  // place is known, by the thread whose part was the last of those to be
  // made; a part waits for room while the parts made ahead of those written
  // fill every slot.
  const std::size_t textCount = 2 * threads;
  std::vector<PartText> texts(textCount);
  std::mutex mutex;
  std::condition_variable changed;
  // Guarded by mutex, as are the three below.
  std::vector<char> made(partCount, 0), done(partCount, 0);
  std::vector<std::size_t> offsets(partCount + 1, 0);  // where each part placed starts
  std::size_t placed = 0;                              // the parts made, from the first on without a gap
  std::size_t written = 0;                             // the parts written, from the first on without a gap
  bool stop = false;                                   // a part or a write failed

  if (progress) progress(0, rows);
  const std::thread::id caller = std::this_thread::get_id();
  int told = 0;  // the rows progress was last told of
  vcl::ParallelFor(
      partCount,
      [&](std::size_t p) {
        try {
          {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return written + textCount > p || stop; });
            if (stop) return;
          }
          PartText& out = texts[p % textCount];
          const int begin = static_cast<int>(p) * kPartRows;
          MakePart(out, grid, begin, std::min(rows, begin + kPartRows), decimalSeparator);
          // Before any part is placed, and so before any is written.
          if (p == 0) ReserveRoom(file, grid, rows, out.View().size() * partCount);
          // The parts this one's making places, from the first not yet placed
          // on without a gap, are written by this thread; a part placed by
          // another is written by that one, so that no thread waits here.
          std::size_t first, last;
          {
            const std::lock_guard lock(mutex);
            if (stop) return;
            made[p] = 1;
            first = placed;
            for (; placed < partCount && made[placed] != 0; ++placed)
              offsets[placed + 1] = offsets[placed] + texts[placed % textCount].View().size();
            last = placed;
          }
          // Their offsets and slots are this thread's alone until they are done.
          for (std::size_t q = first; q < last; ++q) file.WriteAt(offsets[q], texts[q % textCount].View());
          std::size_t writtenNow;
          {
            const std::lock_guard lock(mutex);
            for (std::size_t q = first; q < last; ++q) done[q] = 1;
            while (written < partCount && done[written] != 0) ++written;
            writtenNow = written;
          }
          if (last > first) changed.notify_all();
          const int rowsWritten = std::min(rows, static_cast<int>(writtenNow) * kPartRows);
          if (progress && std::this_thread::get_id() == caller && rowsWritten > told && rowsWritten < rows) {
            told = rowsWritten;
            progress(rowsWritten, rows);
          }
        } catch (...) {
          // The parts waiting for a slot, which this one may hold, give up.
          {
            const std::lock_guard lock(mutex);
            stop = true;
          }
          changed.notify_all();
          throw;
        }
      },
      threads);
  if (progress) progress(rows, rows);
  CommitTelling(file, progress, rows);
}

void SetBeforeCommit(std::function<void()> hook) { beforeCommit = std::move(hook); }

}  // namespace save
