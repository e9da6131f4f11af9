#include "ole/hresult.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ole/bstr.h"

namespace ole {
namespace {

struct TextCase {
  const char* name;
  HRESULT code;
  const char* text;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const TextCase& row, std::ostream* out) { *out << row.name; }

class HResultTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(HResultTextTest, GivesTheSystemsText) { EXPECT_EQ(HResultText(GetParam().code), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Codes, HResultTextTest,
    ::testing::Values(TextCase{"NoInterface", E_NOINTERFACE, "No such interface supported"},
                      TextCase{"TypeMismatch", DISP_E_TYPEMISMATCH, "Type mismatch"},
                      TextCase{"BadParamCount", DISP_E_BADPARAMCOUNT, "Invalid number of parameters"},
                      TextCase{"MemberNotFound", DISP_E_MEMBERNOTFOUND, "Member not found"},
                      TextCase{"UnknownName", DISP_E_UNKNOWNNAME, "Unknown name"},
                      TextCase{"Exception", DISP_E_EXCEPTION, "Exception occurred"},
                      TextCase{"Overflow", DISP_E_OVERFLOW, "Out of present range"},
                      TextCase{"ArrayLocked", DISP_E_ARRAYISLOCKED, "Memory is locked"},
                      TextCase{"OutOfMemory", E_OUTOFMEMORY, "Not enough storage is available to complete this operation"},
                      TextCase{"InvalidArg", E_INVALIDARG, "The parameter is incorrect"},
                      TextCase{"Unexpected", E_UNEXPECTED, "Catastrophic failure"},
                      TextCase{"ClassNotRegistered", REGDB_E_CLASSNOTREG, "Class not registered"},
                      TextCase{"NotInitialized", CO_E_NOTINITIALIZED, "CoInitialize has not been called"},
                      TextCase{"ClassString", CO_E_CLASSSTRING, "Invalid class string"},
                      TextCase{"DllNotFound", CO_E_DLLNOTFOUND, "DLL for class not found"},
                      TextCase{"ErrorInDll", CO_E_ERRORINDLL, "Error in the DLL"},
                      TextCase{"ClassNotAvailable", CLASS_E_CLASSNOTAVAILABLE, "ClassFactory cannot supply requested class"},
                      // No text of its own: the code in eight upper-case hex digits.
                      TextCase{"UnknownCode", MakeHResult(0x8004ABCD), "OLE error 8004ABCD"},
                      TextCase{"UnknownSmallCode", 0x2A, "OLE error 0000002A"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(GuidText, RoundTripsAndIsUpperCase) {
  GUID guid{};
  ASSERT_TRUE(ParseGuid("{47c0b768-939b-4a80-8170-ecbe0aa7c757}", &guid));
  EXPECT_EQ(guid.Data1, 0x47C0B768u);
  EXPECT_EQ(guid.Data2, 0x939Bu);
  EXPECT_EQ(guid.Data3, 0x4A80u);
  EXPECT_EQ(guid.Data4[0], 0x81);
  EXPECT_EQ(guid.Data4[1], 0x70);
  EXPECT_EQ(guid.Data4[7], 0x57);
  EXPECT_EQ(GuidToString(guid), "{47C0B768-939B-4A80-8170-ECBE0AA7C757}");
  EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
}

TEST(GuidText, RejectsEverythingElse) {
  const GUID sentinel = IID_IUnknown;
  for (const char* text : {"", "47C0B768-939B-4A80-8170-ECBE0AA7C757", "{47C0B768-939B-4A80-8170-ECBE0AA7C75}",
                           "{47C0B768-939B-4A80-8170-ECBE0AA7C7577}", "{47C0B768_939B-4A80-8170-ECBE0AA7C757}",
                           "{47C0B768-939B-4A80-8170-ECBE0AA7C75G}", "{+7C0B768-939B-4A80-8170-ECBE0AA7C757}",
                           " {47C0B768-939B-4A80-8170-ECBE0AA7C757}"}) {
    GUID guid = sentinel;
    EXPECT_FALSE(ParseGuid(text, &guid)) << text;
    EXPECT_TRUE(guid == sentinel) << text;
  }
}

TEST(GuidText, ClsidFromStringReportsABadString) {
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromString(u"{00020400-0000-0000-C000-000000000046}", &clsid), S_OK);
  EXPECT_TRUE(clsid == IID_IDispatch);
  EXPECT_EQ(CLSIDFromString(u"Velvorn_Runtime.DLL", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), CO_E_CLASSSTRING);
}

TEST(BstrText, Latin1BothWaysAndReplacementBeyondIt) {
  UniqueBstr text(StringToOleStr("caf\xE9 \xFF"));
  ASSERT_TRUE(text);
  EXPECT_EQ(SysStringLen(text.get()), 6u);
  EXPECT_EQ(text.get()[3], u'\u00E9');
  EXPECT_EQ(text.get()[5], u'\u00FF');
  EXPECT_EQ(BstrToString(text.get()), "caf\xE9 \xFF");
  // A character beyond Latin-1 and a surrogate pair each become one '?'.
  EXPECT_EQ(OleStrToString(u"a\u20ACb\U0001F600c"), "a?b?c");
  // A BSTR keeps embedded zero characters.
  UniqueBstr zero(SysAllocStringLen(u"a\0b", 3));
  EXPECT_EQ(BstrToString(zero.get()), std::string("a\0b", 3));
  EXPECT_EQ(BstrToString(nullptr), "");
}

}  // namespace
}  // namespace ole
