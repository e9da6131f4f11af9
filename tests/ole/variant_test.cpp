/*
 * Checks how OleVariant and the Automation variant calls convert, copy, clear, add and name
 * values. Small factory functions build variants of chosen kinds, and table rows hold such
 * factories rather than finished values, so a variant is made only when its test body runs. Each
 * row then passes through one parameterised test that converts or adds and compares the outcome,
 * either a value or an exception with its full message. The lifetime tests instead follow
 * reference counts and buffer addresses. The by-reference rows share a few namespace-level
 * variables, so no test may change or free those.
 */
#include "ole/variant.h"
#include "tests/support/expect_failure.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <functional>
#include <limits>

#include "ole/bstr.h"
#include "ole/olevariant.h"
#include "ole/safearray.h"

namespace ole {
namespace {

using Make = std::function<OleVariant()>;

// Stores the payload through the 64-bit member of the union, which the other members overlay. A
// narrower kind therefore sees only part of the bits: a VT_ERROR value reads its 32-bit code from
// the low half on a little-endian machine. With no payload given the bits are zero, which suits
// kinds where only the tag matters.
OleVariant Of(VARTYPE vt, std::int64_t bits = 0) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  v.llVal = bits;
  return OleVariant::Attach(v);
}
OleVariant Currency(std::int64_t scaled) { return Of(VT_CY, scaled); }
// Takes days counted from 30 December 1899, with the time of day as the fraction. The double goes
// through its own union member, because passing it to Of would convert it to a whole number and
// lose the fraction.
OleVariant Date(double days) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DATE;
  v.date = days;
  return OleVariant::Attach(v);
}
OleVariant I8(std::int64_t value) { return Of(VT_I8, value); }
// Writes the 16-bit member directly, so a negative value keeps its sign without depending on how
// it overlays the wider one.
OleVariant I2(std::int16_t value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I2;
  v.iVal = value;
  return OleVariant::Attach(v);
}
// Builds a one-dimensional array of two elements whose lower bound is 1, so the valid indices are
// 1 and 2, not 0 and 1.
OleVariant ArrayOfDoubles() {
  SAFEARRAYBOUND bound{2, 1};
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_R8;
  v.parray = SafeArrayCreate(VT_R8, 1, &bound);
  return OleVariant::Attach(v);
}

// Values held by reference need a variable that outlives the test.
LONG referencedLong = 5;
// Shared by the by-reference rows and the copy test below. Variants tagged VT_BYREF only point at
// it, so clearing them leaves this text allocated.
BSTR referencedText = StringToOleStr("by reference");
// The lambda lets VariantInit run before the tag and value are set while still initialising the
// variable in one expression.
VARIANT referencedVariant = [] {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_R8;
  v.dblVal = 2.5;
  return v;
}();
// Gives a variant that points at another variant, so a conversion has to follow the pointer and
// then convert the inner double 2.5.
OleVariant VariantByRef() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_VARIANT | VT_BYREF;
  v.pvarVal = &referencedVariant;
  return OleVariant::Attach(v);
}
OleVariant TextByRef() {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR | VT_BYREF;
  v.pbstrVal = &referencedText;
  return OleVariant::Attach(v);
}

// One row of a successful conversion: the factory runs inside the test, and the result must equal
// the expected value exactly.
template <class T>
struct Success {
  const char* name;
  Make value;
  T expected;
};

// googletest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as Success.
template <class T>
void PrintTo(const Success<T>& row, std::ostream* out) {
  *out << row.name;
}

// Supplies the suffix of the test's name. googletest requires these to be unique within a suite
// and made of letters, digits or underscores, which limits what a row's name may contain.
template <class T>
std::string CaseName(const ::testing::TestParamInfo<Success<T>>& info) {
  return info.param.name;
}

