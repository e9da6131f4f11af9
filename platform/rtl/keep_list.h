#pragma once
// A short list of freed blocks kept for reuse: a block taken again is already
// mapped and its pages are in memory, where a new one would be faulted in and
// cleared by the system. What a list keeps, how much, and which block fits an
// asked size are its policy's; what a block is (a mapping, a shared file) is
// the caller's, who also does any locking. Header-only, beside MappedBuffer,
// for the same users.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace rtl {

struct KeepPolicy {
  // Which kept block a Take gives.
  enum class Fit {
    kFirst,  // the oldest one that is large enough
    kBest,   // the smallest one that is large enough, the oldest of equals
  };
  // What Keep does when the bounds leave no room for a block.
  enum class WhenFull {
    kRefuse,      // the block is not kept
    kDropOldest,  // the oldest kept blocks go until it fits (a block larger than maxBytes is still refused)
  };

  std::size_t maxBytes = SIZE_MAX;  // the bytes of all kept blocks together
  std::size_t maxCount = 0;         // how many Keep may hold (a few: room for them is reserved up front)
  std::size_t leastBytes = 0;       // smaller blocks are not kept
  Fit fit = Fit::kFirst;
  // When not 0, a block fits only if it holds at most asked / wasteDivisor
  // bytes more than asked (4: at most a quarter wasted).
  std::size_t wasteDivisor = 0;
  WhenFull whenFull = WhenFull::kRefuse;
};

// A kept block says how many bytes it holds.
template <class T>
concept KeptBlock = std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_assignable_v<T> &&
    requires(const T& block) {
  { block.Bytes() } -> std::convertible_to<std::size_t>;
};

template <KeptBlock T>
class KeepList {
 public:
  explicit KeepList(KeepPolicy policy) : policy_(policy) { blocks_.reserve(policy.maxCount); }

  // Keeps `block` (moved from) when the policy lets it; otherwise leaves it
  // as it is, for the caller to free. Never allocates.
  bool Keep(T&& block) noexcept;

  // The kept block that fits `bytes` by the policy's rule and that `match`
  // accepts, taken off the list; none when no block does.
  template <class Match>
  std::optional<T> Take(std::size_t bytes, Match&& match);
  std::optional<T> Take(std::size_t bytes) {
    return Take(bytes, [](const T&) { return true; });
  }

  // Keeps these blocks in place of all kept before, whatever the bounds (the
  // room reserved for Keep is not touched): what ClearIfOverBound trims.
  void Assign(std::vector<T>&& blocks) noexcept;
  // Lets every block go when together they hold more than maxBytes.
  void ClearIfOverBound() noexcept {
    if (bytes_ > policy_.maxBytes) Drain([](T&&) {});
  }
  // Hands every kept block to `each`, oldest first, and empties the list;
  // the room reserved for Keep stays.
  template <class Each>
  void Drain(Each&& each) noexcept;

  std::size_t Bytes() const { return bytes_; }
  std::size_t Count() const { return blocks_.size(); }

 private:
  bool Fits(std::size_t size, std::size_t bytes) const {
    if (size < bytes) return false;
    return policy_.wasteDivisor == 0 || size - bytes <= bytes / policy_.wasteDivisor;
  }

  KeepPolicy policy_;
  std::vector<T> blocks_;  // oldest first
  std::size_t bytes_ = 0;
};

// Definitions.
template <KeptBlock T>
bool KeepList<T>::Keep(T&& block) noexcept {
  const std::size_t size = block.Bytes();
  if (size < policy_.leastBytes || size > policy_.maxBytes) return false;
  // How many of the oldest must go for the block to fit the bounds.
  const std::size_t count = blocks_.size();
  std::size_t drop = 0;
  std::size_t dropped = 0;
  while (drop < count && (count - drop >= policy_.maxCount || bytes_ - dropped > policy_.maxBytes - size))
    dropped += blocks_[drop++].Bytes();
  if (count - drop >= policy_.maxCount) return false;  // no room at all
  if (drop > 0) {
    if (policy_.whenFull == KeepPolicy::WhenFull::kRefuse) return false;
    blocks_.erase(blocks_.begin(), blocks_.begin() + static_cast<std::ptrdiff_t>(drop));
    bytes_ -= dropped;
  }
  blocks_.push_back(std::move(block));  // within the room reserved for maxCount: no allocation
  bytes_ += size;
  return true;
}

template <KeptBlock T>
template <class Match>
std::optional<T> KeepList<T>::Take(std::size_t bytes, Match&& match) {
  auto chosen = blocks_.end();
  for (auto it = blocks_.begin(); it != blocks_.end(); ++it) {
    const std::size_t size = it->Bytes();
    if (!Fits(size, bytes) || !match(std::as_const(*it))) continue;
    if (policy_.fit == KeepPolicy::Fit::kFirst) {
      chosen = it;
      break;
    }
    if (chosen == blocks_.end() || size < chosen->Bytes()) chosen = it;
  }
  if (chosen == blocks_.end()) return std::nullopt;
  std::optional<T> taken(std::move(*chosen));
  bytes_ -= taken->Bytes();
  blocks_.erase(chosen);
  return taken;
}

template <KeptBlock T>
void KeepList<T>::Assign(std::vector<T>&& blocks) noexcept {
  Drain([](T&&) {});
  // Swapped rather than moved, so that the room reserved stays with the list
  // and Keep still never allocates.
  if (blocks.capacity() >= blocks_.capacity()) {
    blocks_.swap(blocks);
  } else {
    for (T& block : blocks) blocks_.push_back(std::move(block));  // fits the room reserved
  }
  for (const T& block : blocks_) bytes_ += block.Bytes();
}

template <KeptBlock T>
template <class Each>
void KeepList<T>::Drain(Each&& each) noexcept {
  for (T& block : blocks_) each(std::move(block));
  blocks_.clear();
  bytes_ = 0;
}

}  // namespace rtl
