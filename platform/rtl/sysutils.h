#pragma once
// The runtime library's single-byte text and the failure types that the program
// raises and reports. It depends on nothing else of the program's, so the
// widget facade, the automation runtime and the data loader all build on it.

#include <cstdint>
#include <exception>
#include <new>
#include <string>

namespace rtl {

// Narrow text: bytes in the locale's character set, UTF-8 or Latin-1, read as
// characters by the rules of rtl/ansistrings.h.
using AnsiString = std::string;

// The root of every failure the program raises. Message() is the text the
// default report shows; Details(), empty unless the raiser knows the cause
// (the system's reason, the cell that failed), goes into the report's
// details, one click away, and never into its text.
class Exception : public std::exception {
 public:
  explicit Exception(AnsiString message) : message_(std::move(message)) {}
  Exception(AnsiString message, AnsiString details) : message_(std::move(message)), details_(std::move(details)) {}
  const AnsiString& Message() const noexcept { return message_; }
  const AnsiString& Details() const noexcept { return details_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  AnsiString message_;
  AnsiString details_;
};

class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
};

class ERangeError : public Exception {
 public:
  ERangeError() : Exception("Range check error") {}
};

class EInvalidOp : public Exception {
 public:
  EInvalidOp() : Exception("Invalid floating point operation") {}
};

class EConvertError : public Exception {
  using Exception::Exception;
};

class EStreamError : public Exception {
  using Exception::Exception;
};

// A file that cannot be opened: "Cannot open file <name as passed>", with why
// in its details.
class EFOpenError : public EStreamError {
  using EStreamError::EStreamError;
};

// A file that cannot be created: "Cannot create file <name as passed>", with
// why in its details.
class EFCreateError : public EStreamError {
  using EStreamError::EStreamError;
};

// A write to a file that fails part way (a full disk, a file too large):
// "Error writing file <name as passed>", with why in its details.
class EWriteError : public EStreamError {
  using EStreamError::EStreamError;
};

// The text a report shows for a failure: an Exception's message; for a
// failed allocation the same words as EOutOfMemory, not the type's own name;
// for any other failure what it says of itself.
inline AnsiString ExceptionMessage(const std::exception& failure) {
  if (const auto* own = dynamic_cast<const Exception*>(&failure)) return own->Message();
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return EOutOfMemory().Message();
  return failure.what();
}

}  // namespace rtl
