// The keep-list: which kept block each fit rule gives, what the bounds refuse
// or drop, and that the room reserved up front is all Keep ever uses.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtl/keep_list.h"

namespace {

using rtl::KeepList;
using rtl::KeepPolicy;

// A block known by a name, so that a test can say which one it got.
struct Block {
  // Tests number blocks from 1, which leaves 0 free to mean that no block was given.
  int name = 0;
  std::size_t bytes = 0;
  std::size_t Bytes() const { return bytes; }
};

// Drain empties the list, so check Count or Bytes before calling this. The names come in the order
// Drain hands the blocks over, which the tests expect to be oldest first.
std::vector<int> Names(KeepList<Block>& list) {
  std::vector<int> names;
  list.Drain([&](Block&& block) { names.push_back(block.name); });
  return names;
}

constexpr KeepPolicy kFirst{.maxBytes = 1000, .maxCount = 8};
// The waste allowed is the size asked for divided by 4, rounded down: asking for 100 accepts up to
// 125 bytes, and asking for 7 allows 7 / 4 = 1, so 8 at most.
constexpr KeepPolicy kBestQuarter{.maxBytes = 1000, .maxCount = 8, .fit = KeepPolicy::Fit::kBest, .wasteDivisor = 4};

struct FitCase {
  std::string name;
  KeepPolicy policy;
  std::vector<std::size_t> kept;  // block i + 1 holds kept[i] bytes, oldest first
  std::size_t asked;
  int given;  // 0: none
};

class Fit : public testing::TestWithParam<FitCase> {};

TEST_P(Fit, GivesTheBlockTheRuleNames) {
  const FitCase& c = GetParam();
  KeepList<Block> list(c.policy);
  // Every block must get in, or the row would test another list than it states; a new row has to
  // stay within its policy's 1000 bytes and 8 blocks.
  for (std::size_t i = 0; i < c.kept.size(); ++i) ASSERT_TRUE(list.Keep(Block{static_cast<int>(i + 1), c.kept[i]}));
  const std::size_t before = list.Bytes();
  const std::optional<Block> taken = list.Take(c.asked);
  EXPECT_EQ(taken ? taken->name : 0, c.given);
  // The count falls by the whole size of the block given, not by the size asked: in the first row
  // 150 is asked, block 2 holds 300, and 950 becomes 650.
  EXPECT_EQ(list.Bytes(), before - (taken ? taken->bytes : 0));
  EXPECT_EQ(list.Count(), c.kept.size() - (taken ? 1 : 0));
}

// In the last row first fit passes over 500 and 130, which waste 400 and 30 where 25 is allowed,
// and gives 120. Row names become test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(
    KeepList, Fit,
    testing::Values(FitCase{"FirstTakesTheOldestLargeEnough", kFirst, {50, 300, 200, 400}, 150, 2},
                    FitCase{"FirstTakesAnExactSize", kFirst, {300}, 300, 1},
                    FitCase{"FirstHasNoneLargeEnough", kFirst, {50, 100}, 101, 0},
                    FitCase{"FirstFromAnEmptyList", kFirst, {}, 1, 0},
                    FitCase{"BestTakesTheSmallestLargeEnough", kBestQuarter, {400, 120, 110, 90}, 100, 3},
                    FitCase{"BestOfEqualsTakesTheOldest", kBestQuarter, {110, 110}, 100, 1},
                    FitCase{"BestAllowsAQuarterWasted", kBestQuarter, {125}, 100, 1},
                    FitCase{"BestRefusesMoreThanAQuarter", kBestQuarter, {126}, 100, 0},
                    FitCase{"WasteBoundRoundsDown", kBestQuarter, {9}, 7, 0},
                    FitCase{"WasteLimitWithFirstFit",
                            KeepPolicy{.maxBytes = 1000, .maxCount = 8, .wasteDivisor = 4},
                            {500, 130, 120},
                            100,
                            3}),
    [](const testing::TestParamInfo<FitCase>& row) { return row.param.name; });

TEST(KeepList, TakeLeavesTheOthersInTheirOrderAndHonoursTheMatch) {
  KeepList<Block> list(kFirst);
  for (int name = 1; name <= 4; ++name) ASSERT_TRUE(list.Keep(Block{name, 100}));
  // Block 1 is older and large enough, but the match turns it down; of the two even ones the older
  // is given.
  const std::optional<Block> even = list.Take(100, [](const Block& b) { return b.name % 2 == 0; });
  ASSERT_TRUE(even);
  EXPECT_EQ(even->name, 2);
  // Three blocks are still large enough, yet none matches, so nothing is given rather than a block
  // that merely fits.
  EXPECT_FALSE(list.Take(100, [](const Block& b) { return b.name == 2; }));
  // Filling the gap with the last block would give 1, 4, 3 and lose the order of age.
  EXPECT_EQ(Names(list), (std::vector<int>{1, 3, 4}));
}

