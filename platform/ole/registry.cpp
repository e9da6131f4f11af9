/*
 * Answers lookups of a class by ProgID or CLSID by scanning the registry directories afresh each
 * time, with no cache, so an edited file counts from the next lookup. A lookup lists a directory,
 * then opens, reads and parses its files in name order until one matches; a refused file is
 * reported and passed over. The reason for a failure is kept per thread, and a successful lookup
 * clears it. The set of messages already printed is shared by the whole process under a mutex.
 */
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
#include "ole/trusted_file.h"
#include "rtl/utf.h"

#ifndef OLE_INSTALL_CLASS_DIR
#define OLE_INSTALL_CLASS_DIR "/usr/local/share/ole/classes"
#endif

namespace ole {

namespace {

// Dropping '\r' lets files with CRLF line ends parse, since lines are split at '\n' alone. The
// result is a view into the caller's text and lives no longer than that.
std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// An empty key fails here, so a line such as "= value" is refused as malformed. The ranges are
// spelled out so that the locale has no say.
bool IsKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

// Folds A to Z only; other bytes must match exactly. It serves ProgIDs, while the keys of a file
// are compared with their case.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The registration files of one directory: the first kMaxRegistrationFiles
// names in byte order, whether there were more, and why the directory is
// refused, when it is (its files are then named only to be refused).
struct ClassFiles {
  TrustedDirectory directory;
  std::vector<std::string> names;
  bool dropped = false;
  std::string refusal;
};

// Lists the directory reached by a trusted walk, keeping the names in a heap
// whose top is the greatest, so that a directory of any size costs only that
// many. A directory that does not exist has none.
ClassFiles ClassFilesIn(const std::string& directory) {
  ClassFiles files;
  const TrustOutcome opened = TrustedDirectory::Open(directory, &files.directory, &files.refusal);
  // A fresh value is returned so that no refusal text goes with it: a directory that does not
  // exist is no failure.
  if (opened == TrustOutcome::kMissing) return {};
  // FindFirst takes a non-empty refusal to mean that the whole directory is refused, so it has to
  // be empty here.
  if (opened == TrustOutcome::kTrusted) files.refusal.clear();
  // A refused directory is still listed, through a plain open, but only to name its files in the
  // reports; FindFirst opens none of them.
  const int fd = opened == TrustOutcome::kTrusted ? files.directory.OpenForListing()
                                                  : open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    // fdopendir owns the descriptor only once it succeeds, after which closedir closes it. On
    // failure it must be closed here.
    if (fd >= 0) close(fd);
    return files;
  }
  std::vector<std::string>& names = files.names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The length test comes first so that substr cannot start before the name, and it also leaves
    // out a file called just ".class".
    if (name.size() <= 6 || name.substr(name.size() - 6) != ".class") continue;
    if (names.size() == kMaxRegistrationFiles) {
      // Set before the comparison because one name is lost either way: this one or the greatest
      // one held.
      files.dropped = true;
      if (name >= names.front()) continue;
      // Moves the greatest name to the back, where the new one overwrites it. With a limit of 2
      // and b, c held, the arrival of a drops c and leaves a, b.
      std::pop_heap(names.begin(), names.end());
      names.back() = name;
    } else {
      names.emplace_back(name);
    }
    // Both branches above leave the new name at the back, which is where push_heap expects it.
    std::push_heap(names.begin(), names.end());
  }
  closedir(dir);
  if (files.dropped) {
    ReportOnce("ignoring the registrations in " + directory + " beyond the first " +
               std::to_string(kMaxRegistrationFiles) + " by name");
  }
  // Turns the heap into ascending order, which is the order FindFirst tries the files in.
  std::sort_heap(names.begin(), names.end());
  return files;
}

