#pragma once
// The string grid's cell store: a table of single-byte texts in little memory.
// Rows are grouped in chunks of 64; a chunk is one buffer with one record per
// non-empty row: the number of cells up to the last non-empty one, then each
// cell as its length and its bytes. A row rewritten to a record of another
// length moves to the chunk's end and leaves its old place as dead space, so
// that a rewrite costs its own record, not the records behind it. A chunk's
// dead space is squeezed out once rewriting moves on to another chunk, or
// sooner when it outgrows the live records. Record starts take 16 bits in a
// chunk of up to 64 KiB. Build and WriteBlock write whole chunks side by side in
// slabs (mapped blocks that go back to the system with their last chunk), and
// Build can leave a row's number out of its record (RowBuilder::NumberCell).
//
// The store knows nothing of drawing: the grid checks indexes before it asks
// (rows and columns given here are inside the store) and repaints what the
// store's writes changed. Running out of memory raises EOutOfMemory.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rtl/sysutils.h"

namespace vcl {

namespace cellstore_detail {

std::size_t GetLongVarint(const char*& in, std::size_t value);

// Almost every count and length is below 0x80 and takes one byte: that case
// is kept short enough to inline into every walk over the records.
inline std::size_t GetVarint(const char*& in) {
  const auto first = static_cast<unsigned char>(*in++);
  if (first < 0x80) return first;
  return GetLongVarint(in, first & 0x7F);
}

// Copies a cell's text and gives the end of the copy. Cells are mostly a few
// bytes long: those are copied with fixed-size moves that overlap rather than
// through a call.
inline char* PutText(char* out, std::string_view text) {
  const std::size_t n = text.size();
  const char* in = text.data();
  if (n >= 8 && n <= 16) {
    std::memcpy(out, in, 8);
    std::memcpy(out + n - 8, in + n - 8, 8);
  } else if (n >= 4 && n < 8) {
    std::memcpy(out, in, 4);
    std::memcpy(out + n - 4, in + n - 4, 4);
  } else if (n > 0 && n < 4) {
    out[0] = in[0];
    out[n / 2] = in[n / 2];
    out[n - 1] = in[n - 1];
  } else if (n > 16) {
    std::memcpy(out, in, n);
  }
  return out + n;
}

// A row's number as its text, in buffer.
inline std::string_view RowNumberText(int row, char (&buffer)[16]) {
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, row);
  return {buffer, static_cast<std::size_t>(written.ptr - buffer)};
}

}  // namespace cellstore_detail

class CellStore {
 public:
  static constexpr int kChunkRows = 64;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  CellStore() = default;
  CellStore(const CellStore&) = delete;
  CellStore& operator=(const CellStore&) = delete;

  int Rows() const { return rows_; }
  int Cols() const { return cols_; }
  // Rows cut off lose their cells; rows and columns added are empty.
  void SetRows(int rows);
  // Makes room for `rows` rows, so that SetRows up to that count cannot fail
  // for want of memory; raises EOutOfMemory when there is none.
  void ReserveRows(int rows);
  void SetCols(int cols);

  // The text of a cell, valid until the store next changes.
  std::string_view Cell(int col, int row) const {
    const char* in = FindCell(col, row);
    if (in == nullptr) return {};
    const std::size_t length = cellstore_detail::GetVarint(in);
    return {in, length};
  }

  void Set(int col, int row, std::string_view text);

  static constexpr int kNotFilling = -2;

  // The common case while a row is filled: the record the last Add extended is
  // still the chunk's last, with no empty cell before its end, and a short text
  // fits the room left. Only the count byte changes and the cell goes on the
  // end. Gives the column, or kNotFilling when the case does not hold. Makes
  // no calls, so that the row list's Add stays a leaf on this path.
  int TryAddToFilledRow(int row, std::string_view text) {
    if (row != fill_.row || !fill_.filled) return kNotFilling;
    ++version_;
    Chunk& chunk = *fill_.chunk;
    const std::size_t count = fill_.count;
    if (chunk.size != fill_.end || count >= static_cast<std::size_t>(cols_) || count + 1 >= 0x80 || text.size() > 16 ||
        chunk.capacity - chunk.size <= text.size())
      return kNotFilling;
    char* out = chunk.data + chunk.size;
    *out++ = static_cast<char>(text.size());
    out = cellstore_detail::PutText(out, text);
    chunk.size = static_cast<std::uint32_t>(out - chunk.data);
    chunk.data[chunk.Start(Local(row))] = static_cast<char>(count + 1);
    fill_.end = chunk.size;
    fill_.count = count + 1;
    Changed(static_cast<int>(count));
    return static_cast<int>(count);
  }

