/*
 * Checks the conversions that the OLE layer rests on: status codes to message text, GUIDs to and
 * from their braced form, and narrow strings to and from BSTRs. The status and BSTR checks run
 * from tables, each row naming its own test. The BSTR conversions depend on the character set in
 * force, so each of those tests holds a CharSetScope while it converts.
 */
#include "ole/hresult.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ole/bstr.h"
#include "rtl/ansistrings.h"
#include "tests/support/charset_scope.h"

namespace ole {
namespace {

// The text is compared whole, so it must be given as HResultText returns it, without a closing
// stop.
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
    ::testing::Values(
        TextCase{"NoInterface", E_NOINTERFACE, "No such interface supported"},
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
  // The first three fields are read as numbers, but Data4 holds bytes in the order they are
  // written: "8170" gives 0x81 then 0x70, and the final "57" lands in Data4[7].
  EXPECT_EQ(guid.Data1, 0x47C0B768u);
  EXPECT_EQ(guid.Data2, 0x939Bu);
  EXPECT_EQ(guid.Data3, 0x4A80u);
  EXPECT_EQ(guid.Data4[0], 0x81);
  EXPECT_EQ(guid.Data4[1], 0x70);
  EXPECT_EQ(guid.Data4[7], 0x57);
  EXPECT_EQ(GuidToString(guid), "{47C0B768-939B-4A80-8170-ECBE0AA7C757}");
  EXPECT_EQ(GuidToString(IID_IDispatch), "{00020400-0000-0000-C000-000000000046}");
}

// Beyond wrong lengths and separators, the list has a plus sign and a leading blank, which common
// number-reading functions would accept. The sentinel shows that a failed parse leaves the
// caller's GUID untouched.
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

// Guards against: a malformed class id read as some other id instead of reported.
TEST(GuidText, ClsidFromStringReportsABadString) {
  // Starts zeroed, so the match with IID_IDispatch must come from the parse. A null string is
  // reported like a malformed one.
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromString(u"{00020400-0000-0000-C000-000000000046}", &clsid), S_OK);
  EXPECT_TRUE(clsid == IID_IDispatch);
  EXPECT_EQ(CLSIDFromString(u"Velvorn_Runtime.DLL", &clsid), CO_E_CLASSSTRING);
  EXPECT_EQ(CLSIDFromString(nullptr, &clsid), CO_E_CLASSSTRING);
}

using scripted::CharSetScope;

// The way back is listed apart from the narrow text because the two can differ. Under UTF-8 the
// lone byte F4 is read as U+00F4 and written back as the two bytes C3 B4.
struct BstrCase {
  const char* name;
  rtl::TAnsiCharSet charSet;
  std::string narrow;
  std::u16string wide;  // what the narrow text becomes
  std::string back;     // what the wide text becomes again
};

void PrintTo(const BstrCase& row, std::ostream* out) { *out << row.name; }

class BstrText : public ::testing::TestWithParam<BstrCase> {};

TEST_P(BstrText, ConvertsByTheCharacterSet) {
  const BstrCase& c = GetParam();
  CharSetScope charSet(c.charSet);
  UniqueBstr text(StringToOleStr(c.narrow));
  ASSERT_TRUE(text);
  // The length comes from the BSTR itself, since stopping at the first zero character would cut
  // "a\0b" to "a".
  EXPECT_EQ(std::u16string(text.get(), SysStringLen(text.get())), c.wide);
  EXPECT_EQ(BstrToString(text.get()), c.back);
}

using rtl::TAnsiCharSet;

// The rejected UTF-8 forms are an overlong encoding (C0 AF), an encoded surrogate (ED A0 80) and a
// sequence missing its last byte (E7 B5). U+1F600 takes four bytes on the narrow side and a
// surrogate pair on the wide side.
INSTANTIATE_TEST_SUITE_P(
    Texts, BstrText,
    ::testing::Values(
        BstrCase{"Latin1Letters", TAnsiCharSet::Latin1, "caf\xE9 \xFF", u"caf\u00E9 \u00FF", "caf\xE9 \xFF"},
        BstrCase{"Latin1ReadsUtf8BytesAsLetters", TAnsiCharSet::Latin1, "\xC3\xB4", u"\u00C3\u00B4", "\xC3\xB4"},
        BstrCase{"Utf8Decoded", TAnsiCharSet::Utf8, "Cl\xC3\xB4ture", u"Cl\u00F4ture", "Cl\xC3\xB4ture"},
        BstrCase{"Utf8BeyondTheBasicPlane", TAnsiCharSet::Utf8, "\xE7\xB5\x82\xF0\x9F\x98\x80", u"\u7D42\U0001F600",
                 "\xE7\xB5\x82\xF0\x9F\x98\x80"},
        // Not valid UTF-8: every byte is shown as its Latin-1 letter; written
        // back, the letters are UTF-8.
        BstrCase{"Utf8FallsBackToLatin1", TAnsiCharSet::Utf8, "Cl\xF4ture", u"Cl\u00F4ture", "Cl\xC3\xB4ture"},
        BstrCase{"Utf8OverlongIsNotUtf8", TAnsiCharSet::Utf8, "\xC0\xAF", u"\u00C0\u00AF", "\xC3\x80\xC2\xAF"},
        BstrCase{"Utf8SurrogateIsNotUtf8", TAnsiCharSet::Utf8, "\xED\xA0\x80", u"\u00ED\u00A0\u0080",
                 "\xC3\xAD\xC2\xA0\xC2\x80"},
        BstrCase{"Utf8CutShortIsNotUtf8", TAnsiCharSet::Utf8, "\xE7\xB5", u"\u00E7\u00B5", "\xC3\xA7\xC2\xB5"},
        BstrCase{"AsciiAlike", TAnsiCharSet::Utf8, std::string("a\0b", 3), std::u16string(u"a\0b", 3),
                 std::string("a\0b", 3)}),
    [](const auto& row) { return std::string(row.param.name); });

// Guards against: a character the set cannot hold dropped or written as several bytes of garbage.
TEST(BstrText, CharactersTheSetCannotHoldBecomeOneQuestionMarkEach) {
  {
    // The enclosing block ends this scope before the UTF-8 one below begins.
    CharSetScope charSet(TAnsiCharSet::Latin1);
    // A character beyond Latin-1 and a surrogate pair each become one '?'.
    EXPECT_EQ(OleStrToString(u"a\u20ACb\U0001F600c"), "a?b?c");
  }
  CharSetScope charSet(TAnsiCharSet::Utf8);
  // The expected text is split because a hex escape takes in every hex digit that follows:
  // unsplit, "\xAC" and the letter b would be read as one escape.
  EXPECT_EQ(OleStrToString(u"a\u20ACb\U0001F600c"),
            "a\xE2\x82\xAC"
            "b\xF0\x9F\x98\x80"
            "c");
  // Only a surrogate without its partner cannot be written.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  // 0xD800 is followed by a letter and 0xDC00 comes after one, so neither has a partner. Each
  // becomes one question mark, and the four units give four characters.
  EXPECT_EQ(OleStrToString(lone), "a?b?");
  // A BSTR keeps embedded zero characters.
  UniqueBstr zero(SysAllocStringLen(u"a\0b", 3));
  EXPECT_EQ(BstrToString(zero.get()), std::string("a\0b", 3));
  // A null BSTR stands for the empty string, so it converts without an error.
  EXPECT_EQ(BstrToString(nullptr), "");
}

}  // namespace
}  // namespace ole
