#pragma once
// Change tracking: which columns may hold other texts than when their marks
// were last cleared. Every write marks its column, every change of shape all
// of them; the grid clears the marks of the columns it has measured. Every
// mark also gives the store a new revision.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vcl::cellstore_detail {

class ChangeMarks {
 public:
  bool Changed(int col) const { return marks_[static_cast<std::size_t>(col)] != 0; }
  void Mark(int col) {
    marks_[static_cast<std::size_t>(col)] = 1;
    Revise();
  }
  // Marks columns [0, cols), and drops the marks of any beyond.
  void MarkAll(int cols) {
    marks_.assign(static_cast<std::size_t>(std::max(cols, 0)), 1);
    Revise();
  }
  // Another number after every mark, and none that another store's marks
  // gave: a store that holds the same revision as at some time holds the
  // same texts, though it may have been swapped with another meanwhile.
  std::uint64_t Revision() const { return revision_; }
  void Clear(int col) { marks_[static_cast<std::size_t>(col)] = 0; }
  // Clears columns [0, cols), and drops the marks of any beyond.
  void ClearAll(int cols) { marks_.assign(static_cast<std::size_t>(cols), 0); }

 private:
  void Revise() { revision_ = next_.fetch_add(1, std::memory_order_relaxed) + 1; }

  static inline std::atomic<std::uint64_t> next_{0};
  std::vector<char> marks_;
  std::uint64_t revision_ = 0;
};

}  // namespace vcl::cellstore_detail