  // Adds text to the first empty cell of the row; the column or -1 when full.
  int AddToFirstEmpty(int row, std::string_view text) {
    const int col = TryAddToFilledRow(row, text);
    return col != kNotFilling ? col : AddToFirstEmptyElsewhere(row, text);
  }

  void ClearRow(int row);

  // Which columns may hold other texts than when ClearChanges (or, for one
  // column, ClearChange) was last called: every write marks its column, every
  // change of shape all of them.
  bool ColumnChanged(int col) const { return changed_[static_cast<std::size_t>(col)] != 0; }
  void ClearChanges();
  void ClearChange(int col) { changed_[static_cast<std::size_t>(col)] = 0; }

  // Filling in bulk. Build replaces every row: part p of the work fills rows
  // [firstRows[p], firstRows[p + 1]) through the RowBuilder it is handed,
  // row after row, each row's cells from column 0 on (firstRows starts at 0
  // and ends at Rows()). The parts run in parallel, on as many threads as can
  // be had. When a part fails, every row is left empty and the failure is
  // raised (running out of memory as EOutOfMemory). A build on several threads
  // that runs out of memory is done again on the calling one alone, so fill
  // must give the same rows when called again for a part.
  // rowBytes, if given, is what a row of each part is expected to take (about
  // its text's length plus two bytes a cell): each part's chunks then lie
  // side by side in a slab of that much room a row, and what the parts leave
  // of their slabs goes back at the end.
  class RowBuilder;
  // whenBuilt, if given, runs once every part is built and must leave the
  // store with firstRows.back() rows (SetRows): the rows are then built apart
  // and take the old ones' place after it. Should a part or whenBuilt fail,
  // the store is left as it was (but for what whenBuilt did); once whenBuilt
  // has run, nothing is built again.
  void Build(std::span<const int> firstRows, const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
             std::span<const std::size_t> rowBytes = {}, const std::function<void()>& whenBuilt = {});

  // A block's text for a cell that keeps what it holds: WriteBlock copies
  // that cell's old text into the row's new record, as it copies the cells
  // beside the block, instead of writing one. It is told apart by where it
  // points (Kept), not by its bytes: it is empty, so code that does not know
  // it takes it for an empty text, and no text made anywhere else is ever
  // taken for it.
  static constexpr char kKeepMark[1] = {};
  static constexpr std::string_view kKeep{kKeepMark, 0};
  static constexpr bool Kept(std::string_view text) { return text.data() == kKeepMark; }

  // Writes a block whose texts are made as it is written, on several threads
  // at once: make(first, last, texts, room) gives the texts of the block's
  // rows [first, last), at most kChunkRows of them, as texts[(r - first) *
  // cols + c] for cell (firstCol + c, r); texts comes empty. A text kKeep
  // leaves its cell as it is, at the cost of copying it, as the cells beside
  // the block are copied. Their bytes may lie in room, roomPerRow bytes a
  // row, which is make's until it returns. make must not write the store; it
  // may read the rows it makes with CellApart. Rows take their new cells a
  // chunk at a time: when make fails or memory runs out (EOutOfMemory), every
  // row holds either its old cells or its new ones, and the failure is
  // raised.
  using MakeTexts = std::function<void(int first, int last, std::span<std::string_view> texts, char* room)>;
  void WriteBlock(int firstCol, int firstRow, int cols, int rows, std::size_t roomPerRow, const MakeTexts& make);

  // The text of a cell as Cell gives it, but found from the row's start,
  // keeping no position: several threads may read at once while nothing
  // writes the row's chunk (WriteBlock's make, for the rows it is making). A
  // row's number left out of its record is written into `number`; the text
  // is valid as long as Cell's would be, and `number`.
  std::string_view CellApart(int col, int row, char (&number)[16]) const;

