#pragma once
// The class registry: small text files, one per class, ending in ".class".
//
//   # comment lines start with '#'; blank lines are ignored; keys are case-sensitive
//   ProgID = Velvorn_Runtime.DLL
//   CLSID = {47C0B768-939B-4A80-8170-ECBE0AA7C757}
//   InprocServer = /absolute/path/to/libvelvorn_runtime.so
//
// Directories are searched in this order: $OLE_CLASS_REGISTRY, then
// ${XDG_DATA_HOME:-$HOME/.local/share}/ole/classes, then the install prefix's
// share/ole/classes; within a directory, the first kMaxRegistrationFiles
// files in byte order of their names.
// The first usable registration of a ProgID or CLSID wins. A file that is
// refused (not a regular file, writable by others than its owner, owned by
// someone other than the user or root, in a directory that others may change,
// too large, malformed: ole/trusted_file.h) counts as absent,
// and the reason goes to standard error once: "ole: refusing <path>: <reason>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ole/abi.h"

namespace ole {

inline constexpr std::size_t kMaxRegistrationBytes = 64 * 1024;
inline constexpr std::size_t kMaxRegistrationLine = 4096;
inline constexpr std::size_t kMaxRegistrationFiles = 4096;
// Long enough for the largest work a client hands a server in one call.
inline constexpr std::uint64_t kDefaultLocalServerTimeoutUsec = 600'000'000;
// How long a local server may take to answer its first handshake.
inline constexpr std::uint64_t kDefaultLocalServerStartTimeoutUsec = 30'000'000;

struct ClassRegistration {
  std::string file;  // where it was read
  std::string progId;
  CLSID clsid{};
  std::string inprocServer;  // an absolute path, or empty
  std::string localServer;   // an absolute path, or empty
  // How long a call to the local server may take before it counts as hung.
  std::uint64_t localServerTimeoutUsec = kDefaultLocalServerTimeoutUsec;
  // How long the local server may take to start and answer its first handshake.
  std::uint64_t localServerStartTimeoutUsec = kDefaultLocalServerStartTimeoutUsec;
};

// The directories searched, in order (only those that are named; they need not exist).
std::vector<std::string> ClassRegistryDirectories();

// Parses a registration's text. On failure returns false with the reason.
bool ParseClassRegistration(std::string_view text, ClassRegistration* out, std::string* reason);

// The text with each byte of a control character (C0, DEL, C1) and each byte
// outside a well-formed UTF-8 sequence written as \xNN, and a backslash as
// \\, so that a file name can neither move a terminal's cursor, clear its
// screen nor forge a line of its own, and reads back unambiguously.
std::string PrintableText(std::string_view text);

// Reads and checks one registration file.
std::optional<ClassRegistration> ReadClassRegistration(const std::string& path, std::string* reason);

std::optional<ClassRegistration> FindClassByProgID(std::string_view progId);
std::optional<ClassRegistration> FindClassByCLSID(const CLSID& clsid);

// Writes "ole: <message>" to standard error, once per distinct message, and
// makes it the calling thread's failure reason; both with the message's
// control bytes escaped (PrintableText), since it names files.
void ReportOnce(const std::string& message);

// Why the calling thread's last lookup in the registry, or the loading of the
// server it found, failed: what went to standard error for it (without
// "ole: "), or that nothing is registered under the name looked up. Empty
// after a lookup that found a registration, until a later step fails.
const std::string& CreationFailureReason();

}  // namespace ole