class ToStringTest : public ::testing::TestWithParam<Success<const char*>> {};
TEST_P(ToStringTest, Converts) { EXPECT_EQ(GetParam().value().AsString(), GetParam().expected); }
// Text forms do not depend on a locale: currency drops trailing zeros, so 15000 reads 1.5, and a
// date at midnight omits its time. Day 2.0 is two days after 30 December 1899, hence 1900-01-01,
// and the .75 in 45000.75 is 18 of 24 hours, hence 18:00:00.
INSTANTIATE_TEST_SUITE_P(
    Values, ToStringTest,
    ::testing::Values(Success<const char*>{"Empty", [] { return OleVariant(); }, ""},
                      Success<const char*>{"Text", [] { return OleVariant("abc \xC3\xA9"); }, "abc \xC3\xA9"},
                      Success<const char*>{"Integer", [] { return OleVariant(-42); }, "-42"},
                      Success<const char*>{"Smallint", [] { return I2(7); }, "7"},
                      Success<const char*>{"Int64", [] { return I8(-9000000000LL); }, "-9000000000"},
                      Success<const char*>{"DoubleShortest", [] { return OleVariant(0.1); }, "0.1"},
                      Success<const char*>{"True", [] { return OleVariant(true); }, "True"},
                      Success<const char*>{"False", [] { return OleVariant(false); }, "False"},
                      Success<const char*>{"Currency", [] { return Currency(-12345); }, "-1.2345"},
                      Success<const char*>{"CurrencyTrimmed", [] { return Currency(15000); }, "1.5"},
                      Success<const char*>{"DateOnly", [] { return Date(2.0); }, "1900-01-01"},
                      Success<const char*>{"DateAndTime", [] { return Date(45000.75); }, "2023-03-15 18:00:00"},
                      Success<const char*>{"TextByRef", TextByRef, "by reference"},
                      Success<const char*>{"VariantByRef", VariantByRef, "2.5"}),
    CaseName<const char*>);

class ToIntegerTest : public ::testing::TestWithParam<Success<LONG>> {};
TEST_P(ToIntegerTest, Converts) { EXPECT_EQ(GetParam().value().AsInteger(), GetParam().expected); }
// Rounding comes before the range check: 2147483647.4 rounds down to the largest LONG and fits.
// Currency and decimal text round like doubles, so 25000 (2.5) gives 2 and 35000 (3.5) gives 4.
// True becomes -1, the Automation value of true, not 1. The smallest LONG is written as a
// subtraction because 2147483648 does not fit a 32-bit int literal.
INSTANTIATE_TEST_SUITE_P(
    Values, ToIntegerTest,
    ::testing::Values(Success<LONG>{"Empty", [] { return OleVariant(); }, 0},
                      Success<LONG>{"Integer", [] { return OleVariant(-7); }, -7},
                      // Halves round to even.
                      Success<LONG>{"HalfDown", [] { return OleVariant(2.5); }, 2},
                      Success<LONG>{"HalfUp", [] { return OleVariant(3.5); }, 4},
                      Success<LONG>{"NegativeHalf", [] { return OleVariant(-2.5); }, -2},
                      Success<LONG>{"Nearest", [] { return OleVariant(2.6); }, 3},
                      Success<LONG>{"LargestDouble", [] { return OleVariant(2147483647.4); }, 2147483647},
                      Success<LONG>{"Text", [] { return OleVariant(" 12 "); }, 12},
                      Success<LONG>{"DecimalText", [] { return OleVariant("2.5"); }, 2},
                      Success<LONG>{"True", [] { return OleVariant(true); }, -1},
                      Success<LONG>{"CurrencyHalfEven", [] { return Currency(25000); }, 2},
                      Success<LONG>{"CurrencyHalfUp", [] { return Currency(35000); }, 4},
                      Success<LONG>{"Int64InRange", [] { return I8(-2147483648LL); }, -2147483647 - 1},
                      Success<LONG>{"LongByRef", [] { return OleVariant::ByRef(&referencedLong); }, 5}),
    CaseName<LONG>);

class ToBooleanTest : public ::testing::TestWithParam<Success<bool>> {};
TEST_P(ToBooleanTest, Converts) { EXPECT_EQ(GetParam().value().AsBoolean(), GetParam().expected); }
// Numbers are compared with zero without rounding first, so 0.001 is true although it would round
// to 0. Text may be the words true or false, in any case and with spaces around them, or a number;
// other words such as "yes" are refused in the failure table below.
INSTANTIATE_TEST_SUITE_P(Values, ToBooleanTest,
                         ::testing::Values(Success<bool>{"Empty", [] { return OleVariant(); }, false},
                                           Success<bool>{"Zero", [] { return OleVariant(0); }, false},
                                           Success<bool>{"Two", [] { return OleVariant(2); }, true},
                                           Success<bool>{"DoubleZero", [] { return OleVariant(0.0); }, false},
                                           Success<bool>{"SmallDouble", [] { return OleVariant(0.001); }, true},
                                           Success<bool>{"TrueText", [] { return OleVariant("tRuE"); }, true},
                                           Success<bool>{"FalseText", [] { return OleVariant(" False "); }, false},
                                           Success<bool>{"NumberText", [] { return OleVariant("-1"); }, true},
                                           Success<bool>{"ZeroText", [] { return OleVariant("0"); }, false},
                                           Success<bool>{"Boolean", [] { return OleVariant(true); }, true}),
                         CaseName<bool>);

