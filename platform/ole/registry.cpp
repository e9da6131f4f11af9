#include "ole/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "ole/hresult.h"

#ifndef OLE_INSTALL_CLASS_DIR
#define OLE_INSTALL_CLASS_DIR "/usr/local/share/ole/classes"
#endif

namespace ole {

namespace {

bool TrustedStat(const struct stat& st, std::string* reason) {
  if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    *reason = "owned by another user";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *reason = "writable by others";
    return false;
  }
  return true;
}

// A directory that only the user or root may change: owned by one of them, and
// writable by group or others only with the sticky bit, which lets nobody but
// a file's owner remove or rename it (as in /tmp).
bool TrustedDirectory(const struct stat& st) {
  if (st.st_uid != geteuid() && st.st_uid != 0) return false;
  return !(st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_mode & S_ISVTX);
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool IsKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first kMaxRegistrationFiles names in byte order, kept in a heap whose
// top is the greatest, so that a directory of any size costs only that many.
std::vector<std::string> ClassFilesIn(const std::string& directory) {
  std::vector<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (!dir) return names;
  bool dropped = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() <= 6 || name.substr(name.size() - 6) != ".class") continue;
    if (names.size() == kMaxRegistrationFiles) {
      dropped = true;
      if (name >= names.front()) continue;
      std::pop_heap(names.begin(), names.end());
      names.back() = name;
    } else {
      names.emplace_back(name);
    }
    std::push_heap(names.begin(), names.end());
  }
  closedir(dir);
  if (dropped) {
    ReportOnce("ignoring the registrations in " + directory + " beyond the first " +
               std::to_string(kMaxRegistrationFiles) + " by name");
  }
  std::sort_heap(names.begin(), names.end());
  for (std::string& name : names) name = directory + "/" + name;
  return names;
}

// A local server is a program started by its path alone: no search path, no
// shell, no arguments of the registration's.
bool CheckLocalServerPath(const std::string& path, const std::string& where, std::string* reason) {
  if (path.front() != '/') {
    *reason = where + ": LocalServer is not an absolute path: " + path;
    return false;
  }
  return true;
}

// Whole seconds, 1 to 86400.
bool ParseSeconds(std::string_view key, std::string_view value, std::uint64_t* usec, const std::string& where,
                  std::string* reason) {
  std::uint64_t seconds = 0;
  bool good = !value.empty() && value.size() <= 5;
  for (char c : value) {
    good = good && c >= '0' && c <= '9';
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!good || seconds < 1 || seconds > 86400) {
    *reason = where + ": " + std::string(key) + " is not a number of seconds from 1 to 86400: " + std::string(value);
    return false;
  }
  *usec = seconds * 1'000'000;
  return true;
}

thread_local std::string lastFailure;

// The first registration that matches, read in the search order. When there
// is none, the thread's failure reason is the last refusal of this search, or
// that `what` is not registered.
template <class Match>
std::optional<ClassRegistration> FindFirst(const std::string& what, Match match) {
  std::string refusal;
  for (const std::string& directory : ClassRegistryDirectories()) {
    for (const std::string& file : ClassFilesIn(directory)) {
      std::string reason;
      std::optional<ClassRegistration> registration = ReadClassRegistration(file, &reason);
      if (!registration) {
        refusal = "refusing " + file + ": " + reason;
        ReportOnce(refusal);
        continue;
      }
      if (match(*registration)) {
        lastFailure.clear();
        return registration;
      }
    }
  }
  lastFailure = refusal.empty() ? what + " is not registered" : refusal;
  return std::nullopt;
}

}  // namespace

void ReportOnce(const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::lock_guard lock(mutex);
  lastFailure = message;
  if (reported.insert(message).second) std::fprintf(stderr, "ole: %s\n", message.c_str());
}

const std::string& CreationFailureReason() { return lastFailure; }

std::vector<std::string> ClassRegistryDirectories() {
  std::vector<std::string> directories;
  if (const char* env = std::getenv("OLE_CLASS_REGISTRY"); env && *env) directories.emplace_back(env);
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // The base directory rules ignore a relative XDG_DATA_HOME.
  if (dataHome && dataHome[0] == '/') {
    directories.push_back(std::string(dataHome) + "/ole/classes");
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    directories.push_back(std::string(home) + "/.local/share/ole/classes");
  }
  directories.emplace_back(OLE_INSTALL_CLASS_DIR);
  return directories;
}

