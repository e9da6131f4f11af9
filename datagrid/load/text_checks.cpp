/*
 * Narrows a file's raw bytes to a view of its text, or raises an error naming the file.
 * OpenedTextOf builds on TextOf, which asks WideEncodingOf first; the views point into the
 * caller's bytes, which must outlive them.
 */
#include "datagrid/load/text_checks.h"

#include <string>

#include "datagrid/load/parts.h"

namespace load {

const char* WideEncodingOf(std::string_view start) {
  struct Mark {
    std::string_view bytes;
    const char* encoding;
  };
  // The UTF-32 marks come first, since FF FE 00 00 also starts with UTF-16's FF FE. Their lengths
  // are given because a plain literal would end at its first zero.
  static constexpr Mark kMarks[] = {
      {std::string_view("\xFF\xFE\0\0", 4), "UTF-32 (little-endian)"},
      {std::string_view("\0\0\xFE\xFF", 4), "UTF-32 (big-endian)"},
      {"\xFF\xFE", "UTF-16 (little-endian)"},
      {"\xFE\xFF", "UTF-16 (big-endian)"},
  };
  for (const Mark& mark : kMarks)
    if (start.starts_with(mark.bytes)) return mark.encoding;
  return nullptr;
}

std::string_view TextOf(std::string_view all, const vcl::AnsiString& fileName) {
  if (const char* encoding = WideEncodingOf(all))
    throw vcl::EStreamError("Cannot load file " + fileName + ": it is " + encoding +
                            " text; save it as UTF-8 or as single-byte text");
  std::string_view result = all;
  if (result.starts_with(kUtf8Mark)) result.remove_prefix(kUtf8Mark.size());
  const std::size_t nul = result.find('\0');
  if (nul == 0)
    throw vcl::EStreamError("Cannot load file " + fileName + ": it begins with a zero byte, so it holds no text");
  // Without a NUL, nul is npos and substr keeps everything.
  return result.substr(0, nul);
}

std::string_view OpenedTextOf(std::string_view all, const vcl::AnsiString& fileName) {
  const std::string_view text = TextOf(all, fileName);
  const std::string_view rest = all.substr(static_cast<std::size_t>(text.data() - all.data()));
  if (text.size() < rest.size()) {
    const std::size_t line = CountLinesStartingIn(rest.data(), rest.size(), 0, text.size() + 1);
    throw vcl::EStreamError("Cannot load file " + fileName + ": line " + std::to_string(line) +
                            " holds a zero byte, which text does not");
  }
  return text;
}

}  // namespace load
