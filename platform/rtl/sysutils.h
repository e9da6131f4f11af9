#pragma once
// The runtime library's single-byte text and the failure types that the program
// raises and reports. It depends on nothing else of the program's, so the
// widget facade, the automation runtime and the data loader all build on it.

#include <cstdint>
#include <exception>
#include <string>

namespace vcl {

// Narrow text: bytes in the locale's character set, UTF-8 or Latin-1, read as
// characters by the rules of rtl/ansistrings.h.
using AnsiString = std::string;

// The root of every failure the program raises. Message() is what the default
// report shows.
class Exception : public std::exception {
 public:
  explicit Exception(AnsiString message) : message_(std::move(message)) {}
  const AnsiString& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  AnsiString message_;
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

// A file that cannot be opened: "Cannot open file <name as passed>", and on a
// second line why.
class EFOpenError : public EStreamError {
  using EStreamError::EStreamError;
};

}  // namespace vcl
