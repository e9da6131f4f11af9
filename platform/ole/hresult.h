#pragma once
// Status codes as text, and GUIDs as text.

#include <string_view>

#include "ole/abi.h"
#include "rtl/sysutils.h"

namespace ole {

// The system's text for a status code, without a trailing full stop, e.g.
// "Type mismatch" for DISP_E_TYPEMISMATCH. A code without a text of its own
// reads "OLE error 8000FFFE" (eight upper-case hexadecimal digits).
rtl::AnsiString HResultText(HRESULT hr);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}": exactly 38 characters, hexadecimal
// digits of either case. False (and *guid untouched) for anything else.
bool ParseGuid(std::string_view text, GUID* guid);

// The same form with upper-case digits.
rtl::AnsiString GuidToString(const GUID& guid);

// The automation entry point: CO_E_CLASSSTRING for text that is not a GUID.
HRESULT CLSIDFromString(const OLECHAR* text, CLSID* clsid);

}  // namespace ole