struct BoundCase {
  std::string name;
  KeepPolicy policy;
  std::vector<std::size_t> kept;  // offered in turn, block i + 1 holding kept[i] bytes
  std::vector<int> stays;         // what is kept after, oldest first
};

class Bounds : public testing::TestWithParam<BoundCase> {};

TEST_P(Bounds, KeepAndDropAsThePolicySays) {
  const BoundCase& c = GetParam();
  KeepList<Block> list(c.policy);
  // The result of Keep is ignored because some rows expect a refusal; what stays shows it.
  for (std::size_t i = 0; i < c.kept.size(); ++i) list.Keep(Block{static_cast<int>(i + 1), c.kept[i]});
  // Both bounds are checked before Names, which empties the list.
  EXPECT_LE(list.Bytes(), c.policy.maxBytes);
  EXPECT_LE(list.Count(), c.policy.maxCount);
  EXPECT_EQ(Names(list), c.stays);
  EXPECT_EQ(list.Bytes(), 0u);
}

constexpr KeepPolicy kRefuse{.maxBytes = 300, .maxCount = 3, .leastBytes = 10};
constexpr KeepPolicy kDropOldest{.maxBytes = 300, .maxCount = 3, .whenFull = KeepPolicy::WhenFull::kDropOldest};

// Reaching a bound exactly is allowed: 200 + 100 fills 300, and only the 11 after it is refused.
// With dropping, 150 on top of 300 makes 450, so blocks 1 and 2 go and 250 remain. A block of 301
// could never fit, so it costs no older block its place.
INSTANTIATE_TEST_SUITE_P(
    KeepList, Bounds,
    testing::Values(BoundCase{"RefusedPastTheBytes", kRefuse, {200, 100, 1 + 10}, {1, 2}},
                    BoundCase{"RefusedPastTheCount", kRefuse, {10, 10, 10, 10}, {1, 2, 3}},
                    BoundCase{"RefusedBelowTheLeast", kRefuse, {9, 10}, {2}},
                    BoundCase{"RefusedLargerThanAll", kRefuse, {301, 300}, {2}},
                    BoundCase{"OldestDroppedForTheCount", kDropOldest, {10, 20, 30, 40, 50}, {3, 4, 5}},
                    BoundCase{"OldestDroppedForTheBytes", kDropOldest, {100, 100, 100, 150}, {3, 4}},
                    BoundCase{"AllDroppedForOneThatFillsTheBound", kDropOldest, {100, 100, 300}, {3}},
                    BoundCase{"TooLargeRefusedWithNothingDropped", kDropOldest, {100, 301}, {1}},
                    BoundCase{"NoRoomNoneKept", KeepPolicy{.maxCount = 0}, {1}, {}}),
    [](const testing::TestParamInfo<BoundCase>& row) { return row.param.name; });

TEST(KeepList, BoundsHoldThroughTakesAndAfterAssign) {
  KeepList<Block> list(KeepPolicy{.maxCount = 4, .whenFull = KeepPolicy::WhenFull::kDropOldest});
  for (int round = 0; round < 3; ++round) {
    for (int name = 1; name <= 6; ++name) ASSERT_TRUE(list.Keep(Block{name, 10}));
    // Six blocks offered leave four, and this take leaves three, so the next round starts from a
    // partly filled list.
    ASSERT_TRUE(list.Take(10));
    EXPECT_EQ(list.Count(), 3u);
  }
  list.Assign(std::vector<Block>{{7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}});  // more than Keep may hold
  EXPECT_EQ(list.Count(), 5u);
  ASSERT_TRUE(list.Keep(Block{12, 1}));  // the oldest go until it fits the count
  EXPECT_EQ(Names(list), (std::vector<int>{9, 10, 11, 12}));
  // Names has emptied the list, so these four fill it to its count again.
  for (int name = 1; name <= 4; ++name) ASSERT_TRUE(list.Keep(Block{name, 1}));
  EXPECT_EQ(list.Count(), 4u);
}

TEST(KeepList, AssignReplacesAllAndTheBoundTrimsOnlyWhenAsked) {
  KeepList<Block> list(KeepPolicy{.maxBytes = 100});
  list.Assign({{1, 60}, {2, 60}});
  EXPECT_EQ(list.Bytes(), 120u);  // Assign takes what it is given, whatever the bounds
  list.Assign({{3, 40}});
  list.ClearIfOverBound();
  EXPECT_EQ(list.Bytes(), 40u);
  list.Assign({{4, 60}, {5, 60}});
  // The 120 bytes are over the bound of 100, and both blocks go, though either alone would fit.
  list.ClearIfOverBound();
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Bytes(), 0u);
}

}  // namespace
