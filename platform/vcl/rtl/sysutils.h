#pragma once
// The non-drawing half of the widget facade: single-byte text and the failure
// types that the program raises and reports. Nothing here links a widget library,
// so the automation runtime and the data loader's text rules build on it too.

#include <cstdint>
#include <exception>
#include <string>

namespace vcl {

// Narrow text: bytes in the locale's character set, UTF-8 or Latin-1, read as
// characters by the rules of vcl/rtl/ansistrings.h.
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

// Failures of automation values and arrays.
class EVariantError : public Exception {
  using Exception::Exception;
};
class EVariantTypeCastError : public EVariantError {
  using EVariantError::EVariantError;
};
class EVariantOverflowError : public EVariantError {
  using EVariantError::EVariantError;
};
class EVariantBadIndexError : public EVariantError {
 public:
  EVariantBadIndexError() : EVariantError("Variant array index out of bounds") {}
};

// Failures of automation calls.
class EOleError : public Exception {
  using Exception::Exception;
};

// A failing status code of an automation call.
class EOleSysError : public EOleError {
 public:
  EOleSysError(AnsiString message, std::int32_t errorCode)
      : EOleError(std::move(message)), errorCode_(errorCode) {}
  std::int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  std::int32_t errorCode_;
};

// An exception raised by the server inside a call (its description, scode,
// source, help file and help context).
class EOleException : public EOleSysError {
 public:
  EOleException(AnsiString message, std::int32_t errorCode, AnsiString source, AnsiString helpFile,
                std::int32_t helpContext)
      : EOleSysError(std::move(message), errorCode),
        source_(std::move(source)),
        helpFile_(std::move(helpFile)),
        helpContext_(helpContext) {}
  const AnsiString& Source() const noexcept { return source_; }
  const AnsiString& HelpFile() const noexcept { return helpFile_; }
  std::int32_t HelpContext() const noexcept { return helpContext_; }

 private:
  AnsiString source_;
  AnsiString helpFile_;
  std::int32_t helpContext_;
};

}  // namespace vcl
