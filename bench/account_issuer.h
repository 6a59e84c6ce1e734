// The local OpenID Connect issuer the account benchmarks sign in against
// (tools/account-issuer, oidc-provider over HTTPS on 127.0.0.1), its test
// data (the certificates in companion/accountsignin/testdata) and the test
// CA's certificate as the only root.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <algorithm>

#include "base/bytes.h"
#include "companion/accountsignin/client.h"
#include "testkit/peer_process.h"

namespace accountbench {

inline std::string Data(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/accountsignin/testdata/" + name;
}

// The test CA's certificate (DER), the root the benchmarks' HTTPS trusts.
inline base::Bytes CertificateAuthorityDER() {
  std::ifstream in(Data("ca.der"), std::ios::binary);
  std::stringstream ca;
  ca << in.rdbuf();
  const std::string der = ca.str();
  return base::Bytes(der.begin(), der.end());
}

struct Issuer {
  std::unique_ptr<testkit::PeerProcess> process;
  std::string url;  // the issuer identifier of the test realm
};

// Starts the issuer and waits until it listens. Returns an empty text, or
// why the benchmark must be skipped.
inline std::string StartIssuer(Issuer& out) {
  const std::string tool = std::string(QS_SOURCE_ROOT) + "/tools/account-issuer";
  if (!std::filesystem::exists(tool + "/node_modules/oidc-provider"))
    return "tools/account-issuer is not installed (scripts/setup.sh)";
  out.process = std::make_unique<testkit::PeerProcess>(std::vector<std::string>{
      "/usr/bin/env", "node", tool + "/issuer.mjs", Data("issuer.pem"), Data("issuer.key")});
  auto line = out.process->WaitFor("LISTENING", std::chrono::seconds(60));
  if (!line) return "the issuer did not start";
  out.url = "https://127.0.0.1:" + line->substr(line->rfind(' ') + 1) + "/realms/telvora-stage";
  return std::string();
}

// Credentials kept in memory, for a client that signs in once per run.
class MemoryStore : public accountsignin::CredentialStore {
 public:
  base::Error Delete() override {
    value.Clear();
    return base::Error();
  }
  base::Result<base::SecretBytes> Load() override {
    if (value.empty()) return base::Fail(accountsignin::ErrNoCredentialsStored);
    return value.Clone();
  }
  base::Error Save(base::ByteView b) override {
    value = base::SecretBytes(b);
    return base::Error();
  }
  base::SecretBytes value;
};

// The 50th and 99th percentile of `us` as the run's counters.
inline void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace accountbench
