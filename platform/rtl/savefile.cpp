#include "rtl/savefile.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace rtl {

namespace {

AnsiString FolderOf(const AnsiString& fileName) {
  const std::size_t slash = fileName.rfind('/');
  if (slash == AnsiString::npos) return ".";
  return slash == 0 ? AnsiString("/") : fileName.substr(0, slash);
}

AnsiString Reason(int error) { return std::strerror(error); }

// While any file is being saved, SIGXFSZ is ignored, so that a write beyond
// the limit on a file's size (RLIMIT_FSIZE) fails with EFBIG, which a save
// reports, instead of ending the process. A handler the program set stays.
struct FileSizeSignal {
  std::mutex mutex;
  int savers = 0;
  bool replaced = false;
  struct sigaction before {};
};

FileSizeSignal& TheFileSizeSignal() {
  static FileSizeSignal signal;
  return signal;
}

void IgnoreFileSizeSignal() {
  FileSizeSignal& signal = TheFileSizeSignal();
  const std::lock_guard lock(signal.mutex);
  if (signal.savers++ > 0) return;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  signal.replaced = ::sigaction(SIGXFSZ, nullptr, &signal.before) == 0 && signal.before.sa_handler == SIG_DFL &&
                    ::sigaction(SIGXFSZ, &ignore, nullptr) == 0;
}

void RestoreFileSizeSignal() {
  FileSizeSignal& signal = TheFileSizeSignal();
  const std::lock_guard lock(signal.mutex);
  if (--signal.savers > 0 || !signal.replaced) return;
  ::sigaction(SIGXFSZ, &signal.before, nullptr);
  signal.replaced = false;
}

// The mode a new file gets under the process's umask, which can only be read
// by setting it.
mode_t NewFileMode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// The file a save replaces: fileName itself, or the file its link names.
// Only a regular file that the user may write, or none yet, may be replaced.
AnsiString Target(const AnsiString& fileName) {
  struct stat seen {};
  if (::lstat(fileName.c_str(), &seen) != 0) return fileName;
  AnsiString target = fileName;
  if (S_ISLNK(seen.st_mode)) {
    char* real = ::realpath(fileName.c_str(), nullptr);
    if (real == nullptr) throw EFCreateError("Cannot create file " + fileName, Reason(errno));
    target = real;
    ::free(real);
    if (::stat(target.c_str(), &seen) != 0) throw EFCreateError("Cannot create file " + fileName, Reason(errno));
  }
  if (S_ISDIR(seen.st_mode)) throw EFCreateError("Cannot create file " + fileName, Reason(EISDIR));
  if (!S_ISREG(seen.st_mode)) throw EFCreateError("Cannot create file " + fileName, "Not a regular file");
  // The rename would replace a file that the user may not write, which
  // writing it in place would refuse.
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
    throw EFCreateError("Cannot create file " + fileName, Reason(errno));
  return target;
}

// Closes fd, the last reference to the file that was replaced, on a thread of
// its own: the system frees a large file's blocks then, which takes a while
// and has nothing to do with the new file being safe. Where no thread can be
// started, here.
void ReleaseLater(int fd) {
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

}  // namespace

SaveFile::SaveFile(const AnsiString& fileName) : fileName_(fileName), target_(Target(fileName)) {
  const std::size_t slash = target_.rfind('/');
  const AnsiString base = slash == AnsiString::npos ? target_ : target_.substr(slash + 1);
  const AnsiString folder = slash == AnsiString::npos ? AnsiString() : target_.substr(0, slash + 1);
  AnsiString pattern = folder + "." + base + ".XXXXXX";
  if (base.empty()) throw EFCreateError("Cannot create file " + fileName, Reason(EISDIR));
  fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd_ < 0) throw EFCreateError("Cannot create file " + fileName, Reason(errno));
  tempName_ = pattern;
  IgnoreFileSizeSignal();
}

SaveFile::~SaveFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tempName_.empty()) ::unlink(tempName_.c_str());
  RestoreFileSizeSignal();
}

void SaveFile::WriteFailed(int error) { throw EWriteError("Error writing file " + fileName_, Reason(error)); }

void SaveFile::Reserve(std::size_t bytes) {
  if (bytes == 0) return;
  // The limit on a file's size is checked first: fallocate beyond it would
  // raise SIGXFSZ (ignored while saving) and name no reason of its own.
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && bytes > limit.rlim_cur)
    WriteFailed(EFBIG);
  int result;
  do {
    result = ::fallocate(fd_, 0, 0, static_cast<off_t>(bytes));
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    reserved_ = bytes;
    return;
  }
  if (errno == EOPNOTSUPP || errno == ENOSYS) return;
  if (errno == ENOSPC) throw EWriteError("Error writing file " + fileName_, "Not enough disk space");
  WriteFailed(errno);
}

void SaveFile::Write(std::string_view bytes) {
  written_ += bytes.size();
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      WriteFailed(errno);
    }
    // A write that takes nothing would never end.
    if (written == 0) WriteFailed(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // The disk starts on what is written while more is made, so that Commit's
  // sync waits for little more than the last of it.
  constexpr std::size_t kWriteBackBytes = std::size_t{8} << 20;
  if (written_ - startedOut_ >= kWriteBackBytes) {
    ::sync_file_range(fd_, static_cast<off_t>(startedOut_), static_cast<off_t>(written_ - startedOut_),
                      SYNC_FILE_RANGE_WRITE);
    startedOut_ = written_;
  }
}

void SaveFile::WriteAt(std::size_t offset, std::string_view bytes) {
  const std::size_t begin = offset;
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (written < 0) {
      if (errno == EINTR) continue;
      WriteFailed(errno);
    }
    if (written == 0) WriteFailed(ENOSPC);
    bytes.remove_prefix(static_cast<std::size_t>(written));
    offset += static_cast<std::size_t>(written);
  }
  std::size_t end = end_.load(std::memory_order_relaxed);
  while (end < offset && !end_.compare_exchange_weak(end, offset, std::memory_order_relaxed)) {
  }
  // Each range goes out as soon as it is written, while the others are still
  // being made, so that Commit's sync waits for little more than the last.
  if (offset > begin)
    ::sync_file_range(fd_, static_cast<off_t>(begin), static_cast<off_t>(offset - begin), SYNC_FILE_RANGE_WRITE);
}

void SaveFile::Commit() {
  written_ = std::max(written_, end_.load());
  // Room set aside past what was written is no part of the file.
  if (written_ < reserved_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) WriteFailed(errno);
  struct stat target {};
  const mode_t mode = ::stat(target_.c_str(), &target) == 0 ? (target.st_mode & 07777) : NewFileMode();
  if (::fchmod(fd_, mode) != 0) WriteFailed(errno);
  // A full disk may show only here, when the written pages go out.
  if (::fsync(fd_) != 0) WriteFailed(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) WriteFailed(errno);
  // Held open across the rename, the file replaced keeps its blocks until
  // ReleaseLater lets go of it, rather than the rename freeing them. One that
  // cannot be read is freed by the rename.
  const int replaced = ::open(target_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (::rename(tempName_.c_str(), target_.c_str()) != 0) {
    const int error = errno;
    if (replaced >= 0) ::close(replaced);
    WriteFailed(error);
  }
  committed_ = true;
  // The new name on the disk too: the folder's entry.
  const int folder = ::open(FolderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  if (replaced >= 0) ReleaseLater(replaced);
}

}  // namespace rtl
