#include "companion/cspcompanionrecords/embedded_product_trust.h"

namespace cspcompanionrecords {

// Weak, in a file of its own, so that the testing library's definition
// (testing/embedded_product_values.h) replaces it in the binaries that link
// that library; the product has only this one.
[[gnu::weak]] const cspproducttrust::EmbeddedProductValues& embeddedProductValues() {
  return cspproducttrust::BuildProductTrust();
}

}  // namespace cspcompanionrecords
