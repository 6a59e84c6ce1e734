#include "companion/cspcompanionruntime/testing/embedded_product_values.h"

#include <atomic>

#include "companion/cspcompanionruntime/embedded_product_trust.h"

namespace cspcompanionruntime {
namespace {

// The innermost scope's set, or null for the build's own.
std::atomic<const cspproducttrust::EmbeddedProductValues*> swapped{nullptr};

}  // namespace

// Takes the place of the package's weak definition in every binary that
// links this library.
const cspproducttrust::EmbeddedProductValues& embeddedProductValues() {
  if (const auto* values = swapped.load()) return *values;
  return cspproducttrust::BuildProductTrust();
}

namespace testing {

ScopedEmbeddedProductValues::ScopedEmbeddedProductValues(
    const cspproducttrust::EmbeddedProductValues& values)
    : values_(values), previous_(swapped.exchange(&values_)) {}

ScopedEmbeddedProductValues::~ScopedEmbeddedProductValues() { swapped.store(previous_); }

}  // namespace testing
}  // namespace cspcompanionruntime
