#pragma once
// Text between the client and the automation world.
//
// The client's text is single-byte and is read as Latin-1 (ISO 8859-1) on every
// machine: byte b is the character U+00bb. So single-byte to UTF-16 is exact,
// and UTF-16 to single-byte is exact for U+0000..U+00FF; every other character
// (a surrogate pair counting as one) becomes '?'.

#include <memory>
#include <string_view>

#include "ole/abi.h"
#include "vcl/rtl/sysutils.h"

namespace ole {

// A new BSTR holding the text; nullptr only when out of memory.
BSTR StringToOleStr(std::string_view text);

// The whole BSTR, length from its prefix, embedded zero characters included;
// nullptr reads as "".
vcl::AnsiString BstrToString(BSTR text);
// A zero-terminated UTF-16 text that need not be a BSTR.
vcl::AnsiString OleStrToString(const OLECHAR* text);
vcl::AnsiString OleStrToString(std::u16string_view text);

// Owns one BSTR.
struct BstrDeleter {
  void operator()(OLECHAR* text) const noexcept { SysFreeString(text); }
};
using UniqueBstr = std::unique_ptr<OLECHAR, BstrDeleter>;

}  // namespace ole
