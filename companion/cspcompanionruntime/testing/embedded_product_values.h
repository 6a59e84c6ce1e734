// Tests only: puts another set of embedded product values in force for a
// scope, so that tests and the test companion program can carry a set whose
// manifest names a fake registry on loopback (network policy
// "test_loopback", channel "test").
//
//   cspproducttrust::EmbeddedProductValues values = ...;  // texts the test keeps alive
//   cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(values);
//
// This library replaces cspcompanionrecords' embeddedProductValues() accessor
// (a weak definition there) with one that reads the innermost scope's set, or
// the build's own outside every scope. Only tests and test programs link it:
// the product carries no swap point and reads only the values compiled into
// the build.
//
// Scopes nest; each restores the set it displaced. Open and close them on the
// test's own thread while no package work runs.
#pragma once

#include <map>
#include <optional>
#include <string>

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

// A set of embedded values read from a trust file in the build's format
// ("name=value" lines; blank lines and lines starting with '#' skipped). The
// values view the texts this object holds.
class EmbeddedProductTrustFile {
 public:
  // Nullopt when the file cannot be read to its end or names nothing.
  static std::optional<EmbeddedProductTrustFile> Read(const char* path);
  // A missing name reads as empty; TestTrust is set.
  cspproducttrust::EmbeddedProductValues Values() const;

 private:
  std::map<std::string, std::string> texts_;
  mutable std::map<std::string, std::string> held_;
};

}  // namespace cspcompanionruntime::testing
