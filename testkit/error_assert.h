// GoogleTest checks on errors and results, for tests only: that an error is a
// given fixed error and shows exactly its text (so a wrapped or renamed error
// fails), and ways to reach a result's value or error that fail the test
// instead of throwing or reading the wrong member.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace testkit {

inline testing::AssertionResult IsError(const base::Error& got, const base::Error& want) {
  if (base::Is(got, want) && got.Message() == want.Message()) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "got \"" << got.Message() << "\", want \"" << want.Message() << "\"";
}

// The error of a result, or no error for a value (never touches the error of a
// value, which would be undefined).
template <typename T>
base::Error ErrorOf(const base::Result<T>& result) {
  return result ? base::Error() : result.error();
}

namespace internal {

// Reports a fatal failure at the caller's line and ends the running test.
// GoogleTest catches AssertionException around a test's body, fixture set-up
// and tear-down without reporting it a second time.
[[noreturn]] inline void FailWithError(const base::Error& err, const char* expression,
                                       const char* file, int line) {
  const std::string message = std::string(expression) + ": " + err.Message();
  [&] { GTEST_FAIL_AT(file, line) << message; }();
  throw testing::AssertionException(
      testing::TestPartResult(testing::TestPartResult::kFatalFailure, file, line, message.c_str()));
}

template <typename T>
T ValueOf(base::Result<T>&& result, const char* expression, const char* file, int line) {
  if (!result) FailWithError(result.error(), expression, file, line);
  return *std::move(result);
}

template <typename T>
T& ValueOf(base::Result<T>& result, const char* expression, const char* file, int line) {
  if (!result) FailWithError(result.error(), expression, file, line);
  return *result;
}

template <typename T>
const T& ValueOf(const base::Result<T>& result, const char* expression, const char* file,
                 int line) {
  if (!result) FailWithError(result.error(), expression, file, line);
  return *result;
}

inline void ValueOf(const base::Result<void>& result, const char* expression, const char* file,
                    int line) {
  if (!result) FailWithError(result.error(), expression, file, line);
}

}  // namespace internal
}  // namespace testkit

#define EXPECT_ERROR(got, want) EXPECT_TRUE(::testkit::IsError((got), (want)))
#define EXPECT_RESULT_ERROR(result, want) \
  EXPECT_TRUE(::testkit::IsError(::testkit::ErrorOf(result), (want)))

// The value of a result expression. When it holds an error, the test fails at
// this line with the expression and the error and ends there, as an ASSERT_* in
// the test body would; unlike ASSERT_*, it also works in helpers and lambdas
// that return a value, and ends the whole test from inside them.
//
//   auto key = ASSERT_VALUE(X25519PublicKey(bytes));
//   EXPECT_EQ(ASSERT_VALUE(Marshal(record)), want);
//
// A result returned by value gives its value by value; a named result gives a
// reference to its value (in a test body, ASSERT_TRUE(r) << r.error() before
// using *r says the same). Only for the test's own thread: on any other thread
// the exception would end the process, so check there with ASSERT_TRUE, which
// ends only the thread's function.
#define ASSERT_VALUE(...) \
  ::testkit::internal::ValueOf((__VA_ARGS__), #__VA_ARGS__, __FILE__, __LINE__)