  // The bytes mapped for the records Build and WriteBlock wrote, in all
  // stores; each mapping goes once no chunk lies in it.
  static std::size_t SlabBytes();

  // visit(col, row, text) for every non-empty cell, row by row; optionally
  // only for the rows of chunks [firstChunk, lastChunk). A row's number that
  // Build left unwritten (RowBuilder::NumberCell) is visited as a text that
  // lasts only as long as the visit.
  std::size_t ChunkCount() const { return chunks_.size(); }
  template <class Visit>
  void ForEachCell(Visit&& visit, std::size_t firstChunk = 0, std::size_t lastChunk = SIZE_MAX) const;

 private:
  friend class RowBuilder;
  // A block of memory of its own mapping that the chunks built by one part of
  // Build share, their records side by side; it goes back to the system once
  // no chunk lies in it. Its header is its first bytes.
  struct Slab;
  static void ReleaseSlab(Slab* slab) noexcept;
  // Gives back the pages of a slab past what its chunks took, then lets go of
  // the caller's hold on it.
  static void ReleaseUnused(Slab* slab) noexcept;
  struct Chunk {
    Chunk() { std::fill(std::begin(narrow), std::end(narrow), kNarrowEmpty); }
    Chunk(Chunk&& other) noexcept
        : size(other.size),
          capacity(other.capacity),
          dead(other.dead),
          data(other.data),
          slab(other.slab),
          numbered(other.numbered),
          numbers(other.numbers),
          wide(other.wide) {
      std::copy(std::begin(other.narrow), std::end(other.narrow), std::begin(narrow));
      other.wide = nullptr;
      other.data = nullptr;
      other.slab = nullptr;
      other.numbered = 0;
      other.numbers = nullptr;
    }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    Chunk& operator=(Chunk&&) = delete;
    ~Chunk() {
      FreeData(*this);
      std::free(numbers);
      std::free(wide);
    }
    // Where the row's record starts, or kEmpty.
    std::uint32_t Start(int local) const {
      if (wide != nullptr) return wide[local];
      return narrow[local] == kNarrowEmpty ? kEmpty : narrow[local];
    }
    // The chunk's capacity must not pass kNarrowLimit unless it is wide.
    void SetStart(int local, std::uint32_t start) {
      if (wide != nullptr) {
        wide[local] = start;
      } else {
        narrow[local] = start == kEmpty ? kNarrowEmpty : static_cast<std::uint16_t>(start);
      }
    }
    // Where the rows' records start, in a chunk of up to kNarrowLimit bytes.
    std::uint16_t narrow[kChunkRows];
    std::uint32_t size = 0;
    std::uint32_t capacity = 0;
    std::uint32_t dead = 0;  // bytes of records that moved away or went
    char* data = nullptr;
    Slab* slab = nullptr;  // where data lies, or none: a buffer of its own
    // The rows whose cell 0 is their row number, which their records leave
    // out: such a record is its count (cell 0 counted) and cells 1 on. Any
    // write to the row first writes the number into the record.
    std::uint64_t numbered = 0;
    // Those numbers as Cell gives them, each as a length and its digits in a
    // slot of kNumberSlot bytes; made when first asked for, kept as long as
    // the chunk.
    mutable char* numbers = nullptr;
    // Where the rows' records start once the chunk may hold more than
    // kNarrowLimit bytes; narrow is then unused.
    std::uint32_t* wide = nullptr;
  };
  static constexpr std::uint16_t kNarrowEmpty = UINT16_MAX;
  static constexpr std::size_t kNarrowLimit = UINT16_MAX;
  // Gives the chunk room for starts past kNarrowLimit; false when there is
  // no memory for it.
  static bool Widen(Chunk& chunk) noexcept;
  // Makes the chunk wide if it is to hold capacity bytes and cannot as it is.
  static void Fit(Chunk& chunk, std::size_t capacity) {
    if (capacity > kNarrowLimit && chunk.wide == nullptr && !Widen(chunk)) throw EOutOfMemory();
  }
  static constexpr std::size_t kNumberSlot = 12;
  static bool Numbered(const Chunk& chunk, int local) { return (chunk.numbered >> local & 1) != 0; }
  // Where the numbered row's cell 0 is, as FindCell gives it.
  const char* NumberCell(const Chunk& chunk, int row) const;
  // Writes the numbered row's number into its record.
  void Unnumber(Chunk& chunk, int local);
  // The chunk's buffer goes; data is left null.
  static void FreeData(Chunk& chunk) noexcept {
    if (chunk.slab != nullptr) {
      ReleaseSlab(chunk.slab);
      chunk.slab = nullptr;
    } else {
      std::free(chunk.data);
    }
    chunk.data = nullptr;
  }
  // Gives the chunk a buffer of its own of `capacity` bytes holding its first
  // bytes (as many as fit), out of a slab; false, changing nothing, when
  // there is no memory for it.
  static bool Resize(Chunk& chunk, std::size_t capacity) noexcept;

