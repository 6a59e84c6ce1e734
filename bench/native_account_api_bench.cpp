// The native account API POST against the local fake (tools/account-api,
// node with jose over HTTPS on 127.0.0.1), signed in against the local issuer
// (tools/account-issuer) with curl as the browser.
//
// PostNativeAccountResponse: one postNativeAccountResponse to the assignment
// path: the currency tests, a DPoP proof (ES256), a fresh TLS connection, the
// fake's checks of the access token (RS256) and the proof, and the answer.
//
// BareHTTPS, in the same run: one HTTPS request to the same fake on a fresh
// connection through the same transport, with no token, no proof and no
// checks on either side (the fake answers 404 at once): the floor of every
// account request. Both are reported as p50 and p99 microseconds per call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench/account_issuer.h"
#include "companion/accountapi/native_request.h"
#include "companion/accountsignin/client.h"
#include "testkit/account_api_peer.h"
#include "testkit/peer_process.h"

namespace {

using namespace accountsignin;

using accountbench::MemoryStore;
using accountbench::Percentiles;

// The issuer, the fake and a signed-in client, shared by both benchmarks.
struct Peers {
  accountbench::Issuer issuer;
  testkit::AccountAPIPeer api;
  std::shared_ptr<Client> client;
  std::string skip;  // why the benchmarks cannot run
};

Peers& Shared() {
  static Peers* peers = [] {
    auto* p = new Peers();
    if (p->skip = accountbench::StartIssuer(p->issuer); !p->skip.empty()) return p;
    if (auto missing = testkit::AccountAPIPeer::Missing()) {
      p->skip = *missing;
      return p;
    }
    p->api.Start(accountbench::Data("issuer.pem"), accountbench::Data("issuer.key"),
                 accountbench::Data("ca.pem"), p->issuer.url);
    if (p->api.port().empty()) {
      p->skip = "the account API fake did not start";
      return p;
    }
    clientSettings settings;
    settings.profile.issuer = p->issuer.url;
    settings.profile.apiOrigin = p->api.Origin();
    settings.store = std::make_shared<MemoryStore>();
    settings.https.systemRoots = false;
    settings.https.rootsDER.push_back(accountbench::CertificateAuthorityDER());
    auto client = Client::make(std::move(settings));
    if (!client) {
      p->skip = "no client";
      return p;
    }
    p->client = *client;
    base::Error err = p->client->Login(base::Context::Background(), [](const std::string& url) {
      const std::string jar =
          std::filesystem::temp_directory_path().string() + "/bench-native-api-jar";
      testkit::PeerProcess curl({"/usr/bin/curl", "-sS", "-L", "-c", jar, "-b", jar, "--cacert",
                                 accountbench::Data("ca.pem"), url});
      curl.Wait(std::chrono::seconds(60));
      std::filesystem::remove(jar);
      return base::Error();
    });
    if (err) p->skip = "sign-in failed";
    return p;
  }();
  return *peers;
}

void BM_PostNativeAccountResponse(benchmark::State& state) {
  Peers& peers = Shared();
  if (!peers.skip.empty()) return state.SkipWithError(peers.skip.c_str());
  // Tokens lent now have at least 30 s left: the run stays inside them.
  auto lent = peers.client->validatedAccountTokens(base::Context::Background());
  if (!lent) return state.SkipWithError("no tokens");
  auto id = accountapi::newAccountRequestID();
  const std::string body = R"({"version":1,"request_id":")" + *id + "\"}";
  const accountapi::nativeRequester requester = accountapi::requesterOf(*peers.client);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto got = accountapi::postNativeAccountResponse(
        requester, base::Context::Background(), accountapi::kAssignmentPath, base::AsBytes(body),
        &lent->tokens, &lent->key, lent->snapshot);
    const auto end = std::chrono::steady_clock::now();
    if (!got) return state.SkipWithError("the request failed");
    benchmark::DoNotOptimize(got);
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_PostNativeAccountResponse)->Iterations(300)->Unit(benchmark::kMicrosecond);

void BM_BareHTTPS(benchmark::State& state) {
  Peers& peers = Shared();
  if (!peers.skip.empty()) return state.SkipWithError(peers.skip.c_str());
  HTTPSSettings settings;
  settings.systemRoots = false;
  settings.rootsDER.push_back(accountbench::CertificateAuthorityDER());
  HTTPSTransport transport(std::move(settings));
  const std::string url = peers.api.Origin() + "/bench/bare";
  std::vector<double> us;
  for (auto _ : state) {
    HTTPRequest request;
    request.method = "GET";
    request.url = url;
    request.headers.emplace_back("Accept", "application/json");
    const auto start = std::chrono::steady_clock::now();
    auto got = transport.RoundTrip(base::Context::Background(), std::move(request));
    const auto end = std::chrono::steady_clock::now();
    if (!got) return state.SkipWithError("the request failed");
    benchmark::DoNotOptimize(got);
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  Percentiles(state, us);
}
BENCHMARK(BM_BareHTTPS)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
