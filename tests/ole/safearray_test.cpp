#include "ole/safearray.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "ole/bstr.h"
#include "ole/olevariant.h"
#include "rtl/touched_memory.h"

namespace ole {
namespace {

TEST(SafeArray, LaysOutTheFirstIndexFastestWithBoundsReversed) {
  // [1..3, 1..2], as the client creates its output arrays.
  const SAFEARRAYBOUND bounds[2] = {{3, 1}, {2, 1}};
  SAFEARRAY* psa = SafeArrayCreate(VT_R8, 2, bounds);
  ASSERT_NE(psa, nullptr);
  EXPECT_EQ(SafeArrayGetDim(psa), 2u);
  EXPECT_EQ(psa->cbElements, 8u);
  EXPECT_EQ(psa->rgsabound[1].cElements, 3u);  // dimension 1 is listed last
  EXPECT_EQ(psa->rgsabound[0].cElements, 2u);
  LONG low = 0, high = 0;
  ASSERT_EQ(SafeArrayGetUBound(psa, 1, &high), S_OK);
  EXPECT_EQ(high, 3);
  ASSERT_EQ(SafeArrayGetUBound(psa, 2, &high), S_OK);
  EXPECT_EQ(high, 2);
  ASSERT_EQ(SafeArrayGetLBound(psa, 2, &low), S_OK);
  EXPECT_EQ(low, 1);
  EXPECT_EQ(SafeArrayGetLBound(psa, 3, &low), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayGetLBound(psa, 0, &low), DISP_E_BADINDEX);

  double* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, reinterpret_cast<void**>(&data)), S_OK);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(data[i], 0.0) << i;  // zero-filled
  for (LONG r = 1; r <= 3; ++r) {
    for (LONG c = 1; c <= 2; ++c) {
      const LONG index[2] = {r, c};
      const double value = 10.0 * r + c;
      ASSERT_EQ(SafeArrayPutElement(psa, index, &value), S_OK);
    }
  }
  const double expected[6] = {11, 21, 31, 12, 22, 32};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(data[i], expected[i]) << i;
  ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);

  const LONG outside[2] = {4, 1};
  double value = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, outside, &value), DISP_E_BADINDEX);
  const LONG below[2] = {1, 0};
  EXPECT_EQ(SafeArrayGetElement(psa, below, &value), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, AnyLowerBoundAndEmptyDimensions) {
  const SAFEARRAYBOUND bounds[1] = {{4, -2}};
  SAFEARRAY* psa = SafeArrayCreate(VT_I4, 1, bounds);
  ASSERT_NE(psa, nullptr);
  const LONG first = -2, last = 1;
  const LONG value = 7;
  EXPECT_EQ(SafeArrayPutElement(psa, &first, &value), S_OK);
  EXPECT_EQ(SafeArrayPutElement(psa, &last, &value), S_OK);
  EXPECT_EQ(static_cast<LONG*>(psa->pvData)[3], 7);
  SafeArrayDestroy(psa);

  // No rows: upper bound 0, no element to reach.
  const SAFEARRAYBOUND empty[2] = {{0, 1}, {3, 1}};
  psa = SafeArrayCreate(VT_R8, 2, empty);
  ASSERT_NE(psa, nullptr);
  LONG high = -1;
  ASSERT_EQ(SafeArrayGetUBound(psa, 1, &high), S_OK);
  EXPECT_EQ(high, 0);
  const LONG index[2] = {1, 1};
  double read = 0;
  EXPECT_EQ(SafeArrayGetElement(psa, index, &read), DISP_E_BADINDEX);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

// Guards against: dimensions whose product wraps around giving a small array written far past its end.
TEST(SafeArray, RefusesSizesThatWouldWrap) {
  SAFEARRAY* psa = reinterpret_cast<SAFEARRAY*>(1);
  const ULONG huge = std::numeric_limits<ULONG>::max();
  const LONG lowest = std::numeric_limits<LONG>::min();
  const SAFEARRAYBOUND tooMany[2] = {{huge, lowest}, {huge, lowest}};
  EXPECT_EQ(SafeArrayCreateChecked(VT_R8, 2, tooMany, &psa), E_OUTOFMEMORY);
  EXPECT_EQ(psa, nullptr);
  // Each factor fits, the product times the element size does not.
  const SAFEARRAYBOUND product[3] = {{1u << 20, 0}, {1u << 20, 0}, {1u << 10, 0}};
  EXPECT_EQ(SafeArrayCreateChecked(VT_R8, 3, product, &psa), E_OUTOFMEMORY);
  // An upper bound beyond a LONG.
  const SAFEARRAYBOUND pastTheTop[1] = {{2, std::numeric_limits<LONG>::max()}};
  EXPECT_EQ(SafeArrayCreateChecked(VT_R8, 1, pastTheTop, &psa), E_INVALIDARG);
  EXPECT_EQ(SafeArrayCreate(VT_R8, 1, pastTheTop), nullptr);
  // A huge empty array is fine: nothing to hold.
  const SAFEARRAYBOUND hugeButEmpty[2] = {{0, 1}, {huge / 2, 1}};
  ASSERT_EQ(SafeArrayCreateChecked(VT_R8, 2, hugeButEmpty, &psa), S_OK);
  SafeArrayDestroy(psa);

  const SAFEARRAYBOUND one[1] = {{1, 1}};
  EXPECT_EQ(SafeArrayCreateChecked(VT_R8, 0, one, &psa), E_INVALIDARG);
  EXPECT_EQ(SafeArrayCreateChecked(VT_NULL, 1, one, &psa), DISP_E_BADVARTYPE);
}

// Guards against: an array destroyed while it is locked, leaving its user with freed memory.
TEST(SafeArray, LockedArrayIsNotDestroyed) {
  const SAFEARRAYBOUND bounds[1] = {{2, 1}};
  SAFEARRAY* psa = SafeArrayCreate(VT_R8, 1, bounds);
  ASSERT_NE(psa, nullptr);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
  ASSERT_EQ(SafeArrayLock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
  EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, TextElementsAreCopiedInAndOut) {
  const SAFEARRAYBOUND bounds[1] = {{2, 1}};
  SAFEARRAY* psa = SafeArrayCreate(VT_BSTR, 1, bounds);
  ASSERT_NE(psa, nullptr);
  UniqueBstr text(StringToOleStr("abc"));
  const LONG one = 1;
  ASSERT_EQ(SafeArrayPutElement(psa, &one, text.get()), S_OK);
  BSTR out = nullptr;
  ASSERT_EQ(SafeArrayGetElement(psa, &one, &out), S_OK);
  EXPECT_NE(out, text.get());
  EXPECT_EQ(BstrToString(out), "abc");
  SysFreeString(out);
  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(psa, &copy), S_OK);
  EXPECT_NE(static_cast<BSTR*>(copy->pvData)[0], static_cast<BSTR*>(psa->pvData)[0]);
  EXPECT_EQ(SafeArrayDestroy(copy), S_OK);
  EXPECT_EQ(SafeArrayDestroy(psa), S_OK);  // frees the element it holds
}

// Guards against: an index outside the array read past its end, or a replaced array's old memory read.
TEST(SafeArrayOfDouble, ChecksIndicesAndFollowsAReplacedArray) {
  SafeArrayOfDouble array({3, 2});
  EXPECT_EQ(array.Dims(), 2u);
  EXPECT_EQ(array.LowBound(1), 1);
  EXPECT_EQ(array.HighBound(1), 3);
  array.SetElement({3, 2}, 1.5);
  EXPECT_EQ(array.Element({3, 2}), 1.5);
  EXPECT_EQ(array.Element({1, 1}), 0.0);
  EXPECT_THROW(array.Element({4, 1}), ole::EVariantBadIndexError);
  EXPECT_THROW(array.Element({1}), ole::EVariantBadIndexError);
  try {
    array.Element({0, 1});
  } catch (const ole::EVariantBadIndexError& e) {
    EXPECT_EQ(e.Message(), "Variant array index out of bounds");
  }

  // What a callee puts through the slot is what is read and destroyed.
  SafeArrayDestroy(*array.Slot());
  const SAFEARRAYBOUND smaller[2] = {{1, 1}, {3, 1}};
  *array.Slot() = SafeArrayCreate(VT_R8, 2, smaller);
  EXPECT_EQ(array.HighBound(1), 1);
  EXPECT_THROW(array.Element({2, 1}), ole::EVariantBadIndexError);

  EXPECT_THROW(SafeArrayOfDouble({-1}), rtl::ERangeError);
  EXPECT_THROW(SafeArrayOfDouble({std::numeric_limits<LONG>::max(), std::numeric_limits<LONG>::max()}),
               rtl::EOutOfMemory);
  SafeArrayOfDouble empty({0, 3});
  EXPECT_EQ(empty.HighBound(1), 0);
}

// While written memory is handed on, a large array of numbers lives in a
// mapping of its own, not the server's to free, and its pages go on to what
// is written next when it is destroyed; a small one, one of texts, one made
// outside a keep and a copy stay as the allocator gives them.
TEST(SafeArray, LargeArraysOfNumbersHandTheirMemoryOnWhileAKeepLives) {
  constexpr ULONG kLarge = rtl::kLeastTouchedBytes / sizeof(double);
  const auto make = [](VARTYPE vt, ULONG count) {
    const SAFEARRAYBOUND bound{count, 1};
    return SafeArrayCreate(vt, 1, &bound);
  };
  SAFEARRAY* outside = make(VT_R8, kLarge);
  ASSERT_NE(outside, nullptr);
  EXPECT_FALSE(outside->fFeatures & FADF_STATIC);

  const rtl::KeepingTouchedMemory keeping;
  SAFEARRAY* small = make(VT_R8, kLarge - 1);
  SAFEARRAY* texts = make(VT_BSTR, kLarge);
  SAFEARRAY* large = make(VT_R8, kLarge);
  ASSERT_TRUE(small && texts && large);
  EXPECT_FALSE(small->fFeatures & FADF_STATIC);
  EXPECT_FALSE(texts->fFeatures & FADF_STATIC);
  ASSERT_TRUE(large->fFeatures & FADF_STATIC);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large->pvData) % rtl::kLargePageBytes, 0u);
  auto* const numbers = static_cast<double*>(large->pvData);
  EXPECT_EQ(numbers[kLarge - 1], 0.0);  // zero-filled as any other
  numbers[0] = 1.5;
  numbers[kLarge - 1] = 2.5;

  SAFEARRAY* copy = nullptr;
  ASSERT_EQ(SafeArrayCopy(large, &copy), S_OK);
  EXPECT_FALSE(copy->fFeatures & FADF_STATIC);
  EXPECT_EQ(static_cast<double*>(copy->pvData)[kLarge - 1], 2.5);

  void* const data = large->pvData;
  for (SAFEARRAY* array : {outside, small, texts, copy, large}) EXPECT_EQ(SafeArrayDestroy(array), S_OK);
  const rtl::MappedBuffer handed = rtl::TakeTouched(1);
  ASSERT_EQ(handed.Data(), data);
  EXPECT_EQ(handed.Size(), rtl::kLargePageBytes);
  EXPECT_EQ(reinterpret_cast<const double*>(handed.Data())[kLarge - 1], 2.5);
  EXPECT_FALSE(rtl::TakeTouched(1));  // the others were freed
}

}  // namespace
}  // namespace ole