// A local server is a program started by its path alone: no search path, no
// shell, no arguments of the registration's.
bool CheckLocalServerPath(const std::string& path, const std::string& where, std::string* reason) {
  // front() needs a non-empty path; the parser's take has already refused an empty value.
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
  // Five digits are enough for 86400, so "00060" passes as 60 but "000060" is refused. The loop
  // still runs over a value already found bad; its unsigned sum may wrap, but is then discarded.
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

// One per thread, so a lookup on one thread cannot change the reason another is about to read.
thread_local std::string lastFailure;

// Reads and parses a registration from the descriptor its checks opened.
std::optional<ClassRegistration> ReadRegistrationFrom(const TrustedFile& file, const std::string& path,
                                                      std::string* reason) {
  // Refuses an oversized file before any of it is read; the loop below applies the same limit
  // again to the bytes that arrive.
  if (static_cast<std::uint64_t>(file.status.st_size) > kMaxRegistrationBytes) {
    *reason = "larger than " + std::to_string(kMaxRegistrationBytes) + " bytes";
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(file.fd.get(), buffer, sizeof buffer);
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
  // Must follow the parse, which replaces the whole registration on success and would wipe the
  // path.
  registration.file = path;
  return registration;
}

// The first registration that matches, read in the search order. When there
// is none, the thread's failure reason is the last refusal of this search, or
// that `what` is not registered.
template <class Match>
std::optional<ClassRegistration> FindFirst(const std::string& what, Match match) {
  std::string refusal, crowded;
  for (const std::string& directory : ClassRegistryDirectories()) {
    const ClassFiles files = ClassFilesIn(directory);
    if (files.dropped) crowded = directory;
    for (const std::string& name : files.names) {
      const std::string file = directory + "/" + name;
      // Starts as the directory's refusal. When that is not empty the file is not opened, and is
      // reported with the directory's reason.
      std::string reason = files.refusal;
      TrustedFile opened;
      std::optional<ClassRegistration> registration;
      if (reason.empty() &&
          files.directory.OpenFile(name, TrustedUse::kRead, &opened, &reason) == TrustOutcome::kTrusted)
        registration = ReadRegistrationFrom(opened, file, &reason);
      if (!registration) {
        refusal = "refusing " + file + ": " + reason;
        ReportOnce(refusal);
        // A refused file does not end the search, so a later file or directory can still supply
        // the class.
        continue;
      }
      if (match(*registration)) {
        // ReportOnce may have set the reason for files refused earlier in this same search; a
        // match makes those irrelevant.
        lastFailure.clear();
        return registration;
      }
    }
  }
  // A registration that was never read is not said to be missing.
  if (!crowded.empty()) {
    const std::string limit = std::to_string(kMaxRegistrationFiles);
    lastFailure =
        PrintableText(what + " is not among the registrations read: " + crowded + " holds more than " + limit +
                      " registration files, and only the first " + limit + " by name are read from a directory");
  } else {
    // `refusal` was kept unescaped, so it is escaped just once here; a second pass would double
    // its backslashes again. It may concern a file for some other class, since a refused file
    // yields no ProgID or CLSID to compare.
    lastFailure = PrintableText(refusal.empty() ? what + " is not registered" : refusal);
  }
  return std::nullopt;
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string printable;
  printable.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t code = 0;  // also for a byte that starts no sequence
    const std::size_t length = rtl::utf::DecodeUtf8(text, i, code);
    // A byte that decodes to nothing is stepped over singly, so decoding resumes at the very next
    // byte.
    const std::size_t step = length == 0 ? 1 : length;
    if (code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      // Escapes the bytes of the sequence, not its code point: U+0085 is stored as C2 85 and comes
      // out as \xC2\x85.
      for (const char c : text.substr(i, step)) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside kHex; the
        // cast keeps both halves within 0 to 15.
        const auto byte = static_cast<unsigned char>(c);
        printable += {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
      }
      i += step;
      continue;
    }
    // Doubling keeps a name that really contains the four characters \x1B apart from an escaped
    // ESC byte.
    if (code == '\\') printable += '\\';
    printable.append(text.substr(i, length));
    i += length;
  }
  return printable;
}

void ReportOnce(const std::string& message) {
  static std::mutex mutex;
  static std::set<std::string> reported;
  std::string printable = PrintableText(message);
  std::lock_guard lock(mutex);
  // The escaped text is what is compared, and the set keeps its entries for the life of the
  // process. Printing under the lock keeps first reports in the order they were inserted.
  if (reported.insert(printable).second) std::fprintf(stderr, "ole: %s\n", printable.c_str());
  // Done for repeats too, so a caller still learns the reason when the line was printed long ago.
  lastFailure = std::move(printable);
}

// Refers to the calling thread's own string, which its next lookup or report overwrites; copy it
// to keep it.
const std::string& CreationFailureReason() { return lastFailure; }

std::vector<std::string> ClassRegistryDirectories() {
  std::vector<std::string> directories;
  // Taken whole as one directory, not split at colons; set but empty counts as unset. The
  // environment is read on every call.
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

// Fills a local result and assigns *out only at the end, so a failed parse leaves the caller's
// registration untouched. Keys may come in any order, and ProgID may be absent, in which case the
// class can be found by CLSID only.
bool ParseClassRegistration(std::string_view text, ClassRegistration* out, std::string* reason) {
  ClassRegistration result;
  bool haveProgId = false, haveClsid = false, haveInproc = false, haveLocal = false, haveTimeout = false,
       haveStartTimeout = false;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' gives npos: the line is then all that remains, and the emptied text
    // ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string where = "line " + std::to_string(lineNumber);
    // Measured before trimming, so blanks, a trailing '\r' and comments count towards the limit.
    if (line.size() > kMaxRegistrationLine) {
      *reason = where + " is longer than " + std::to_string(kMaxRegistrationLine) + " bytes";
      return false;
    }
    // A path used as a C string would end at the zero byte, while the std::string would carry on
    // past it.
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
    // Only the first '=' separates, so a value may itself contain '='.
    const std::string_view value = Trim(line.substr(equals + 1));
    // Guards each known key: refuses a repeat or an empty value, then stores the text. `field` is
    // null for keys whose value the caller converts itself. Once it returns true the value is not
    // empty, which the front() calls below rely on.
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
  // Checked only after the last line, since keys have no fixed order. A misspelt key is skipped as
  // unknown, so "Clsid = ..." ends up here.
  if (!haveClsid) {
    *reason = "no CLSID";
    return false;
  }
  // One is enough, and both may be given; the parser does not choose between them.
  if (!haveInproc && !haveLocal) {
    *reason = "neither InprocServer nor LocalServer";
    return false;
  }
  *out = std::move(result);
  return true;
}

// Hands its reason to the caller alone: unlike the lookups, it prints nothing itself and leaves
// the thread's failure reason as it was.
std::optional<ClassRegistration> ReadClassRegistration(const std::string& path, std::string* reason) {
  TrustedFile file;
  if (OpenTrustedFile(path, TrustedUse::kRead, &file, reason) != TrustOutcome::kTrusted) return std::nullopt;
  return ReadRegistrationFrom(file, path, reason);
}

std::optional<ClassRegistration> FindClassByProgID(std::string_view progId) {
  // Without this check an empty name would match the first registration that has no ProgID, as its
  // field is empty too.
  if (progId.empty()) {
    lastFailure = "no ProgID given";
    return std::nullopt;
  }
  return FindFirst(std::string(progId),
                   [&](const ClassRegistration& r) { return EqualsIgnoreAsciiCase(r.progId, progId); });
}

std::optional<ClassRegistration> FindClassByCLSID(const CLSID& clsid) {
  // Compares the parsed identifiers, not their text; the string form serves only the failure
  // message.
  return FindFirst(GuidToString(clsid), [&](const ClassRegistration& r) { return r.clsid == clsid; });
}

}  // namespace ole
