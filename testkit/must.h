// Values that fixtures and fakes need and cannot do without.
//
// The testkit builds what tests use from fixed inputs (trust documents, signed
// envelopes, encodings), and there an error is a fault in the fixture or in the
// code beneath it, not a case a test checks. The library also runs in the fake
// registry program, in fuzz targets and in benchmarks, so it cannot report
// through GoogleTest; instead a failure throws FixtureFault naming the place,
// the step and its error. GoogleTest reports that as the failure of the
// running test and goes on with the next; anywhere else the process ends with
// the same text. Tests themselves use ASSERT_VALUE (testkit/error_assert.h).
//
//   e.Body = TESTKIT_MUST(cspwire::Marshal(body));
//   TESTKIT_MUST(agent->ReadConsent(consent));  // an operation without a result
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace testkit {

class FixtureFault : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace internal {

[[noreturn]] inline void ThrowFixtureFault(const base::Error& err, std::string_view step,
                                           const char* file, int line) {
  throw FixtureFault(std::string(file) + ":" + std::to_string(line) + ": " + std::string(step) +
                     ": " + err.Message());
}

template <typename T>
T MustValue(base::Result<T>&& result, std::string_view step, const char* file, int line) {
  if (!result) ThrowFixtureFault(result.error(), step, file, line);
  return *std::move(result);
}

template <typename T>
T& MustValue(base::Result<T>& result, std::string_view step, const char* file, int line) {
  if (!result) ThrowFixtureFault(result.error(), step, file, line);
  return *result;
}

template <typename T>
const T& MustValue(const base::Result<T>& result, std::string_view step, const char* file,
                   int line) {
  if (!result) ThrowFixtureFault(result.error(), step, file, line);
  return *result;
}

inline void MustValue(const base::Result<void>& result, std::string_view step, const char* file,
                      int line) {
  if (!result) ThrowFixtureFault(result.error(), step, file, line);
}

inline void MustValue(const base::Error& err, std::string_view step, const char* file, int line) {
  if (err) ThrowFixtureFault(err, step, file, line);
}

}  // namespace internal

// The value of `result`, named `step` in the fault.
template <typename T>
T Must(base::Result<T> result, std::string_view step,
       std::source_location where = std::source_location::current()) {
  return internal::MustValue(std::move(result), step, where.file_name(), int(where.line()));
}

}  // namespace testkit

// The value of a result (or the success of an operation that returns a
// base::Error); an error throws testkit::FixtureFault.
#define TESTKIT_MUST(...) \
  ::testkit::internal::MustValue((__VA_ARGS__), #__VA_ARGS__, __FILE__, __LINE__)
