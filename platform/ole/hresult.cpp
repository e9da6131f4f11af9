/*
 * Turns status codes into message text, and GUIDs into their braced text form and back. Parsing
 * goes from CLSIDFromString, which narrows UTF-16, through ParseGuid, which checks the layout
 * before ReadHex extracts the fields. GuidToString writes that same layout in upper case, so its
 * output parses back to an equal GUID. The functions share no mutable state and can be called in
 * any order.
 */
#include "ole/hresult.h"

#include <array>
#include <cstdio>

#include "ole/bstr.h"

namespace ole {

namespace {

// Holds only a pointer to the text, so entries use string literals, which last as long as the
// program.
struct CodeText {
  HRESULT code;
  const char* text;
};

// Every code the runtime returns, plus the ones a server commonly reports.
constexpr std::array kCodeTexts{
    CodeText{S_OK, "The operation completed successfully"},
    CodeText{S_FALSE, "Incorrect function"},
    CodeText{E_NOTIMPL, "Not implemented"},
    CodeText{E_NOINTERFACE, "No such interface supported"},
    CodeText{E_POINTER, "Invalid pointer"},
    CodeText{E_ABORT, "Operation aborted"},
    CodeText{E_FAIL, "Unspecified error"},
    CodeText{E_UNEXPECTED, "Catastrophic failure"},
    CodeText{E_ACCESSDENIED, "Access is denied"},
    CodeText{E_OUTOFMEMORY, "Not enough storage is available to complete this operation"},
    CodeText{E_INVALIDARG, "The parameter is incorrect"},
    CodeText{CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
    CodeText{CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
    CodeText{REGDB_E_CLASSNOTREG, "Class not registered"},
    CodeText{CO_E_NOTINITIALIZED, "CoInitialize has not been called"},
    CodeText{CO_E_CLASSSTRING, "Invalid class string"},
    CodeText{CO_E_DLLNOTFOUND, "DLL for class not found"},
    CodeText{CO_E_ERRORINDLL, "Error in the DLL"},
    CodeText{RPC_E_INVALID_DATAPACKET, "The server sent a reply this program cannot read"},
    CodeText{RPC_E_CHANGED_MODE, "Cannot change thread mode after it is set"},
    CodeText{RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients"},
    CodeText{RPC_E_TIMEOUT, "This operation returned because the timeout period expired"},
    CodeText{CO_E_SERVER_EXEC_FAILURE, "Server execution failed"},
    CodeText{HRESULT_FILE_NOT_FOUND, "The system cannot find the file specified"},
    CodeText{DISP_E_UNKNOWNINTERFACE, "Unknown interface"},
    CodeText{DISP_E_MEMBERNOTFOUND, "Member not found"},
    CodeText{DISP_E_PARAMNOTFOUND, "Parameter not found"},
    CodeText{DISP_E_TYPEMISMATCH, "Type mismatch"},
    CodeText{DISP_E_UNKNOWNNAME, "Unknown name"},
    CodeText{DISP_E_NONAMEDARGS, "No named arguments"},
    CodeText{DISP_E_BADVARTYPE, "Bad variable type"},
    CodeText{DISP_E_EXCEPTION, "Exception occurred"},
    CodeText{DISP_E_OVERFLOW, "Out of present range"},
    CodeText{DISP_E_BADINDEX, "Invalid index"},
    CodeText{DISP_E_ARRAYISLOCKED, "Memory is locked"},
    CodeText{DISP_E_BADPARAMCOUNT, "Invalid number of parameters"},
    CodeText{DISP_E_PARAMNOTOPTIONAL, "Parameter not optional"},
};

// Returns -1 for a non-digit, which keeps it distinct from the value of '0'.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 2 * bytes hexadecimal digits at text[pos].
bool ReadHex(std::string_view text, std::size_t pos, int digits, std::uint64_t* value) {
  // Nothing here checks bounds: the caller guarantees that pos + digits stays within text. Sixteen
  // digits are the most that fit the result, and *value is written only on success.
  std::uint64_t result = 0;
  for (int i = 0; i < digits; ++i) {
    const int v = HexValue(text[pos + static_cast<std::size_t>(i)]);
    if (v < 0) return false;
    // Each digit moves the earlier ones up four bits: "1F" gives 1, then 16 | 15 = 31.
    result = (result << 4) | static_cast<std::uint64_t>(v);
  }
  *value = result;
  return true;
}

}  // namespace

rtl::AnsiString HResultText(HRESULT hr) {
  for (const CodeText& entry : kCodeTexts) {
    if (entry.code == hr) return entry.text;
  }
  char buffer[32];
  // The unsigned cast prints a negative code as its eight-digit bit pattern; an unlisted code 2
  // gives "OLE error 00000002".
  std::snprintf(buffer, sizeof buffer, "OLE error %.8X", static_cast<unsigned>(hr));
  return buffer;
}

// Accepts exactly the braced form, in either letter case and without surrounding spaces. On
// failure *guid keeps its old value.
bool ParseGuid(std::string_view text, GUID* guid) {
  // 32 digits, 4 dashes and 2 braces make 38. Testing the size first keeps front(), back() and
  // every fixed position below in range.
  if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  for (std::size_t dash : {9u, 14u, 19u, 24u}) {
    if (text[dash] != '-') return false;
  }
  std::uint64_t d1, d2, d3, d4a, d4b;
  // Each group starts one past a brace or dash; the last covers positions 25 to 36, just before
  // the closing brace.
  if (!ReadHex(text, 1, 8, &d1) || !ReadHex(text, 10, 4, &d2) || !ReadHex(text, 15, 4, &d3) ||
      !ReadHex(text, 20, 4, &d4a) || !ReadHex(text, 25, 12, &d4b)) {
    return false;
  }
  GUID result;
  result.Data1 = static_cast<std::uint32_t>(d1);
  result.Data2 = static_cast<std::uint16_t>(d2);
  result.Data3 = static_cast<std::uint16_t>(d3);
  // Data4 keeps its bytes in text order, high byte first: "C000" is stored as C0, 00.
  result.Data4[0] = static_cast<std::uint8_t>(d4a >> 8);
  result.Data4[1] = static_cast<std::uint8_t>(d4a);
  for (int i = 0; i < 6; ++i) {
    // The shift falls from 40 to 0, so "000000000046" puts 0x46 in Data4[7].
    result.Data4[2 + i] = static_cast<std::uint8_t>(d4b >> (8 * (5 - i)));
  }
  *guid = result;
  return true;
}

rtl::AnsiString GuidToString(const GUID& guid) {
  // The text takes 38 characters and a terminator, 39 in all.
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), static_cast<unsigned>(guid.Data2), static_cast<unsigned>(guid.Data3),
                guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6],
                guid.Data4[7]);
  return buffer;
}

HRESULT CLSIDFromString(const OLECHAR* text, CLSID* clsid) {
  // Tested before text, so two null arguments give E_POINTER.
  if (!clsid) return E_POINTER;
  if (!text) return CO_E_CLASSSTRING;
  // A GUID is ASCII: any other character reads as a byte no GUID contains.
  return ParseGuid(OleStrToString(text), clsid) ? S_OK : CO_E_CLASSSTRING;
}

}  // namespace ole
