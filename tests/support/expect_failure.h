#pragma once
// Checking that code raises a failure of a given type, and what it says.
//
//   EXPECT_THROW_MSG(FireModel(grid), ole::EVariantTypeCastError, "Could not convert ...");
//
// and, where more than the message is checked:
//
//   const auto failure = testing_support::Raised<vcl::EFOpenError>([&] { LoadDataFile(...); });
//   ASSERT_TRUE(failure);
//   EXPECT_EQ(failure->Details(), "No such file or directory");
//
// A statement that raises nothing, or a failure of another type, is reported
// as a test failure naming what happened instead.

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "rtl/sysutils.h"

namespace testing_support {

inline std::string MessageOf(const rtl::Exception& failure) { return failure.Message(); }
inline std::string MessageOf(const std::exception& failure) { return failure.what(); }

// A type's name as written in the source.
inline std::string NameOf(const std::type_info& type) {
  int status = 0;
  const std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                    std::free);
  return status == 0 && name ? name.get() : type.name();
}

// The failure of type Failure (or of a type derived from it) that statement()
// raises, copied as a Failure; none, with a test failure, otherwise.
template <class Failure, class Statement>
std::optional<Failure> Raised(Statement&& statement) {
  try {
    statement();
  } catch (const Failure& failure) {
    return failure;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "expected " << NameOf(typeid(Failure)) << ", but " << NameOf(typeid(other))
                  << " was raised: " << other.what();
    return std::nullopt;
  } catch (...) {
    ADD_FAILURE() << "expected " << NameOf(typeid(Failure)) << ", but something that is no exception was raised";
    return std::nullopt;
  }
  ADD_FAILURE() << "expected " << NameOf(typeid(Failure)) << ", but nothing was raised";
  return std::nullopt;
}

}  // namespace testing_support

#define EXPECT_THROW_MSG(statement, Type, message)                                                 \
  do {                                                                                             \
    SCOPED_TRACE(#statement);                                                                      \
    if (const std::optional<Type> raised_ = ::testing_support::Raised<Type>([&] { statement; })) { \
      EXPECT_EQ(::testing_support::MessageOf(*raised_), message);                                  \
    }                                                                                              \
  } while (false)
