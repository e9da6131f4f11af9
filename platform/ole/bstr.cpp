#include "ole/bstr.h"

#include <string>

namespace ole {

BSTR StringToOleStr(std::string_view text) {
  if (text.size() > 0x3FFFFFF0u) return nullptr;
  BSTR result = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (!result) return nullptr;
  for (std::size_t i = 0; i < text.size(); ++i) {
    result[i] = static_cast<OLECHAR>(static_cast<unsigned char>(text[i]));
  }
  return result;
}

vcl::AnsiString OleStrToString(std::u16string_view text) {
  vcl::AnsiString result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c <= 0xFF) {
      result.push_back(static_cast<char>(static_cast<unsigned char>(c)));
    } else {
      result.push_back('?');
      const bool pair = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                        text[i + 1] <= 0xDFFF;
      if (pair) ++i;
    }
  }
  return result;
}

vcl::AnsiString BstrToString(BSTR text) {
  if (!text) return {};
  return OleStrToString(std::u16string_view(text, SysStringLen(text)));
}

vcl::AnsiString OleStrToString(const OLECHAR* text) {
  if (!text) return {};
  return OleStrToString(std::u16string_view(text));
}

}  // namespace ole
