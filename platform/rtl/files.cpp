#include "rtl/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "rtl/parallel.h"

namespace rtl {

namespace {

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Whether some process holds the file open for writing. A read lease is granted
// only when nobody does; granting needs ownership of the file (or the lease
// capability) and a file system that supports leases, so where it cannot be
// asked the answer is "no". The lease is dropped at once: it is a question, not
// a hold.
bool OpenForWritingElsewhere(int fd) {
  // A lease break would signal SIGIO, whose default ends the process; the
  // window is tiny, but point it at a signal that is ignored by default.
  ::fcntl(fd, F_SETSIG, SIGWINCH);
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return false;
  }
  return errno == EAGAIN;
}

}  // namespace

namespace {

FileStamp StampOf(const struct stat& info) {
  const auto nanoseconds = [](const timespec& at) { return at.tv_sec * 1'000'000'000LL + at.tv_nsec; };
  return {info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0, nanoseconds(info.st_mtim),
          nanoseconds(info.st_ctim)};
}

// Whether the open file's stamp is `stamp` still.
bool StampIs(int fd, const FileStamp& stamp) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && StampOf(info) == stamp;
}

// Opens the file for reading under the rules of TStringList::LoadFromFile and
// gives its stamp as found then; raises EFOpenError when a rule refuses it.
FileHandle OpenTextFile(const AnsiString& fileName, FileStamp& stamp) {
  // The message names the file alone; why goes into its details.
  const auto cannotOpen = [&fileName](const AnsiString& reason) {
    return EFOpenError("Cannot open file " + fileName, reason);
  };
  const auto systemReason = [] { return AnsiString(std::strerror(errno)); };
  // A name with a NUL inside names no file.
  if (fileName.empty()) throw cannotOpen(std::strerror(ENOENT));
  if (fileName.find('\0') != AnsiString::npos) throw cannotOpen("The name holds a zero byte");

  FileHandle file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.Get() < 0) throw cannotOpen(systemReason());
  struct stat info {};
  // Only regular files: a device or pipe may never end (/dev/zero) and would
  // be read until memory runs out.
  if (::fstat(file.Get(), &info) != 0) throw cannotOpen(systemReason());
  if (S_ISDIR(info.st_mode)) throw cannotOpen(std::strerror(EISDIR));
  if (!S_ISREG(info.st_mode)) throw cannotOpen("Not a regular file");
  // Deny writing while we read: writers that lock wait for our shared lock;
  // a writer holding an exclusive lock, or holding the file open for writing
  // where the system can tell, makes the open fail.
  if (::flock(file.Get(), LOCK_SH | LOCK_NB) != 0) {
    throw cannotOpen(errno == EWOULDBLOCK ? "Another program holds it locked for writing" : systemReason());
  }
  if (OpenForWritingElsewhere(file.Get())) throw cannotOpen("Another program holds it open for writing");
  // Blocking reads from here on (the non-blocking open only keeps a FIFO
  // without a writer from hanging the open before it is refused).
  ::fcntl(file.Get(), F_SETFL, ::fcntl(file.Get(), F_GETFL) & ~O_NONBLOCK);
  stamp = StampOf(info);
  return file;
}

// Files are read in blocks, so that a file of zero bytes (a sparse one, say)
// is read no further than its first block: nothing after a NUL is text.
constexpr std::size_t kReadBlock = std::size_t{64} << 20;

[[noreturn]] void CannotRead(const AnsiString& fileName, int error) {
  throw EStreamError("Cannot read file " + fileName + ": " + std::strerror(error));
}

}  // namespace

AnsiString ReadFileIntoString(const AnsiString& fileName) {
  FileStamp stamp;
  const FileHandle file = OpenTextFile(fileName, stamp);
  const std::size_t size = stamp.size;
  AnsiString text;
  try {
    // One byte more than the file's size, so that a file that has not grown
    // is read without growing the buffer.
    text.reserve(size + 1);
    AdviseLargePages(text.data(), size);
    std::size_t filled = 0;
    for (;;) {
      if (filled == text.size()) {
        const std::size_t room = text.capacity() - text.size();
        text.resize(text.size() + (room > 0 ? std::min(room, kReadBlock) : 65536));
      }
      const ssize_t got = ::read(file.Get(), text.data() + filled, text.size() - filled);
      if (got < 0) {
        if (errno == EINTR) continue;
        CannotRead(fileName, errno);
      }
      if (got == 0) break;
      const bool nul = std::memchr(text.data() + filled, 0, static_cast<std::size_t>(got)) != nullptr;
      filled += static_cast<std::size_t>(got);
      if (nul) break;
    }
    text.resize(filled);
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  }
  return text;
}

