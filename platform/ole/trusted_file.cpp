#include "ole/trusted_file.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace ole {

namespace {

using Step = TrustedDirectory::Step;

// As many links as the system's own walk of a path follows.
constexpr int kMaxLinks = 40;

bool OwnedByUserOrRoot(uid_t owner, uid_t caller) { return owner == caller || owner == 0; }

std::string Below(const std::string& directory, std::string_view name) {
  return (directory == "/" ? directory : directory + "/") + std::string(name);
}

// Puts the components of `path` before those still to walk, dropping empty
// ones and ".".
void PutFirst(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string> components;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view component = path.substr(0, slash);
    if (!component.empty() && component != ".") components.emplace_back(component);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  pending.insert(pending.begin(), components.begin(), components.end());
}

TrustOutcome Refuse(std::string text, std::string* reason) {
  *reason = std::move(text);
  return TrustOutcome::kRefused;
}

TrustOutcome Missing(std::string* reason) {
  *reason = std::strerror(ENOENT);
  return TrustOutcome::kMissing;
}

// The root, checked as every other directory is.
TrustOutcome OpenRoot(std::vector<Step>* chain, std::string* reason) {
  auto root = std::make_shared<FileDescriptor>(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status;
  if (!*root || fstat(root->get(), &status) != 0)
    return Refuse(std::string("cannot check the directory /: ") + std::strerror(errno), reason);
  if (std::string refusal = RefuseDirectory(status, geteuid(), "/"); !refusal.empty()) return Refuse(refusal, reason);
  chain->push_back({std::move(root), "/"});
  return TrustOutcome::kTrusted;
}

// Where a walk ended: the directory that holds the last component (the top of
// `chain`) and the component itself, opened and not yet judged; or, when the
// path ended in the directory at the top of `chain` (the root, "..", "."),
// nothing more.
struct WalkEnd {
  std::vector<Step> chain;
  bool atDirectory = false;
  std::string name;
  FileDescriptor fd;
  struct stat status {};
};

// Walks `pending` from the top of `chain`: each component opened without
// following a link, each directory on the way checked before anything in it
// is opened, each link checked and its target walked in its place.
TrustOutcome Walk(std::vector<Step> chain, std::deque<std::string> pending, WalkEnd* end, std::string* reason) {
  const uid_t caller = geteuid();
  int links = 0;
  while (!pending.empty()) {
    const std::string component = std::move(pending.front());
    pending.pop_front();
    if (component == "..") {
      if (chain.size() > 1) chain.pop_back();
      continue;
    }
    const std::string path = Below(chain.back().path, component);
    FileDescriptor fd(openat(chain.back().fd->get(), component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status;
    if (!fd || fstat(fd.get(), &status) != 0) {
      const int error = errno;
      if (error == ENOENT) return Missing(reason);
      if (pending.empty()) return Refuse(std::strerror(error), reason);
      return Refuse("cannot check the directory " + path + ": " + std::strerror(error), reason);
    }
    if (S_ISLNK(status.st_mode)) {
      if (std::string refusal = RefuseLink(status, caller, path); !refusal.empty()) return Refuse(refusal, reason);
      if (++links > kMaxLinks) return Refuse(std::strerror(ELOOP), reason);
      char target[PATH_MAX];
      const ssize_t length = readlinkat(fd.get(), "", target, sizeof target);
      if (length < 0) return Refuse("cannot read the link " + path + ": " + std::strerror(errno), reason);
      if (static_cast<std::size_t>(length) == sizeof target) return Refuse(std::strerror(ENAMETOOLONG), reason);
      const std::string_view text(target, static_cast<std::size_t>(length));
      if (text.empty()) return Missing(reason);
      if (text.front() == '/') chain.resize(1);
      PutFirst(pending, text);
      continue;
    }
    if (pending.empty()) {
      end->chain = std::move(chain);
      end->name = component;
      end->fd = std::move(fd);
      end->status = status;
      return TrustOutcome::kTrusted;
    }
    if (!S_ISDIR(status.st_mode)) return Refuse(std::strerror(ENOTDIR), reason);
    if (std::string refusal = RefuseDirectory(status, caller, path); !refusal.empty()) return Refuse(refusal, reason);
    chain.push_back({std::make_shared<FileDescriptor>(std::move(fd)), path});
  }
  end->chain = std::move(chain);
  end->atDirectory = true;
  return TrustOutcome::kTrusted;
}

// Judges the file a walk ended at and opens it for its use.
TrustOutcome FinishFile(WalkEnd& end, TrustedUse use, TrustedFile* out, std::string* reason) {
  if (end.atDirectory) return Refuse("not a regular file", reason);
  if (std::string refusal = RefuseFile(end.status, geteuid()); !refusal.empty()) return Refuse(refusal, reason);
  if (use == TrustedUse::kUse) {
    out->fd = std::move(end.fd);
    out->status = end.status;
    return TrustOutcome::kTrusted;
  }
  // Non-blocking, so that nothing in the file's place can hang the reader.
  FileDescriptor readable(
      openat(end.chain.back().fd->get(), end.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (!readable || fstat(readable.get(), &status) != 0) return Refuse(std::strerror(errno), reason);
  if (status.st_dev != end.status.st_dev || status.st_ino != end.status.st_ino)
    return Refuse("replaced while it was opened", reason);
  out->fd = std::move(readable);
  out->status = status;
  return TrustOutcome::kTrusted;
}

// The path from the root: a relative one is taken against the working directory.
bool Absolute(const std::string& path, std::string* absolute, std::string* reason) {
  if (path.empty()) {
    *reason = std::strerror(ENOENT);
    return false;
  }
  if (path.front() == '/') {
    *absolute = path;
    return true;
  }
  char* directory = getcwd(nullptr, 0);
  if (directory == nullptr) {
    *reason = std::string("cannot tell the working directory: ") + std::strerror(errno);
    return false;
  }
  *absolute = std::string(directory) + "/" + path;
  std::free(directory);
  return true;
}

TrustOutcome WalkFromRoot(const std::string& path, WalkEnd* end, std::string* reason) {
  std::string absolute;
  if (!Absolute(path, &absolute, reason)) return TrustOutcome::kRefused;
  std::vector<Step> chain;
  if (const TrustOutcome root = OpenRoot(&chain, reason); root != TrustOutcome::kTrusted) return root;
  std::deque<std::string> pending;
  PutFirst(pending, absolute);
  return Walk(std::move(chain), std::move(pending), end, reason);
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

std::string RefuseDirectory(const struct stat& status, uid_t caller, const std::string& path) {
  // Writable by group or others only with the sticky bit, which lets nobody
  // but a file's owner remove or rename it (as in /tmp).
  const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) && !(status.st_mode & S_ISVTX);
  if (!OwnedByUserOrRoot(status.st_uid, caller) || othersWrite)
    return "the directory " + path + " may be written by others";
  return {};
}

std::string RefuseLink(const struct stat& status, uid_t caller, const std::string& path) {
  // Its owner may replace it whenever they like, wherever it lies.
  if (!OwnedByUserOrRoot(status.st_uid, caller)) return "the link " + path + " is owned by another user";
  return {};
}

std::string RefuseFile(const struct stat& status, uid_t caller) {
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (!OwnedByUserOrRoot(status.st_uid, caller)) return "owned by another user";
  if (status.st_mode & (S_IWGRP | S_IWOTH)) return "writable by others";
  return {};
}

TrustOutcome TrustedDirectory::Open(const std::string& path, TrustedDirectory* out, std::string* reason) {
  WalkEnd end;
  if (const TrustOutcome walked = WalkFromRoot(path, &end, reason); walked != TrustOutcome::kTrusted) return walked;
  if (!end.atDirectory) {
    const std::string where = Below(end.chain.back().path, end.name);
    if (!S_ISDIR(end.status.st_mode)) return Refuse(std::strerror(ENOTDIR), reason);
    if (std::string refusal = RefuseDirectory(end.status, geteuid(), where); !refusal.empty())
      return Refuse(refusal, reason);
    end.chain.push_back({std::make_shared<FileDescriptor>(std::move(end.fd)), where});
  }
  out->chain_ = std::move(end.chain);
  return TrustOutcome::kTrusted;
}

TrustOutcome TrustedDirectory::OpenFile(std::string_view name, TrustedUse use, TrustedFile* out,
                                        std::string* reason) const {
  std::deque<std::string> pending;
  PutFirst(pending, name);
  WalkEnd end;
  if (const TrustOutcome walked = Walk(chain_, std::move(pending), &end, reason); walked != TrustOutcome::kTrusted)
    return walked;
  return FinishFile(end, use, out, reason);
}

int TrustedDirectory::OpenForListing() const {
  return openat(chain_.back().fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TrustOutcome OpenTrustedFile(const std::string& path, TrustedUse use, TrustedFile* out, std::string* reason) {
  WalkEnd end;
  if (const TrustOutcome walked = WalkFromRoot(path, &end, reason); walked != TrustOutcome::kTrusted) return walked;
  return FinishFile(end, use, out, reason);
}

bool IsExecutable(const TrustedFile& file) {
  if (faccessat(file.fd.get(), "", X_OK, AT_EMPTY_PATH) == 0) return true;
  if (errno == EACCES) return false;
  // A system without the call on a descriptor: the mode's execute bits.
  return (file.status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace ole