class ToDoubleTest : public ::testing::TestWithParam<Success<double>> {};
TEST_P(ToDoubleTest, Converts) { EXPECT_EQ(GetParam().value().AsDouble(), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Values, ToDoubleTest,
                         ::testing::Values(Success<double>{"Empty", [] { return OleVariant(); }, 0.0},
                                           Success<double>{"Integer", [] { return OleVariant(-99); }, -99.0},
                                           Success<double>{"Double", [] { return OleVariant(0.25); }, 0.25},
                                           Success<double>{"Text", [] { return OleVariant("1.5e3"); }, 1500.0},
                                           Success<double>{"True", [] { return OleVariant(true); }, -1.0},
                                           Success<double>{"Currency", [] { return Currency(12345); }, 1.2345},
                                           Success<double>{"Date", [] { return Date(3.25); }, 3.25},
                                           Success<double>{"VariantByRef", VariantByRef, 2.5}),
                         CaseName<double>);

// Selects which conversion method the failure test calls.
enum class Target { String, Integer, Boolean, Double };
// Selects the exception expected: Cast for a value with no meaning in the target kind, Overflow
// for a number the target cannot hold.
enum class Failure { Cast, Overflow };

struct FailureCase {
  const char* name;
  Make value;
  Target target;
  Failure failure;
  // The complete message, naming the source kind first and the target kind second.
  const char* message;
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class ConversionFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConversionFailureTest, RaisesTheFailureNamingBothKinds) {
  const FailureCase& c = GetParam();
  const OleVariant value = c.value();
  // The results are dropped, since only the exception matters here. A new Target needs a case in
  // this switch, or its rows would convert nothing and fail with "no failure".
  const auto convert = [&] {
    switch (c.target) {
      case Target::String:
        value.AsString();
        break;
      case Target::Integer:
        value.AsInteger();
        break;
      case Target::Boolean:
        value.AsBoolean();
        break;
      case Target::Double:
        value.AsDouble();
        break;
    }
  };
  // Which handler runs shows what was really thrown, and the check inside compares that with the
  // row. An exception of some other type passes both handlers and googletest reports it as a
  // failure of the test.
  try {
    convert();
    ADD_FAILURE() << "no failure";
  } catch (const ole::EVariantTypeCastError& e) {
    EXPECT_EQ(c.failure, Failure::Cast);
    EXPECT_EQ(e.Message(), c.message);
  } catch (const ole::EVariantOverflowError& e) {
    EXPECT_EQ(c.failure, Failure::Overflow);
    EXPECT_EQ(e.Message(), c.message);
  }
}

// The limits are chosen closely. 2147483647.5 lies halfway and rounds to the even 2147483648, one
// past the largest LONG, whereas 2147483647.4 succeeds in the table above. Not-a-number counts as
// overflow, not as a bad cast. Text that is no number, including "12abc" with its trailing letters
// and the empty text, is a cast failure, while well-formed text that is too large, such as "1e400"
// for a double or "5000000000" for an integer, is an overflow.
INSTANTIATE_TEST_SUITE_P(
    Values, ConversionFailureTest,
    ::testing::Values(
        FailureCase{"NullToString", OleVariant::Null, Target::String, Failure::Cast,
                    "Could not convert variant of type (Null) into type (String)"},
        FailureCase{"NullToInteger", OleVariant::Null, Target::Integer, Failure::Cast,
                    "Could not convert variant of type (Null) into type (Integer)"},
        FailureCase{"NullToBoolean", OleVariant::Null, Target::Boolean, Failure::Cast,
                    "Could not convert variant of type (Null) into type (Boolean)"},
        FailureCase{"NullToDouble", OleVariant::Null, Target::Double, Failure::Cast,
                    "Could not convert variant of type (Null) into type (Double)"},
        FailureCase{"WordToInteger", [] { return OleVariant("abc"); }, Target::Integer, Failure::Cast,
                    "Could not convert variant of type (OleStr) into type (Integer)"},
        FailureCase{"WordToDouble", [] { return OleVariant("12abc"); }, Target::Double, Failure::Cast,
                    "Could not convert variant of type (OleStr) into type (Double)"},
        FailureCase{"EmptyTextToDouble", [] { return OleVariant(""); }, Target::Double, Failure::Cast,
                    "Could not convert variant of type (OleStr) into type (Double)"},
        FailureCase{"WordToBoolean", [] { return OleVariant("yes"); }, Target::Boolean, Failure::Cast,
                    "Could not convert variant of type (OleStr) into type (Boolean)"},
        FailureCase{"NullObjectToString", [] { return OleVariant(static_cast<IDispatch*>(nullptr)); }, Target::String,
                    Failure::Cast, "Could not convert variant of type (Dispatch) into type (String)"},
        FailureCase{"ErrorToDouble", [] { return Of(VT_ERROR, 0x80020004); }, Target::Double, Failure::Cast,
                    "Could not convert variant of type (Error) into type (Double)"},
        FailureCase{"ArrayToString", ArrayOfDoubles, Target::String, Failure::Cast,
                    "Could not convert variant of type (Array Double) into type (String)"},
        FailureCase{"BigDoubleToInteger", [] { return OleVariant(3e9); }, Target::Integer, Failure::Overflow,
                    "Overflow while converting variant of type (Double) into type (Integer)"},
        FailureCase{"RoundsPastTheTop", [] { return OleVariant(2147483647.5); }, Target::Integer, Failure::Overflow,
                    "Overflow while converting variant of type (Double) into type (Integer)"},
        FailureCase{"NotANumberToInteger", [] { return OleVariant(std::nan("")); }, Target::Integer, Failure::Overflow,
                    "Overflow while converting variant of type (Double) into type (Integer)"},
        FailureCase{"BigInt64ToInteger", [] { return I8(1LL << 40); }, Target::Integer, Failure::Overflow,
                    "Overflow while converting variant of type (Int64) into type (Integer)"},
        FailureCase{"HugeTextToDouble", [] { return OleVariant("1e400"); }, Target::Double, Failure::Overflow,
                    "Overflow while converting variant of type (OleStr) into type (Double)"},
        FailureCase{"BigTextToInteger", [] { return OleVariant("5000000000"); }, Target::Integer, Failure::Overflow,
                    "Overflow while converting variant of type (OleStr) into type (Integer)"}),
    [](const auto& row) { return std::string(row.param.name); });

// A value whose kind the runtime does not know is refused, not misread.
// Guards against: a value of an unknown kind misread as some other kind instead of refused.
TEST(Conversion, UnknownKindIsAVariantError) {
  const OleVariant value = Of(0x0FFE);
  EXPECT_THROW(value.AsString(), ole::EVariantError);
}

// Counts references, to see that values hold and release objects.
class CountingObject : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return ++references; }
  // Only counts and never deletes, because the test keeps the object on the stack.
  ULONG Release() override { return --references; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, void**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  // Starts at 1 for the test's own reference, so the first variant to hold the object raises it to
  // 2.
  ULONG references = 1;
};

