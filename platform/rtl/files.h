#pragma once
// Reading a text file, three ways under one set of rules: the file is opened
// read-only, refused while another process holds it open for writing (where
// the system can tell) or holds an exclusive lock on it, and read up to the
// block holding its first NUL. Into a string on the calling thread; on all
// cores into memory of its own; or in pieces where they are wanted.

#include <cstddef>
#include <functional>
#include <string_view>

#include "rtl/memory.h"
#include "rtl/sysutils.h"

namespace rtl {

// What tells a file's contents apart over time without reading them: its size
// and the times of its last change of data and of state, as found when it was
// opened. A write, a truncation or a change of its state between two looks
// changes one of them (where the system's clock moves between the two).
struct FileStamp {
  std::size_t size = 0;
  long long modified = 0;  // nanoseconds
  long long changed = 0;   // nanoseconds
  bool operator==(const FileStamp&) const = default;
};

// Reads the file in one piece under the rules of TStringList::LoadFromFile,
// with its failures; a read ends early once it has met a NUL, after which
// nothing is text.
AnsiString ReadFileIntoString(const AnsiString& fileName);

// A file's text as ReadFileOnAllCores reads it, in memory of its own that goes back
// to the system when it is released; a NUL follows the text.
class FileText {
 public:
  std::string_view View() const { return {buffer_ ? buffer_.Data() : "", size_}; }
  void Release() noexcept {
    buffer_.Release();
    size_ = 0;
  }
  // The file's size when it was opened.
  std::size_t OpenedSize() const { return opened_; }
  // Whether the file changed while it was read: its stamp after the reading
  // was not the one it had when it was opened, or a read came short of the
  // size it had then (a NUL before it aside).
  bool Changed() const { return changed_; }

 private:
  friend FileText ReadFileOnAllCores(const AnsiString& fileName, const std::function<void()>& afterRead);
  MappedBuffer buffer_;
  std::size_t size_ = 0;
  std::size_t opened_ = 0;
  bool changed_ = false;
};

// ReadFileIntoString's text, read on several threads at once into large
// pages: the same rules, failures and text. afterRead, if given, runs once the
// bytes are read and before the file is looked at again for a change (a
// test's way to change it in between).
FileText ReadFileOnAllCores(const AnsiString& fileName, const std::function<void()>& afterRead = {});

// A file opened under the rules of ReadFileIntoString, with its failures to open,
// for its bytes to be read where they are wanted, on several threads at once.
class FilePieces {
 public:
  explicit FilePieces(const AnsiString& fileName);
  ~FilePieces();
  FilePieces(const FilePieces&) = delete;
  FilePieces& operator=(const FilePieces&) = delete;

  // The file's size when it was opened.
  std::size_t Size() const { return stamp_.size; }
  // Whether the file's stamp is still the one it had when it was opened; false
  // too when it cannot be looked at.
  bool Unchanged() const;
  // Reads up to `bytes` bytes from `offset` on into `into` and gives how many
  // it read: fewer where the file ends, or where it cannot be read (`failed`).
  std::size_t ReadAt(char* into, std::size_t bytes, std::size_t offset, bool& failed) const;

 private:
  int fd_ = -1;
  FileStamp stamp_;
};

}  // namespace rtl
