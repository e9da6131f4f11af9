#pragma once
// String lists: TStrings is the abstract list that the grid's rows and columns
// and the loader's list of lines share; TStringList is the plain list, which
// also reads a text file into lines (rtl/files.h reads it). Nothing here links a widget library.

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "rtl/sysutils.h"

namespace rtl {

// An index outside a list: "List index out of bounds (<index>)".
class EStringListError : public Exception {
  using Exception::Exception;
};

class TStrings {
 public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;
  virtual ~TStrings() = default;

  virtual int Count() const = 0;
  virtual AnsiString Strings(int index) const = 0;
  virtual void Put(int index, const AnsiString& s) = 0;
  // Adds s and gives the index it went to; a list may refuse and give -1.
  virtual int Add(const AnsiString& s) = 0;
  // The same for text that is not a string of its own (a piece of a longer
  // one): lists that store their texts themselves take it without a copy.
  int Add(std::string_view s) { return AddView(s); }
  int Add(const char* s) { return Add(AnsiString(s)); }
  virtual void Clear() = 0;

  // Changes between the outermost BeginUpdate and its EndUpdate are shown
  // together once the update ends. The calls nest.
  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return updateCount_; }

  // Calls visit(index, text) for every item in order. Lists whose items live in
  // one store override it to hand out their texts without copying; the view is
  // valid only during the call.
  virtual void ForEach(const std::function<void(int, std::string_view)>& visit) const;

 protected:
  // Add for a view; by default through Add, so that a list that overrides
  // Add sees every item. A list overriding this must do what its Add does.
  virtual int AddView(std::string_view s) { return Add(AnsiString(s)); }
  // Called when the outermost update begins (true) and ends (false).
  virtual void SetUpdateState(bool updating);
  [[noreturn]] static void IndexError(int index);

 private:
  int updateCount_ = 0;
};

// A list of single-byte texts kept in one buffer, so that a file of a million
// lines costs one allocation for its text and one for its index.
class TStringList : public TStrings {
 public:
  TStringList() = default;

  int Count() const override { return static_cast<int>(items_.size()); }
  AnsiString Strings(int index) const override;
  void Put(int index, const AnsiString& s) override;
  int Add(const AnsiString& s) override;
  using TStrings::Add;
  void Clear() override;
  void ForEach(const std::function<void(int, std::string_view)>& visit) const override;

  // The text of an item without a copy; valid until the list next changes.
  std::string_view View(int index) const;

  // Replaces the items with the lines of text: lines end at CR LF, LF or CR; a
  // NUL ends the text; a break at the very end starts no further line.
  void SetText(std::string_view text);

  // Replaces the items with the lines of the file, read in one piece. The file
  // is opened read-only; it is refused while another process holds it open for
  // writing (where the system can tell) or holds an exclusive lock on it.
  // Raises EFOpenError "Cannot open file <fileName>" when it cannot be opened,
  // with the reason (the system's, where it gives one) as its details;
  // EStreamError when reading fails, EOutOfMemory when memory runs out.
  void LoadFromFile(const AnsiString& fileName);

 private:
  struct Item {
    std::size_t offset;
    std::size_t length;
  };
  void CheckIndex(int index) const;
  // Cuts text_ (already holding the text) into items.
  void SplitLines();
  // Adds garbage to the count of unused bytes and repacks when they dominate.
  void Forget(std::size_t garbage);

  AnsiString text_;
  std::vector<Item> items_;
  std::size_t garbage_ = 0;
};

}  // namespace rtl
