#pragma once
// Writing a file whole or not at all: the bytes go into a new file beside the
// target, which takes the target's name only once every byte is written and on
// the disk. Until then, and whatever goes wrong on the way (a full disk, a
// file too large, a failure of the caller's), the target stays as it was and
// the file beside it is removed.

#include <atomic>
#include <cstddef>
#include <string_view>

#include "rtl/sysutils.h"

namespace rtl {

class SaveFile {
 public:
  // Makes the file beside fileName (in its folder, named after it, readable
  // and writable by its owner alone until Commit). A symbolic link is
  // followed, so that the file it names is replaced and the link kept. Raises
  // EFCreateError "Cannot create file <fileName>" when it cannot be made, and
  // when fileName names something other than a regular file (a device, a
  // pipe, a folder), which a new file must not take the place of.
  explicit SaveFile(const AnsiString& fileName);
  // Removes the file beside the target unless Commit has succeeded.
  ~SaveFile();
  SaveFile(const SaveFile&) = delete;
  SaveFile& operator=(const SaveFile&) = delete;

  // Sets aside room on the disk for the first `bytes` of the file, before any
  // is written, so that a file that cannot fit is refused at once rather than
  // after a long write. Raises EWriteError "Error writing file <fileName>",
  // "Not enough disk space" when the disk lacks the room, "File too large"
  // when the file may not be that large (RLIMIT_FSIZE). Where the file system
  // cannot set room aside, the room is taken as the bytes are written. Room
  // left over at Commit is given back.
  void Reserve(std::size_t bytes);

  // Appends bytes; raises EWriteError "Error writing file <fileName>" when
  // they cannot all be written (also "File too large" beyond RLIMIT_FSIZE:
  // while a file is saved, SIGXFSZ is ignored unless the program handles it). Every few megabytes the system is asked
  // to start putting them on the disk.
  void Write(std::string_view bytes);

  // Writes bytes at offset in the file, in place of appending them, and asks
  // the system to start putting them on the disk; raises as Write does.
  // Several threads may write at once, each its own range; the file then
  // ends where the furthest range written ends. Not mixed with Write.
  void WriteAt(std::size_t offset, std::string_view bytes);

  // Puts what was written on the disk and gives it the target's name: the
  // target's permissions when it exists, else those of a new file under the
  // process's umask. Raises EWriteError when that fails; the target then stays
  // as it was. The file replaced is let go of on a thread of its own, where
  // the system frees its blocks.
  void Commit();

 private:
  [[noreturn]] void WriteFailed(int error);

  AnsiString fileName_;  // as the caller named it, for messages
  AnsiString target_;    // the file replaced: fileName_, or what its link names
  AnsiString tempName_;
  int fd_ = -1;
  bool committed_ = false;
  std::size_t reserved_ = 0;         // the size Reserve gave the file
  std::size_t written_ = 0;          // bytes written so far
  std::size_t startedOut_ = 0;       // of them, those the disk was asked to take
  std::atomic<std::size_t> end_{0};  // where the furthest range WriteAt wrote ends
};

}  // namespace rtl
