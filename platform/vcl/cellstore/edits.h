#pragma once
// Single-cell edits: writing one row's record at a time, and where the new
// record goes in its chunk. The store's own writes of single cells
// (CellStore::Set and AddToFirstEmpty, in edits.cpp; ClearRow, SetRows and
// SetCols, in cellstore.cpp) work through the Edits it holds, which keeps
// what they share.
//
// A record rewritten to one of the same length is overwritten where it
// stands. One of another length that is its chunk's last grows or shrinks in
// place; any other moves to the chunk's end and leaves its old place as dead
// space, so that a rewrite costs its own record, not the records behind it.
// A chunk's dead space is squeezed out once rewriting moves on to another
// chunk, or sooner when it outgrows the live records. Filling a row in order,
// as the row lists do, appends to the end of its record while that is its
// chunk's last (Fill).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vcl/cellstore/changes.h"
#include "vcl/cellstore/chunk.h"
#include "vcl/cellstore/cursor.h"

namespace vcl {

class CellStore;

namespace cellstore_detail {

// What TryAddToFilledRow gives when its case does not hold.
inline constexpr int kNotFilling = -2;

class Edits {
 public:
  explicit Edits(Chunks& chunks) : chunks_(chunks) {}
  Edits(const Edits&) = delete;
  Edits& operator=(const Edits&) = delete;

  // The common case while a row is filled: the record the last Add extended
  // is still the chunk's last, with no empty cell before its end, and a short
  // text fits the room left. Only the count byte changes and the cell goes on
  // the end. Gives the column, or kNotFilling when the case does not hold.
  // Makes no calls, so that the row list's Add stays a leaf on this path.
  int TryAddToFilledRow(Cursor& cursor, ChangeMarks& changes, int cols, int row, std::string_view text) {
    if (row != fill_.row || !fill_.filled) return kNotFilling;
    cursor.Forget();
    Chunk& chunk = *fill_.chunk;
    const std::size_t count = fill_.count;
    if (chunk.size != fill_.end || count >= static_cast<std::size_t>(cols) || count + 1 >= 0x80 || text.size() > 16 ||
        chunk.capacity - chunk.size <= text.size())
      return kNotFilling;
    char* out = chunk.data + chunk.size;
    *out++ = static_cast<char>(text.size());
    out = PutText(out, text);
    chunk.size = static_cast<std::uint32_t>(out - chunk.data);
    chunk.data[chunk.Start(Local(row))] = static_cast<char>(count + 1);
    fill_.end = chunk.size;
    fill_.count = count + 1;
    changes.Mark(static_cast<int>(count));
    return static_cast<int>(count);
  }

  // The row's record goes, if it has one.
  void Drop(Chunk& chunk, int local) {
    if (chunk.Start(local) != kEmpty) Place(chunk, local, std::string_view("", 1));
  }
  // The row keeps its first `cols` cells.
  void Cut(Chunk& chunk, int local, int cols) {
    ReadCells(chunk, local);
    if (static_cast<int>(cells_.size()) <= cols) return;
    cells_.resize(static_cast<std::size_t>(cols));
    WriteCells(chunk, local);
  }

  // The row written last is not known after a change of shape or a bulk
  // change.
  void ForgetFill() { fill_ = Fill{}; }
  // Nor the chunks that grew and got dead space last, once the chunks are
  // replaced.
  void ForgetChunks() { growing_ = settling_ = SIZE_MAX; }

 private:
  friend class vcl::CellStore;

  // How a chunk grows when it runs out of room. One being filled grows fast
  // (it is the allocator's last block and grows in place, and is tightened
  // once the next chunk starts) and starts at the size the chunk filled
  // before it reached; one whose rows move to its end, as rows rewritten in
  // order all do, grows by half, as a filled one does after its start
  // (doubling would save a copy but leave larger holes behind); one whose
  // rows are rewritten in place grows by little, as its records move up to
  // make room.
  enum class Growth { kRewrite, kFill, kMove };

  // text, if given, is a text still to be copied in: should it lie in a
  // buffer that growing may move, it is copied aside first.
  void Reserve(Chunk& chunk, std::size_t needed, Growth growth = Growth::kRewrite, std::string_view* text = nullptr) {
    if (needed > chunk.capacity) Grow(chunk, needed, growth, text);
  }
  void Grow(Chunk& chunk, std::size_t needed, Growth growth, std::string_view* text);
  // Writes the numbered row's number into its record.
  void Unnumber(Cursor& cursor, Chunk& chunk, int local);
  // Reads the row's cells into cells_ (views into the chunk).
  void ReadCells(const Chunk& chunk, int local);
  // Stores cells_ as the row's record.
  void WriteCells(Chunk& chunk, int local);
  void Append(Chunk& chunk, int row, std::size_t count, int col, std::string_view text);
  bool InMovingBuffer(const Chunk& chunk, std::string_view text) const;
  void BeginMove(Chunk& chunk);
  void EndMove(Chunk& chunk, std::size_t oldLength);
  void Place(Chunk& chunk, int local, std::string_view record, std::size_t oldLength = SIZE_MAX);
  void Squeeze(Chunk& chunk) {
    if (chunk.Squeeze()) fill_ = Fill{};
  }
  std::size_t IndexOf(const Chunk& chunk) const { return static_cast<std::size_t>(&chunk - chunks_.data()); }

  Chunks& chunks_;                   // the store's
  std::size_t growing_ = SIZE_MAX;   // the chunk that grew last
  std::size_t settling_ = SIZE_MAX;  // the chunk that last got dead space
  std::size_t lastGrown_ = 0;        // the size the chunk that grew before it reached
  // Where the row written last ends while its record is the chunk's last, so
  // that filling a row does not rescan it.
  struct Fill {
    int row = -1;
    Chunk* chunk = nullptr;
    std::uint32_t end = 0;
    std::size_t count = 0;
    bool filled = false;  // no empty cell before the end
  } fill_;
  std::vector<std::string_view> cells_;
  std::string record_;
  std::string held_;     // a text copied aside while its buffer grows
  char numberText_[16];  // the number of the row ReadCells read, when it was left out
};

}  // namespace cellstore_detail
}  // namespace vcl
