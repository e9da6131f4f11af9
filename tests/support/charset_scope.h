#pragma once
// The character set of narrow text, chosen for the time of a test and then
// given back.

#include "rtl/ansistrings.h"
#include "vcl/system.h"

namespace scripted {

class CharSetScope {
 public:
  explicit CharSetScope(vcl::TAnsiCharSet charSet) : before_(vcl::SetAnsiCharSet(charSet)) {}
  CharSetScope(const CharSetScope&) = delete;
  CharSetScope& operator=(const CharSetScope&) = delete;
  ~CharSetScope() { vcl::SetAnsiCharSet(before_); }

 private:
  vcl::TAnsiCharSet before_;
};

}  // namespace scripted