// Guards against: a copy sharing its original's text or reference, which then is freed twice.
TEST(VariantLifetime, CopiesOwnTheirTextAndReferences) {
  // Declared outside the inner block so that it outlives the variants, which release it as they go
  // out of scope.
  CountingObject object;
  {
    OleVariant held(&object);
    EXPECT_EQ(object.references, 2u);
    OleVariant copy = held;
    EXPECT_EQ(object.references, 3u);
    // A move hands the reference over without counting again: the total stays at 3 and the source
    // becomes empty, so it has nothing to release later.
    OleVariant moved = std::move(copy);
    EXPECT_EQ(object.references, 3u);
    EXPECT_TRUE(copy.IsEmpty());
    // Assigning over a held object must release it, which brings the count from 3 to 2 and leaves
    // held as the only variant still referring to it.
    moved = OleVariant(1);
    EXPECT_EQ(object.references, 2u);
  }
  // Only the test's own reference remains. A higher count would mean a leak, a lower one a double
  // release.
  EXPECT_EQ(object.references, 1u);

  OleVariant text("abc");
  OleVariant copy = text;
  // Compares the addresses, not the characters: each variant needs its own buffer, since each
  // frees its text.
  EXPECT_NE(copy.Raw().bstrVal, text.Raw().bstrVal);
  EXPECT_EQ(copy.AsString(), "abc");
  // The alias makes the next line a self-assignment without writing the same name on both sides,
  // which some compilers warn about.
  const OleVariant& same = copy;
  copy = same;  // self-assignment keeps the value
  EXPECT_EQ(copy.AsString(), "abc");
}