namespace {

// Reads [at, at + length) of the file into out; gives the bytes read, fewer
// only at the file's end. errno is left in error on failure.
std::size_t ReadAt(int fd, char* out, std::size_t length, std::size_t at, int& error) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, length - done, static_cast<off_t>(at + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return done;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

}  // namespace

FileText ReadFileOnAllCores(const AnsiString& fileName, const std::function<void()>& afterRead) {
  FileStamp stamp;
  const FileHandle file = OpenTextFile(fileName, stamp);
  const std::size_t size = stamp.size;
  FileText text;
  text.opened_ = size;
  // The buffer is mapped apart from the heap, so that it goes back to the
  // system the moment it is released, and on large pages, so that filling it
  // takes few faults; one byte more than the file, a NUL after the text.
  MappedBuffer& buffer = text.buffer_;
  const auto map = [&buffer](std::size_t bytes) {
    if (!buffer.Grow(bytes)) throw EOutOfMemory();
    AdviseLargePages(buffer.Data(), buffer.Size());
  };
  map(size + 1);
  // Block after block, each one read by several threads when it is large,
  // each thread its own stretch; a block holding a NUL is the last.
  constexpr std::size_t kStretch = std::size_t{4} << 20;
  const std::size_t threads = HardwareThreads();
  std::size_t filled = 0;
  for (;;) {
    if (filled + 1 >= buffer.Size()) map(buffer.Size() + std::max<std::size_t>(buffer.Size() / 2, 65536));
    const std::size_t block = std::min(kReadBlock, buffer.Size() - 1 - filled);
    const std::size_t stretches = std::clamp<std::size_t>(block / kStretch, 1, threads);
    // Stretches end on large pages' edges, so that no two threads fault in
    // the same large page.
    std::vector<std::size_t> edges(stretches + 1, filled + block);
    edges[0] = filled;
    for (std::size_t s = 1; s < stretches; ++s)
      edges[s] =
          std::max(edges[s - 1], std::min(filled + block, (filled + block * s / stretches) & ~(kLargePageBytes - 1)));
    struct Stretch {
      std::size_t got = 0;
      int error = 0;
      bool nul = false;
    };
    std::vector<Stretch> got(stretches);
    ParallelFor(
        stretches,
        [&](std::size_t s) {
          Stretch& mine = got[s];
          mine.got = ReadAt(file.Get(), buffer.Data() + edges[s], edges[s + 1] - edges[s], edges[s], mine.error);
          mine.nul = std::memchr(buffer.Data() + edges[s], 0, mine.got) != nullptr;
        },
        threads);
    // The text is what the stretches read up to the first that came short, as
    // one read after another would have found it; what later ones read (of a
    // file that grows meanwhile) is not text and is cleared again.
    std::size_t end = filled;
    bool shortRead = false, nul = false;
    for (std::size_t s = 0; s < stretches; ++s) {
      const Stretch& one = got[s];
      if (shortRead) {
        std::memset(buffer.Data() + edges[s], 0, one.got);
        continue;
      }
      if (one.error != 0) {
        const int error = one.error;
        text.Release();
        CannotRead(fileName, error);
      }
      nul = nul || one.nul;
      end = edges[s] + one.got;
      shortRead = one.got < edges[s + 1] - edges[s];
    }
    filled = end;
    if (shortRead || nul) {
      // Short of the size the file had when it was opened, and no NUL: it
      // was cut while it was read.
      text.changed_ = !nul && filled < size;
      break;
    }
  }
  if (afterRead) afterRead();
  text.changed_ = text.changed_ || !StampIs(file.Get(), stamp);
  text.size_ = filled;
  // The room the file did not fill goes back.
  buffer.KeepFirst(filled + 1);
  return text;
}

FilePieces::FilePieces(const AnsiString& fileName) { fd_ = OpenTextFile(fileName, stamp_).Release(); }

bool FilePieces::Unchanged() const { return StampIs(fd_, stamp_); }

FilePieces::~FilePieces() { ::close(fd_); }

std::size_t FilePieces::ReadAt(char* into, std::size_t bytes, std::size_t offset, bool& failed) const {
  int error = 0;
  const std::size_t got = rtl::ReadAt(fd_, into, bytes, offset, error);
  failed = error != 0;
  return got;
}

}  // namespace rtl
