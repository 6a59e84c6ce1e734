// Tests only: puts another set of embedded product values in force for a
// scope, so that tests and the test companion program can carry a set whose
// manifest names a fake registry on loopback (network policy
// "test_loopback", channel "test"). The product itself never includes this
// header; it reads only the values compiled into the build.
//
//   cspproducttrust::EmbeddedProductValues values = ...;  // texts the test keeps alive
//   cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(values);
//
// Scopes nest; each restores the set it displaced. Open and close them on the
// test's own thread while no package work runs.
#pragma once

#include <atomic>

#include "companion/cspproducttrust/embedded_trust.h"

namespace cspcompanionruntime {

namespace embedded_trust_internal {
// The set read by embeddedProductValues() in place of the build's, or null.
std::atomic<const cspproducttrust::EmbeddedProductValues*>& swappedValues();
}  // namespace embedded_trust_internal

namespace testing {

class ScopedEmbeddedProductValues {
 public:
  // `values` and the texts it views must outlive the scope.
  explicit ScopedEmbeddedProductValues(const cspproducttrust::EmbeddedProductValues& values)
      : values_(values), previous_(embedded_trust_internal::swappedValues().exchange(&values_)) {}
  ~ScopedEmbeddedProductValues() { embedded_trust_internal::swappedValues().store(previous_); }
  ScopedEmbeddedProductValues(const ScopedEmbeddedProductValues&) = delete;
  ScopedEmbeddedProductValues& operator=(const ScopedEmbeddedProductValues&) = delete;

 private:
  const cspproducttrust::EmbeddedProductValues values_;
  const cspproducttrust::EmbeddedProductValues* previous_;
};

}  // namespace testing
}  // namespace cspcompanionruntime
