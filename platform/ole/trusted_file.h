#pragma once
// Opening the files the registry trusts: registrations, server libraries and
// local server programs. What is checked is what is used: the path is walked
// one component at a time from the root, each step opened without following a
// symbolic link and checked on its descriptor; a link is read and followed by
// the walk itself, under the same checks; and the caller reads, loads or
// starts the very descriptor that was checked. Nobody but the user and root
// can then swap what a name refers to between the check and the use.
//
// The rules, for the current user (geteuid()):
//   - every directory passed through is owned by the user or root and is
//     writable by nobody else, unless its sticky bit is set (only a file's
//     owner may then remove or rename it);
//   - every symbolic link followed is owned by the user or root;
//   - the file is a regular file owned by the user or root and writable by
//     nobody else.

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ole {

// A descriptor that closes itself.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// What the file is opened for: kRead gives a descriptor to read; kUse one that
// only names the file (O_PATH), for loading it as a library or starting it as
// a program through /proc/self/fd.
enum class TrustedUse { kRead, kUse };

enum class TrustOutcome {
  kTrusted,
  kMissing,  // a component, or a link's target, does not exist
  kRefused,  // a rule is broken or a step cannot be checked: the reason says which
};

struct TrustedFile {
  FileDescriptor fd;
  struct stat status {};
};

// A directory reached by a trusted walk, with the directories above it, so
// that names inside it are opened under the same checks without walking from
// the root again.
class TrustedDirectory {
 public:
  // Walks to the directory `path` (made absolute against the working
  // directory when relative).
  static TrustOutcome Open(const std::string& path, TrustedDirectory* out, std::string* reason);

  // Opens `name`, a file in this directory (or a link, followed from here).
  TrustOutcome OpenFile(std::string_view name, TrustedUse use, TrustedFile* out, std::string* reason) const;

  // A descriptor to list the directory with (its own, to be closed by the caller).
  int OpenForListing() const;

  struct Step {
    std::shared_ptr<FileDescriptor> fd;  // O_PATH
    std::string path;                    // as walked, for the reasons
  };

 private:
  std::vector<Step> chain_;  // the root first
};

// Opens `path` (absolute, or made so against the working directory) under the
// rules above.
TrustOutcome OpenTrustedFile(const std::string& path, TrustedUse use, TrustedFile* out, std::string* reason);

// Whether the user may execute the opened file.
bool IsExecutable(const TrustedFile& file);

// The rules on what fstat says, for a caller of user id `caller`: why the
// step is refused, or empty when it is not. `path` names the step in the reason.
std::string RefuseDirectory(const struct stat& status, uid_t caller, const std::string& path);
std::string RefuseLink(const struct stat& status, uid_t caller, const std::string& path);
std::string RefuseFile(const struct stat& status, uid_t caller);

}  // namespace ole
