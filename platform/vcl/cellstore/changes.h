#pragma once
// Change tracking: which columns may hold other texts than when their marks
// were last cleared. Every write marks its column, every change of shape all
// of them; the grid clears the marks of the columns it has measured.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace vcl::cellstore_detail {

class ChangeMarks {
 public:
  bool Changed(int col) const { return marks_[static_cast<std::size_t>(col)] != 0; }
  void Mark(int col) { marks_[static_cast<std::size_t>(col)] = 1; }
  // Marks columns [0, cols), and drops the marks of any beyond.
  void MarkAll(int cols) { marks_.assign(static_cast<std::size_t>(std::max(cols, 0)), 1); }
  void Clear(int col) { marks_[static_cast<std::size_t>(col)] = 0; }
  // Clears columns [0, cols), and drops the marks of any beyond.
  void ClearAll(int cols) { marks_.assign(static_cast<std::size_t>(cols), 0); }

 private:
  std::vector<char> marks_;
};

}  // namespace vcl::cellstore_detail
