#pragma once
// Memory already written, handed from the code that is done with it to the
// code about to fill as much: while a KeepingTouchedMemory lives, a large
// mapping given back through GiveTouched is kept mapped, with its pages in
// memory, for TakeTouched to give out again, where a new mapping's pages
// would each be faulted in and cleared by the system first. What is kept
// goes back to the system once the last KeepingTouchedMemory ends.
// Header-only, beside MappedBuffer, for the same users.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "rtl/keep_list.h"
#include "rtl/memory.h"

namespace rtl {

// The smallest mapping that is kept: a large page.
inline constexpr std::size_t kLeastTouchedBytes = kLargePageBytes;

// Whether a KeepingTouchedMemory lives, in any thread: then large blocks
// that are about to be written and given back soon are best mapped on
// their own, starting on a large page, so that GiveTouched can keep them.
inline bool KeepingTouched() noexcept;

// Gives back a mapping every page of which has been written: kept while a
// KeepingTouchedMemory lives if it holds at least kLeastTouchedBytes and
// starts on a large page, and there is room; else unmapped.
inline void GiveTouched(MappedBuffer&& buffer) noexcept;

// At least `bytes` of kept memory, starting on a large page, cut from the
// front of the oldest kept mapping that holds as much: whole large pages of
// it, or all of it where less than a large page would be left. Empty when
// none is kept that large.
inline MappedBuffer TakeTouched(std::size_t bytes) noexcept;

class KeepingTouchedMemory {
 public:
  KeepingTouchedMemory();
  ~KeepingTouchedMemory();
  KeepingTouchedMemory(const KeepingTouchedMemory&) = delete;
  KeepingTouchedMemory& operator=(const KeepingTouchedMemory&) = delete;
};

// Definitions.
namespace touched_detail {

struct Touched {
  MappedBuffer buffer;
  std::size_t Bytes() const { return buffer.Size(); }
};

class Keep {
 public:
  static Keep& Instance() {
    static Keep* const keep = new Keep;  // never destroyed: what it keeps goes back at exit anyway
    return *keep;
  }

  void Open() {
    const std::lock_guard lock(mutex_);
    ++open_;
  }
  void Close() noexcept {
    const std::lock_guard lock(mutex_);
    if (--open_ != 0) return;
    list_.Drain([](Touched&&) {});
  }
  bool IsOpen() const noexcept {
    const std::lock_guard lock(mutex_);
    return open_ != 0;
  }
  void Give(MappedBuffer&& buffer) noexcept {
    const auto at = reinterpret_cast<std::uintptr_t>(buffer.Data());
    if (at % kLargePageBytes != 0) return;
    Touched touched{std::move(buffer)};
    const std::lock_guard lock(mutex_);
    if (open_ == 0 || !list_.Keep(std::move(touched))) buffer = std::move(touched.buffer);
  }
  MappedBuffer Take(std::size_t bytes) noexcept {
    if (bytes > SIZE_MAX - kLargePageBytes) return {};
    const std::size_t front = (bytes + kLargePageBytes - 1) / kLargePageBytes * kLargePageBytes;
    const std::lock_guard lock(mutex_);
    std::optional<Touched> taken = list_.Take(front);
    if (!taken) return {};
    if (taken->buffer.Size() - front < kLeastTouchedBytes) return std::move(taken->buffer);
    MappedBuffer cut = taken->buffer.SplitFront(front);
    list_.Keep(std::move(*taken));  // the room it was taken from
    return cut;
  }

  // A few mappings: the arrays of one call, each of them large.
  static constexpr std::size_t kMaxKept = 16;

 private:
  Keep()
      : list_({.maxCount = kMaxKept,
               .leastBytes = kLeastTouchedBytes,
               .fit = KeepPolicy::Fit::kFirst,
               .whenFull = KeepPolicy::WhenFull::kRefuse}) {}

  mutable std::mutex mutex_;
  std::size_t open_ = 0;
  KeepList<Touched> list_;
};

}  // namespace touched_detail

inline bool KeepingTouched() noexcept { return touched_detail::Keep::Instance().IsOpen(); }

inline void GiveTouched(MappedBuffer&& buffer) noexcept {
  MappedBuffer given = std::move(buffer);
  touched_detail::Keep::Instance().Give(std::move(given));
  // What was not kept is unmapped here, outside the lock.
}

inline MappedBuffer TakeTouched(std::size_t bytes) noexcept { return touched_detail::Keep::Instance().Take(bytes); }

inline KeepingTouchedMemory::KeepingTouchedMemory() { touched_detail::Keep::Instance().Open(); }

inline KeepingTouchedMemory::~KeepingTouchedMemory() { touched_detail::Keep::Instance().Close(); }

}  // namespace rtl
