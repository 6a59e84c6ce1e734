// Tests only: puts another set of embedded product values in force for a
// scope, so that tests and the test companion program can carry a set whose
// manifest names a fake registry on loopback (network policy
// "test_loopback", channel "test").
//
//   cspproducttrust::EmbeddedProductValues values = ...;  // texts the test keeps alive
//   cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(values);
//
// This library replaces the package's embeddedProductValues() accessor (a
// weak definition there) with one that reads the innermost scope's set, or
// the build's own outside every scope. Only tests and test programs link it:
// the product carries no swap point and reads only the values compiled into
// the build.
//
// Scopes nest; each restores the set it displaced. Open and close them on the
// test's own thread while no package work runs.
#pragma once

#include "companion/cspproducttrust/embedded_trust.h"

namespace cspcompanionruntime::testing {

class ScopedEmbeddedProductValues {
 public:
  // `values` and the texts it views must outlive the scope.
  explicit ScopedEmbeddedProductValues(const cspproducttrust::EmbeddedProductValues& values);
  ~ScopedEmbeddedProductValues();
  ScopedEmbeddedProductValues(const ScopedEmbeddedProductValues&) = delete;
  ScopedEmbeddedProductValues& operator=(const ScopedEmbeddedProductValues&) = delete;

 private:
  const cspproducttrust::EmbeddedProductValues values_;
  const cspproducttrust::EmbeddedProductValues* previous_;
};

}  // namespace cspcompanionruntime::testing