// Guards against: a copied array sharing its original's memory, or a locked array freed.
TEST(VariantLifetime, CopiesAnArrayDeeplyAndLeavesALockedOneAlone) {
  OleVariant array = ArrayOfDoubles();
  SAFEARRAY* original = array.Raw().parray;
  // The array's lower bound is 1, so this index names its first element.
  const LONG one = 1;
  const double value = 4.5;
  ASSERT_EQ(SafeArrayPutElement(original, &one, &value), S_OK);
  OleVariant copy = array;
  // Different addresses show a new array, and reading 4.5 from it below shows that the elements
  // were copied too.
  ASSERT_NE(copy.Raw().parray, original);
  double read = 0;
  ASSERT_EQ(SafeArrayGetElement(copy.Raw().parray, &one, &read), S_OK);
  EXPECT_EQ(read, 4.5);

  // This is a plain structure copy, so raw and copy refer to the same array. That is acceptable
  // only because the clear below is expected to fail; if it succeeded, copy would be left pointing
  // at freed memory.
  VARIANT raw = copy.Raw();
  ASSERT_EQ(SafeArrayLock(raw.parray), S_OK);
  EXPECT_EQ(VariantClear(&raw), DISP_E_ARRAYISLOCKED);
  // A refused clear must also leave the tag alone, otherwise the variant would forget the array it
  // still holds.
  EXPECT_EQ(raw.vt, VT_ARRAY | VT_R8);
  // Unlocks before the test ends, because a locked array cannot be destroyed when copy goes out of
  // scope.
  ASSERT_EQ(SafeArrayUnlock(raw.parray), S_OK);
}

