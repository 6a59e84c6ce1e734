// Writes the "test" channel trust file that a build without a production
// trust file compiles in. The trust factory's keys and signatures are
// deterministic, so the file is the same on every run.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "testkit/trust_factory.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qs_embedded_trust_gen <trust file>\n";
    return 2;
  }
  // 2026-01-01T00:00:00Z, the trust factory's usual issue time.
  constexpr std::uint64_t kIssuedAtMS = 1767225600000;
  testkit::TrustFactory trust;
  const std::string text =
      testkit::TrustFactory::EmbeddedTrustFile(trust.TestChannelEmbeddedTrust(kIssuedAtMS));
  const std::string staging = std::string(argv[1]) + ".tmp";
  {
    std::ofstream out(staging, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "qs_embedded_trust_gen: cannot write " << staging << "\n";
      return 1;
    }
  }
  if (std::rename(staging.c_str(), argv[1]) != 0) {
    std::cerr << "qs_embedded_trust_gen: cannot rename to " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
