/*
 * Keeps a list of texts as offset and length pairs into one shared buffer, and cuts whole texts or
 * files into lines. Adding and replacing both append to the buffer, so a replaced text leaves
 * unused bytes that are counted and later packed away. Loading fills the buffer first and then
 * builds the index over it. The abstract base supplies nested update counting and a copying walk
 * over the items.
 */
#include "rtl/classes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "rtl/files.h"

namespace rtl {

void TStrings::BeginUpdate() {
  if (updateCount_++ == 0) SetUpdateState(true);
}

void TStrings::EndUpdate() {
  // An EndUpdate without a BeginUpdate is ignored, so the count never goes negative.
  if (updateCount_ == 0) return;
  if (--updateCount_ == 0) SetUpdateState(false);
}

void TStrings::SetUpdateState(bool) {}

void TStrings::ForEach(const std::function<void(int, std::string_view)>& visit) const {
  const int count = Count();
  for (int i = 0; i < count; ++i) {
    const AnsiString s = Strings(i);
    visit(i, s);
  }
}

void TStrings::IndexError(int index) {
  throw EStringListError("List index out of bounds (" + std::to_string(index) + ")");
}

void TStringList::CheckIndex(int index) const {
  if (index < 0 || index >= Count()) IndexError(index);
}

AnsiString TStringList::Strings(int index) const { return AnsiString(View(index)); }

std::string_view TStringList::View(int index) const {
  CheckIndex(index);
  const Item& item = items_[static_cast<std::size_t>(index)];
  return std::string_view(text_).substr(item.offset, item.length);
}

void TStringList::Put(int index, const AnsiString& s) {
  CheckIndex(index);
  Item& item = items_[static_cast<std::size_t>(index)];
  const std::size_t old = item.length;
  // The new text goes to the end of the buffer even when it is shorter; the item's old bytes
  // become garbage.
  item = Item{text_.size(), s.size()};
  text_ += s;
  Forget(old);
}

int TStringList::Add(const AnsiString& s) {
  // Indexes are int, so the item count must stay within INT_MAX.
  if (items_.size() >= static_cast<std::size_t>(INT_MAX)) throw EStringListError("List is full");
  items_.push_back(Item{text_.size(), s.size()});
  text_ += s;
  return Count() - 1;
}

void TStringList::Clear() {
  items_.clear();
  items_.shrink_to_fit();
  text_.clear();
  text_.shrink_to_fit();
  garbage_ = 0;
}

void TStringList::ForEach(const std::function<void(int, std::string_view)>& visit) const {
  const std::string_view text(text_);
  for (std::size_t i = 0; i < items_.size(); ++i)
    visit(static_cast<int>(i), text.substr(items_[i].offset, items_[i].length));
}

// Replaced texts stay in the buffer until they outweigh the live ones.
void TStringList::Forget(std::size_t garbage) {
  garbage_ += garbage;
  // Repacking waits for at least 4096 unused bytes that make up half the buffer: with 10000 bytes
  // in it, 4096 unused are kept and 5000 are packed.
  if (garbage_ < 4096 || garbage_ < text_.size() / 2) return;
  AnsiString packed;
  packed.reserve(text_.size() - garbage_);
  for (Item& item : items_) {
    const std::size_t offset = packed.size();
    packed.append(text_, item.offset, item.length);
    item.offset = offset;
  }
  text_ = std::move(packed);
  garbage_ = 0;
}

void TStringList::SetText(std::string_view text) {
  // Copied before Clear, since the argument may be a view into this list's own buffer.
  AnsiString copy(text);
  Clear();
  text_ = std::move(copy);
  SplitLines();
}

void TStringList::SplitLines() {
  items_.clear();
  garbage_ = 0;
  // Nothing after the first NUL is text.
  if (const void* nul = std::memchr(text_.data(), 0, text_.size()))
    text_.resize(static_cast<std::size_t>(static_cast<const char*>(nul) - text_.data()));

  const char* const begin = text_.data();
  const char* const end = begin + text_.size();
  // Room for lines of 32 bytes or more; the untouched rest costs no memory.
  items_.reserve(text_.size() / 32 + 16);
  AdviseLargePages(items_.data(), items_.capacity() * sizeof(Item));
  const char* line = begin;
  while (line < end) {
    // The line ends at the first CR or LF; CR LF counts as one break.
    const char* lf = static_cast<const char*>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
    const char* stop = lf ? lf : end;
    const char* cr = static_cast<const char*>(std::memchr(line, '\r', static_cast<std::size_t>(stop - line)));
    const char* brk = cr ? cr : stop;
    if (items_.size() >= static_cast<std::size_t>(INT_MAX)) throw EStringListError("Too many lines for a string list");
    items_.push_back(Item{static_cast<std::size_t>(line - begin), static_cast<std::size_t>(brk - line)});
    // The last line has no break, so this leaves before brk is read at the end of the text.
    if (brk == end) break;
    line = brk + 1;
    // For "a\r\nb" brk is 1 and line becomes 2; the LF there is skipped, so the next item starts
    // at 3.
    if (*brk == '\r' && line < end && *line == '\n') ++line;
  }
}

void TStringList::LoadFromFile(const AnsiString& fileName) {
  // Read before the list is touched, so a file that cannot be read leaves the old items in place.
  AnsiString text = ReadFileIntoString(fileName);
  try {
    Clear();
    text_ = std::move(text);
    SplitLines();
  } catch (const std::bad_alloc&) {
    // A failure while splitting leaves an empty list, not part of the file.
    Clear();
    throw EOutOfMemory();
  } catch (...) {
    Clear();
    throw;
  }
}

}  // namespace rtl