// Guards against: a failed conversion clearing or corrupting the value it was to replace.
TEST(VariantChangeType, ConvertsInPlaceAndLeavesTheTargetOnFailure) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = StringToOleStr("12");
  // Source and target are the same variable, so the text must be read before the result replaces
  // it.
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 12);

  // Must be initialised even though it is only a target: the call releases whatever the target
  // holds, and a random tag would make it free a random pointer.
  VARIANT text;
  VariantInit(&text);
  ASSERT_EQ(VariantChangeType(&text, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrToString(text.bstrVal), "12");

  VARIANT null;
  VariantInit(&null);
  null.vt = VT_NULL;
  // Null has no integer form. The target still holds the text "12" from the step before, and its
  // tag must still say so afterwards.
  EXPECT_EQ(VariantChangeType(&text, &null, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(text.vt, VT_BSTR);
  VARIANT big;
  VariantInit(&big);
  big.vt = VT_R8;
  big.dblVal = 1e6;
  // 1e6 is a valid number but exceeds 32767, the most VT_I2 can hold, so this is an overflow
  // rather than a type mismatch.
  EXPECT_EQ(VariantChangeType(&text, &big, 0, VT_I2), DISP_E_OVERFLOW);
  // Frees the text that survived both failed conversions and leaves the variant empty for reuse
  // below.
  EXPECT_EQ(VariantClear(&text), S_OK);
  EXPECT_EQ(text.vt, VT_EMPTY);

  // A reference copies what it refers to.
  VARIANT byRef;
  VariantInit(&byRef);
  byRef.vt = VT_BSTR | VT_BYREF;
  byRef.pbstrVal = &referencedText;
  // The result drops the VT_BYREF flag and gets its own allocation, so clearing it at the end
  // leaves the shared text usable by other tests. byRef itself owns nothing and needs no clearing.
  ASSERT_EQ(VariantCopyInd(&text, &byRef), S_OK);
  EXPECT_EQ(text.vt, VT_BSTR);
  EXPECT_NE(text.bstrVal, referencedText);
  EXPECT_EQ(BstrToString(text.bstrVal), "by reference");
  VariantClear(&text);
}

// One row of an addition: two operand factories, the kind the sum must have and the text it must
// read as.
struct AddCase {
  const char* name;
  Make left;
  Make right;
  VARTYPE type;          // of the sum
  const char* asString;  // nullptr when the sum does not read as text
};

// Names the row in test listings instead of dumping its bytes.
void PrintTo(const AddCase& row, std::ostream* out) { *out << row.name; }

class VarAddTest : public ::testing::TestWithParam<AddCase> {};

TEST_P(VarAddTest, Adds) {
  // Both operands are temporaries that are gone after this statement, so the sum must own its text
  // rather than point into theirs.
  const OleVariant sum = GetParam().left() + GetParam().right();
  EXPECT_EQ(sum.Type(), GetParam().type);
  if (GetParam().asString) {
    EXPECT_EQ(sum.AsString(), GetParam().asString);
  } else {
    // Covers the Null sum, which refuses to become text just as a plain Null does in the failure
    // table.
    EXPECT_THROW(sum.AsString(), ole::EVariantTypeCastError);
  }
}

// Empty acts as empty text on either side, while Null makes the whole sum Null. Two integers stay
// an integer as long as the sum fits: 2147483647 + 1 moves to a double and reads 2147483648
// instead of wrapping to a negative number.
INSTANTIATE_TEST_SUITE_P(
    Values, VarAddTest,
    ::testing::Values(
        AddCase{"TextAndText", [] { return OleVariant("Predicted = "); }, [] { return OleVariant("Close * 2"); },
                VT_BSTR, "Predicted = Close * 2"},
        AddCase{"TextAndEmptyText", [] { return OleVariant("Predicted = "); }, [] { return OleVariant(""); }, VT_BSTR,
                "Predicted = "},
        AddCase{"TextAndEmpty", [] { return OleVariant("Predicted = "); }, [] { return OleVariant(); }, VT_BSTR,
                "Predicted = "},
        AddCase{"EmptyAndTextByRef", [] { return OleVariant(); }, TextByRef, VT_BSTR, "by reference"},
        AddCase{"TextAndNull", [] { return OleVariant("Predicted = "); }, OleVariant::Null, VT_NULL, nullptr},
        AddCase{"Integers", [] { return OleVariant(2); }, [] { return OleVariant(3); }, VT_I4, "5"},
        AddCase{"IntegersBeyondInteger", [] { return OleVariant(2147483647); }, [] { return OleVariant(1); }, VT_R8,
                "2147483648"},
        AddCase{"IntegerAndDouble", [] { return OleVariant(1); }, [] { return OleVariant(0.5); }, VT_R8, "1.5"}),
    [](const auto& row) { return std::string(row.param.name); });

// Addition does not turn a number, boolean, date, currency, object or array into text to join it.
// Callers must convert such a value first; of the kinds tried here, only text, Empty and Null may
// follow text.
TEST(VarAdd, TextWithAnyOtherKindIsAnInvalidOperation) {
  const OleVariant prefix("Predicted = ");
  for (const Make& other :
       std::vector<Make>{[] { return OleVariant(5); }, [] { return OleVariant(0.5); }, [] { return OleVariant(true); },
                         [] { return Date(1.0); }, [] { return Currency(10000); },
                         [] { return OleVariant(static_cast<IDispatch*>(nullptr)); }, ArrayOfDoubles}) {
    EXPECT_THROW_MSG((void)(prefix + other()), EVariantInvalidOpError, "Invalid variant operation");
  }
}

// The by-reference flag leaves no trace in the name, and the array flag becomes a prefix to the
// element's kind, so VT_ARRAY | VT_R8 | VT_BYREF reads "Array Double". The conversion messages
// checked above use the same names, so a change here would affect them as well.
TEST(VarTypeName, NamesKindsAsThePlatformDoes) {
  EXPECT_EQ(VarTypeName(VT_EMPTY), "Empty");
  EXPECT_EQ(VarTypeName(VT_I2), "Smallint");
  EXPECT_EQ(VarTypeName(VT_I4 | VT_BYREF), "Integer");
  EXPECT_EQ(VarTypeName(VT_R4), "Single");
  EXPECT_EQ(VarTypeName(VT_BOOL), "Boolean");
  EXPECT_EQ(VarTypeName(VT_UI1), "Byte");
  EXPECT_EQ(VarTypeName(VT_I1), "ShortInt");
  EXPECT_EQ(VarTypeName(VT_UI4), "LongWord");
  EXPECT_EQ(VarTypeName(VT_ARRAY | VT_R8 | VT_BYREF), "Array Double");
}

}  // namespace
}  // namespace ole
