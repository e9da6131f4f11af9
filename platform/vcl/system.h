#pragma once
// The runtime library's names as the facade offers them: text, failures,
// formatting, string lists and the rest of platform/rtl, reached as vcl::
// names like the facade's own, as code written against the widget library
// expects to find them.

namespace rtl {}

namespace vcl {
using namespace rtl;
}  // namespace vcl