  // Where cell col of the row starts (its length), or nullptr when the cell is
  // empty beyond the row's last one. Reading or writing on along a row, as
  // rows are read and written cell after cell, goes on from the cell found
  // last instead of walking the row's record from its start again. The grid
  // reads its cells on one thread only; the threads that measure use
  // ForEachCell, which keeps no such position.
  const char* FindCell(int col, int row) const {
    using cellstore_detail::GetVarint;
    const char* in = nullptr;
    int k = 0;
    if (cursor_.row == row && cursor_.version == version_ && cursor_.col <= col) {
      if (static_cast<std::size_t>(col) >= cursor_.count) return nullptr;
      in = cursor_.cell;
      k = cursor_.col;
    } else {
      const Chunk* chunk = ChunkOf(row);
      const std::uint32_t start = chunk->Start(Local(row));
      if (start == kEmpty) return nullptr;
      in = chunk->data + start;
      const std::size_t count = GetVarint(in);
      if (static_cast<std::size_t>(col) >= count) return nullptr;
      if (Numbered(*chunk, Local(row))) {
        if (col == 0) return NumberCell(*chunk, row);
        k = 1;
      }
      cursor_.row = row;
      cursor_.version = version_;
      cursor_.count = count;
    }
    for (; k < col; ++k) in += GetVarint(in);
    cursor_.col = col;
    cursor_.cell = in;
    return in;
  }

  int AddToFirstEmptyElsewhere(int row, std::string_view text);

  // Rows are never negative here: the grid checks them first.
  Chunk* ChunkOf(int row) { return &chunks_[static_cast<unsigned>(row) / kChunkRows]; }
  const Chunk* ChunkOf(int row) const { return &chunks_[static_cast<unsigned>(row) / kChunkRows]; }
  static int Local(int row) { return static_cast<int>(static_cast<unsigned>(row) % kChunkRows); }

  // How a chunk grows when it runs out of room. One being filled grows fast (it
  // is the allocator's last block and grows in place, and is tightened once
  // the next chunk starts) and starts at the size the chunk filled before it
  // reached; one whose rows move to its end, as rows rewritten in order all
  // do, grows by half, as a filled one does after its start (doubling would
  // save a copy but leave larger holes behind); one whose rows are rewritten
  // in place grows by little, as its records move up to make room.
  enum class Growth { kRewrite, kFill, kMove };

