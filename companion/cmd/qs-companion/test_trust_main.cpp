// qs-companion-test-trust: the companion program of test builds that takes
// its embedded product values from the trust file named by
// QS_TEST_EMBEDDED_TRUST_FILE ("name=value" lines, as the trust factory
// writes them), so that end-to-end tests can point it at a fake registry on
// loopback. Without the variable it runs on the build's own values. The
// product program never links this.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "companion/cmd/qs-companion/commands.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"

int main(int argc, char** argv) {
  const char* file = std::getenv("QS_TEST_EMBEDDED_TRUST_FILE");
  if (file == nullptr) return qscompanion::companionMain(argc, argv);
  std::ifstream in(file);
  std::map<std::string, std::string> texts;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    texts[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!in.eof() || texts.empty()) {
    std::fputs("qs-companion-test-trust: unreadable trust file\n", stderr);
    return 2;
  }
  const cspproducttrust::EmbeddedProductValues values{
      texts["profile"],          texts["build_id"],      texts["channel"],
      texts["manifest_envelope"], texts["bundle_envelope"], texts["registry_endpoint_id"],
      texts["release_claim"],    texts["release_manifest_sha256"], true};
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(values);
  return qscompanion::companionMain(argc, argv);
}
