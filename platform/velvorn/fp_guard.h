#pragma once
#include <cfenv>

namespace velvorn {

// Runs a scope with floating-point traps off and restores the caller's
// settings after: a client that traps invalid operations must not have its
// process stopped by a formula that divides 0 by 0 on some row.
class FloatingPointGuard {
 public:
  FloatingPointGuard() { std::feholdexcept(&saved_); }
  ~FloatingPointGuard() { std::fesetenv(&saved_); }
  FloatingPointGuard(const FloatingPointGuard&) = delete;
  FloatingPointGuard& operator=(const FloatingPointGuard&) = delete;

 private:
  std::fenv_t saved_;
};

}  // namespace velvorn