  // text, if given, is a text still to be copied in: should it lie in a buffer
  // that growing may move, it is copied aside first.
  void Reserve(Chunk& chunk, std::size_t needed, Growth growth = Growth::kRewrite, std::string_view* text = nullptr) {
    if (needed > chunk.capacity) Grow(chunk, needed, growth, text);
  }
  void Grow(Chunk& chunk, std::size_t needed, Growth growth, std::string_view* text);
  static void Tighten(Chunk& chunk);
  static std::size_t RecordLength(const Chunk& chunk, int local);
  void Decode(const Chunk& chunk, int local);
  void Rewrite(Chunk& chunk, int local);
  void Append(Chunk& chunk, int row, std::size_t count, int col, std::string_view text);
  bool Inside(const Chunk& chunk, std::string_view text) const;
  void BeginMove(Chunk& chunk);
  void EndMove(Chunk& chunk, std::size_t oldLength);
  void Place(Chunk& chunk, int local, std::string_view record, std::size_t oldLength = SIZE_MAX);
  void Compact(Chunk& chunk);
  void Drop(Chunk& chunk, int local);
  void AfterBulk();
  static void Replace(Chunk& chunk, Chunk& by);
  // A slab for `bytes` bytes of records, held once by the caller; none when
  // there is no memory for it.
  static Slab* NewSlab(std::size_t bytes) noexcept;
  // A slab of at least `least` bytes that an old chunk left, or else a new one
  // of `bytes`.
  static Slab* KeptOrNewSlab(std::size_t least, std::size_t bytes) noexcept;
  // Gives the empty chunk a buffer of `size` bytes: the next bytes of slab,
  // or without a slab a buffer of its own.
  static void TakeBuffer(Chunk& chunk, Slab* slab, std::size_t size);
  // What a block write makes of a chunk: the rows [from, to) of old (chunk
  // rows; the chunk's first row is the store's row base) take the block's
  // cells, `cols` texts a row from texts, but where a text is kKeep; the
  // others stay. BlockChunkSize gives the new records' size; FillBlockChunk
  // writes them into chunk's buffer of exactly that size.
  static std::size_t BlockChunkSize(const Chunk& old, int base, int from, int to, int firstCol, int cols,
                                    const std::string_view* texts);
  static void FillBlockChunk(const Chunk& old, int from, int to, int firstCol, int cols, const std::string_view* texts,
                             Chunk& chunk, std::size_t size);
  // Writes into chunk at byte `at` the record of the old chunk's row `local`
  // with cells [firstCol, firstCol + cols) taken from texts (the old ones
  // where a text is kKeep), and gives where it ends; nothing for a row left
  // with no cells.
  static std::size_t WriteBlockRecord(const Chunk& old, int local, int firstCol, int cols,
                                      const std::string_view* texts, Chunk& chunk, std::size_t at);
  struct SlabPlan {
    char* base = nullptr;
    std::size_t size = 0;
  };
  static std::vector<SlabPlan> PlanSlabs(std::span<const int> firstRows, std::span<const std::size_t> rowBytes);
  void BuildOn(std::span<const int> firstRows, const std::function<void(std::size_t part, RowBuilder& rows)>& fill,
               std::span<const std::size_t> rowBytes, std::size_t threads, const std::function<void()>& whenBuilt);

  // The chunk headers lie side by side, apart from the record buffers, so that
  // buffers filled one after another lie side by side too: the one being filled
  // grows in place, and the gaps that moved buffers leave merge and get reused.
  std::vector<Chunk> chunks_;
  std::size_t growing_ = SIZE_MAX;   // the chunk that grew last
  std::size_t settling_ = SIZE_MAX;  // the chunk that last got dead space
  std::size_t lastGrown_ = 0;        // the size the chunk that grew before it reached
  int rows_ = 0;
  int cols_ = 0;
  void Changed(int col) { changed_[static_cast<std::size_t>(col)] = 1; }
  void ChangedAll() { changed_.assign(static_cast<std::size_t>(std::max(cols_, 0)), 1); }

  // Changes with every write that can move a cell; a position found under an
  // older value is not used.
  std::uint64_t version_ = 1;
  struct Cursor {
    std::uint64_t version = 0;
    int row = -1;
    int col = 0;
    std::size_t count = 0;       // the row's number of cells
    const char* cell = nullptr;  // where cell col starts
  };
  mutable Cursor cursor_;

  std::vector<std::string_view> cells_;
  std::string record_;
  std::string held_;  // a text copied aside while its buffer grows
  char numberText_[16];  // the number of the row Decode read, when it was left out
  mutable char numberFallback_[kNumberSlot];  // a number's cell when there is no memory for its chunk's
  std::vector<char> changed_;
  // Where the row written last ends while its record is the chunk's last, so
  // that filling a row does not rescan it.
  struct Fill {
    int row = -1;
    Chunk* chunk = nullptr;
    std::uint32_t end = 0;
    std::size_t count = 0;
    bool filled = false;  // no empty cell before the end
  } fill_;
};

