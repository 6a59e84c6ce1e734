// Shared values of this package's tests: the parties, the registry key and the
// known answers of testdata/wire_vectors.py.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "base/hash.h"
#include "companion/cspregistryv2/cspregistryv2.h"
#include "testkit/error_assert.h"
#include "testkit/trust_factory.h"

namespace cspregistryv2 {

inline constexpr std::uint64_t kT0 = 1767225600000;
inline constexpr std::uint64_t kDay = 86400000;
inline constexpr std::string_view kAudience = "registry.test";

inline std::map<std::string, std::string> WireVectors() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspregistryv2/testdata/wire_vectors.txt");
  std::map<std::string, std::string> out;
  std::string name, hex;
  while (in >> name >> hex) out[name] = hex;
  return out;
}

inline base::Bytes Hex(const std::string& hex) { return base::FromHex(hex).value(); }

inline base::NullableBytes Sha(base::ByteView data) {
  auto d = base::crypto::Sha256(data);
  return base::NullableBytes(base::ByteView(d));
}

class RegistryWireTest : public testing::Test {
 protected:
  RegistryWireTest()
      : companion(trust.Identity("companion", "companion", "test.realm", 123456789, "Workstation",
                                 1, kT0 - 3600000)),
        agent(trust.Identity("agent", "agent", "test.realm", 987654321, "Support Phone", 1,
                             kT0 - kDay)) {}

  base::ByteView CompanionKey() { return trust.Key("companion").privateKey.view(); }
  base::ByteView AgentKey() { return trust.Key("agent").privateKey.view(); }
  base::Bytes RegistryKeyID(std::string_view name = "registry-a") {
    return trust.RegistryKeyID(name, kAudience);
  }
  IdentityChallenge Challenge(const cspidentity::Binding& who, std::string_view action) {
    return trust.RegistryChallenge(kAudience, who, action, kT0 + 300000);
  }

  testkit::TrustFactory trust;
  cspidentity::Binding companion;
  cspidentity::Binding agent;
};

}  // namespace cspregistryv2
