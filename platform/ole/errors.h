#pragma once
// The failures the automation runtime raises: of automation values and arrays,
// and of automation calls. They derive from the runtime library's Exception,
// since the client catches and reports them as it does every other failure.

#include <cstdint>

#include "rtl/sysutils.h"

namespace ole {

// Failures of automation values and arrays.
class EVariantError : public rtl::Exception {
  using rtl::Exception::Exception;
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
class EOleError : public rtl::Exception {
  using rtl::Exception::Exception;
};

// A failing status code of an automation call.
class EOleSysError : public EOleError {
 public:
  EOleSysError(rtl::AnsiString message, std::int32_t errorCode)
      : EOleError(std::move(message)), errorCode_(errorCode) {}
  std::int32_t ErrorCode() const noexcept { return errorCode_; }

 private:
  std::int32_t errorCode_;
};

// An exception raised by the server inside a call (its description, scode,
// source, help file and help context).
class EOleException : public EOleSysError {
 public:
  EOleException(rtl::AnsiString message, std::int32_t errorCode, rtl::AnsiString source, rtl::AnsiString helpFile,
                std::int32_t helpContext)
      : EOleSysError(std::move(message), errorCode),
        source_(std::move(source)),
        helpFile_(std::move(helpFile)),
        helpContext_(helpContext) {}
  const rtl::AnsiString& Source() const noexcept { return source_; }
  const rtl::AnsiString& HelpFile() const noexcept { return helpFile_; }
  std::int32_t HelpContext() const noexcept { return helpContext_; }

 private:
  rtl::AnsiString source_;
  rtl::AnsiString helpFile_;
  std::int32_t helpContext_;
};

}  // namespace ole