// Writes rows one after another into the chunks a part of Build owns; the
// chunks it shares with the parts beside it are built apart and joined after.
class CellStore::RowBuilder {
 public:
  // The row's next cell; an empty text leaves the cell empty. At most Cols()
  // cells a row.
  void Cell(std::string_view text) {
    if (capacity_ - size_ < 10 + text.size()) Grow(10 + text.size());
    char* out = data_ + size_;
    if (text.size() < 0x80) {
      *out++ = static_cast<char>(text.size());
    } else {
      out = PutLongLength(out, text.size());
    }
    out = cellstore_detail::PutText(out, text);
    size_ = static_cast<std::size_t>(out - data_);
    ++count_;
    if (!text.empty()) {
      filled_ = count_;
      filledEnd_ = size_;
    }
  }
  // The row's first cell (column 0) is its row number: the record leaves it
  // out, and reading gives it as the row's number in decimal digits.
  void NumberCell() {
    if (count_ != 0) throw std::logic_error("A row's number is its first cell");
    numbered_ = true;
    ++count_;
    filled_ = count_;
    filledEnd_ = size_;
  }
  // The row is done: the next cell starts the next row.
  void EndRow();

 private:
  friend class CellStore;
  RowBuilder(std::vector<Chunk>& chunks, int rows, int firstRow, int endRow, Slab* slab);
  ~RowBuilder();
  RowBuilder(const RowBuilder&) = delete;
  RowBuilder& operator=(const RowBuilder&) = delete;

  static char* PutLongLength(char* out, std::size_t length);
  void Grow(std::size_t more);
  void StartChunk();
  void FinishChunk();

  std::vector<Chunk>& chunks_;  // the chunks being built
  const int rows_;              // how many rows they hold
  int row_;           // the row being written
  const int endRow_;  // the first row after the part's rows
  Chunk* chunk_ = nullptr;  // where the chunk's rows go
  Slab* slab_;              // where the part's own chunks go, while they fit
  std::vector<std::pair<std::size_t, Chunk>> shared_;  // (index, rows) of chunks shared with other parts
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t recordStart_ = 0;
  std::size_t count_ = 0;      // cells in the row so far
  std::size_t filled_ = 0;     // cells up to the last non-empty one
  std::size_t filledEnd_ = 0;  // where that one ends
  bool numbered_ = false;      // cell 0 is the row's number
  std::size_t lastSize_ = 4096;  // the size the chunk before reached
};

template <class Visit>
void CellStore::ForEachCell(Visit&& visit, std::size_t firstChunk, std::size_t lastChunk) const {
  using cellstore_detail::GetVarint;
  lastChunk = std::min(lastChunk, chunks_.size());
  // The numbers of rows left out of their records, as digits: counted on
  // from the row before when it had one, as rows mostly follow each other.
  char number[16];
  std::size_t digits = 0;
  int numberRow = -2;
  for (std::size_t index = firstChunk; index < lastChunk; ++index) {
    const Chunk* chunk = &chunks_[index];
    if (chunk->data == nullptr) continue;
    const int firstRow = static_cast<int>(index) * kChunkRows;
    for (int local = 0; local < kChunkRows; ++local) {
      const std::uint32_t start = chunk->Start(local);
      if (start == kEmpty) continue;
      const char* in = chunk->data + start;
      const std::size_t count = GetVarint(in);
      std::size_t k = 0;
      if (Numbered(*chunk, local)) {
        const int row = firstRow + local;
        if (row == numberRow + 1 && row > 0) {
          std::size_t at = digits;
          while (at > 0 && number[at - 1] == '9') number[--at] = '0';
          if (at > 0) {
            ++number[at - 1];
          } else {
            std::memmove(number + 1, number, digits++);
            number[0] = '1';
          }
        } else {
          digits = cellstore_detail::RowNumberText(row, number).size();
        }
        numberRow = row;
        visit(0, row, std::string_view(number, digits));
        k = 1;
      }
      for (; k < count; ++k) {
        const std::size_t length = GetVarint(in);
        if (length != 0) visit(static_cast<int>(k), firstRow + local, std::string_view(in, length));
        in += length;
      }
    }
  }
}

}  // namespace vcl
