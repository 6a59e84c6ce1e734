// qs-companion-test-trust: the companion program of test builds that takes
// its embedded product values from the trust file named by
// QS_TEST_EMBEDDED_TRUST_FILE ("name=value" lines, as the trust factory
// writes them), so that end-to-end tests can point it at a fake registry on
// loopback. Without the variable it runs on the build's own values. The
// product program never links this.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "companion/cmd/qs-companion/commands.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"

int main(int argc, char** argv) {
  const char* file = std::getenv("QS_TEST_EMBEDDED_TRUST_FILE");
  if (file == nullptr) return qscompanion::companionMain(argc, argv);
  const auto trust = cspcompanionruntime::testing::EmbeddedProductTrustFile::Read(file);
  if (!trust) {
    std::fputs("qs-companion-test-trust: unreadable trust file\n", stderr);
    return 2;
  }
  const cspproducttrust::EmbeddedProductValues values = trust->Values();
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(values);
  return qscompanion::companionMain(argc, argv);
}
