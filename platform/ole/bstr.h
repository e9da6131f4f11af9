#pragma once
// Text between the client and the automation world.
//
// The client's text is narrow, in the locale's character set, and is read and
// written by the rules of rtl/ansistrings.h: under a UTF-8 locale valid
// UTF-8 is decoded and any other text read byte for byte as Latin-1; under any
// other locale it is Latin-1 (ISO 8859-1), byte b being U+00bb. UTF-16 becomes
// UTF-8 under a UTF-8 locale (an unpaired surrogate '?') and otherwise Latin-1,
// every character beyond U+00FF (a surrogate pair counting as one) '?'.

#include <memory>
#include <string_view>

#include "ole/abi.h"
#include "rtl/sysutils.h"

namespace ole {

// A new BSTR holding the text; nullptr only when out of memory.
BSTR StringToOleStr(std::string_view text);

// The whole BSTR, length from its prefix, embedded zero characters included;
// nullptr reads as "".
rtl::AnsiString BstrToString(BSTR text);
// A zero-terminated UTF-16 text that need not be a BSTR.
rtl::AnsiString OleStrToString(const OLECHAR* text);
rtl::AnsiString OleStrToString(std::u16string_view text);

// Owns one BSTR.
struct BstrDeleter {
  void operator()(OLECHAR* text) const noexcept { SysFreeString(text); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrDeleter>;

}  // namespace ole
