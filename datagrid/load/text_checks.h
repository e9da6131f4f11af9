#pragma once
// What the loader refuses at the start of a data file, and its messages: text
// that is not single-byte or UTF-8 (UTF-16 and UTF-32 by their byte order
// marks), and a file with nothing before its first zero byte (a file the user
// opened, one with a zero byte anywhere). A UTF-8 byte order mark is skipped.

#include <string_view>

#include "rtl/sysutils.h"
#include "vcl/system.h"

namespace load {

// The byte order mark of UTF-8, which the text starts after.
inline constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// The encoding that a text's first bytes mark as UTF-16 or UTF-32, or null.
const char* WideEncodingOf(std::string_view start);

// The text of a file's bytes `all`: without a UTF-8 byte order mark and up to
// its first NUL. Raises vcl::EStreamError, naming fileName, for UTF-16 or
// UTF-32 text and for a file that holds nothing before a NUL.
std::string_view TextOf(std::string_view all, const vcl::AnsiString& fileName);

// TextOf for a file the user opened, whose text is all of it: a zero byte
// past the start is refused too, naming its line, rather than ending the text,
// since what follows it would be left out without a word.
std::string_view OpenedTextOf(std::string_view all, const vcl::AnsiString& fileName);

}  // namespace load
