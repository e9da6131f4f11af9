/*
 * Converts between the client's narrow text and UTF-16, allocating BSTRs that the caller must
 * free.
 */
#include "ole/bstr.h"

#include <string>

#include "rtl/ansistrings.h"

namespace ole {

BSTR StringToOleStr(std::string_view text) {
  // AnsiToWide yields at most one UTF-16 unit per byte, so 0x3FFFFFF0 units take 0x7FFFFFE0 bytes,
  // just within SysAllocStringLen's limit.
  if (text.size() > 0x3FFFFFF0u) return nullptr;
  std::u16string wide;
  try {
    wide = rtl::AnsiToWide(text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

rtl::AnsiString OleStrToString(std::u16string_view text) { return rtl::WideToAnsi(text); }

rtl::AnsiString BstrToString(BSTR text) {
  if (!text) return {};
  return OleStrToString(std::u16string_view(text, SysStringLen(text)));
}

rtl::AnsiString OleStrToString(const OLECHAR* text) {
  if (!text) return {};
  return OleStrToString(std::u16string_view(text));
}

}  // namespace ole