bool ParseClassRegistration(std::string_view text, ClassRegistration* out, std::string* reason) {
  ClassRegistration result;
  bool haveProgId = false, haveClsid = false, haveInproc = false, haveLocal = false, haveTimeout = false,
       haveStartTimeout = false;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string where = "line " + std::to_string(lineNumber);
    if (line.size() > kMaxRegistrationLine) {
      *reason = where + " is longer than " + std::to_string(kMaxRegistrationLine) + " bytes";
      return false;
    }
    if (line.find('\0') != std::string_view::npos) {
      *reason = where + " holds a zero byte";
      return false;
    }
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t equals = line.find('=');
    const std::string_view key = equals == std::string_view::npos ? line : Trim(line.substr(0, equals));
    if (equals == std::string_view::npos || !IsKey(key)) {
      *reason = where + ": expected 'Key = value'";
      return false;
    }
    const std::string_view value = Trim(line.substr(equals + 1));
    const auto take = [&](bool* seen, std::string* field) {
      if (*seen) {
        *reason = where + ": " + std::string(key) + " given twice";
        return false;
      }
      *seen = true;
      if (value.empty()) {
        *reason = where + ": " + std::string(key) + " is empty";
        return false;
      }
      if (field) *field = std::string(value);
      return true;
    };
    if (key == "ProgID") {
      if (!take(&haveProgId, &result.progId)) return false;
    } else if (key == "CLSID") {
      if (!take(&haveClsid, nullptr)) return false;
      if (!ParseGuid(value, &result.clsid)) {
        *reason = where + ": CLSID is not of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
        return false;
      }
    } else if (key == "InprocServer") {
      if (!take(&haveInproc, &result.inprocServer)) return false;
      if (result.inprocServer.front() != '/') {
        *reason = where + ": InprocServer is not an absolute path: " + result.inprocServer;
        return false;
      }
    } else if (key == "LocalServer") {
      if (!take(&haveLocal, &result.localServer)) return false;
      if (!CheckLocalServerPath(result.localServer, where, reason)) return false;
    } else if (key == "LocalServerTimeout") {
      if (!take(&haveTimeout, nullptr)) return false;
      if (!ParseSeconds(key, value, &result.localServerTimeoutUsec, where, reason)) return false;
    } else if (key == "LocalServerStartTimeout") {
      if (!take(&haveStartTimeout, nullptr)) return false;
      if (!ParseSeconds(key, value, &result.localServerStartTimeoutUsec, where, reason)) return false;
    }
    // Other keys are left to later versions of the format.
  }
  if (!haveClsid) {
    *reason = "no CLSID";
    return false;
  }
  if (!haveInproc && !haveLocal) {
    *reason = "neither InprocServer nor LocalServer";
    return false;
  }
  *out = std::move(result);
  return true;
}

bool CheckTrustedFile(const std::string& path, std::string* reason) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *reason = std::strerror(errno);
    return false;
  }
  return TrustedStat(st, reason) && CheckTrustedDirectories(path, reason);
}

bool CheckTrustedDirectories(const std::string& path, std::string* reason) {
  // The directories of the path as written, which name the file when it is
  // opened again, and those of the file it finally names.
  std::vector<std::string> paths;
  if (!path.empty() && path.front() == '/') paths.push_back(path);
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) {
    *reason = std::strerror(errno);
    return false;
  }
  paths.emplace_back(resolved);
  std::free(resolved);
  std::set<std::string> checked;
  for (std::string directory : paths) {
    while (directory != "/") {
      const std::size_t slash = directory.find_last_of('/');
      directory.erase(slash == 0 ? 1 : slash);
      if (!checked.insert(directory).second) continue;
      struct stat st;
      if (stat(directory.c_str(), &st) != 0) {
        *reason = "cannot check the directory " + directory + ": " + std::strerror(errno);
        return false;
      }
      if (!TrustedDirectory(st)) {
        *reason = "the directory " + directory + " may be written by others";
        return false;
      }
    }
  }
  return true;
}

std::optional<ClassRegistration> ReadClassRegistration(const std::string& path, std::string* reason) {
  // Non-blocking, so that a FIFO in the directory cannot hang the reader.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return std::nullopt;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *reason = std::strerror(errno);
    return std::nullopt;
  }
  if (!TrustedStat(st, reason) || !CheckTrustedDirectories(path, reason)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kMaxRegistrationBytes) {
    *reason = "larger than " + std::to_string(kMaxRegistrationBytes) + " bytes";
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    // The size may grow while we read: the bound holds for what is read.
    if (text.size() + static_cast<std::size_t>(n) > kMaxRegistrationBytes) {
      *reason = "larger than " + std::to_string(kMaxRegistrationBytes) + " bytes";
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ClassRegistration registration;
  if (!ParseClassRegistration(text, &registration, reason)) return std::nullopt;
  registration.file = path;
  return registration;
}

std::optional<ClassRegistration> FindClassByProgID(std::string_view progId) {
  if (progId.empty()) {
    lastFailure = "no ProgID given";
    return std::nullopt;
  }
  return FindFirst(std::string(progId),
                   [&](const ClassRegistration& r) { return EqualsIgnoreAsciiCase(r.progId, progId); });
}

std::optional<ClassRegistration> FindClassByCLSID(const CLSID& clsid) {
  return FindFirst(GuidToString(clsid), [&](const ClassRegistration& r) { return r.clsid == clsid; });
}

}  // namespace ole
