// Account sign-in.
//
// APIProof: a DPoP proof for a native account API POST with an 8192-byte
// body, against the limit that bounds it, measured in the same run: one raw
// ECDSA P-256 signature (OpenSSL EVP) over an input of the proof's size.
//
// SignInPhases: whole sign-ins against the local issuer (tools/account-issuer,
// oidc-provider over HTTPS on 127.0.0.1) with curl as the browser; the phase
// timings of each sign-in are collected and reported as mean milliseconds per
// phase (discovery, browser wait, token exchange, token refresh).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <filesystem>
#include <map>

#include "bench/account_issuer.h"
#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/loopback.h"
#include "companion/accountsignin/oidc.h"
#include "companion/accountsignin/phase_timings.h"
#include "testkit/peer_process.h"

namespace {

using namespace accountsignin;

const base::WallTime kTime = base::WallTime::FromUnixMillis(1767225600000);

void BM_APIProof(benchmark::State& state) {
  auto key = NewDPoPKey();
  if (!key) return state.SkipWithError("no key");
  const base::Bytes body(8192, 'b');
  const std::string token(1200, 't');
  for (auto _ : state) {
    auto proof = key->APIProof("POST", "https://api.example.test/api/native/v1/assignment", token,
                               std::string(43, 'n'), body, kTime);
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_APIProof);

void BM_RawP256Sign(benchmark::State& state) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1);
  const std::string input(560, 'x');  // about a proof's signing input
  unsigned char sig[80];
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    std::size_t n = sizeof sig;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(md);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_RawP256Sign);

void BM_SignInPhases(benchmark::State& state) {
  accountbench::Issuer issuer;
  if (std::string why = accountbench::StartIssuer(issuer); !why.empty())
    return state.SkipWithError(why.c_str());
  const std::string& iss = issuer.url;
  HTTPSSettings settings;
  settings.systemRoots = false;
  settings.rootsDER.push_back(accountbench::CertificateAuthorityDER());
  auto transport = std::make_shared<HTTPSTransport>(settings);
  std::map<std::string, double> totalMS;
  int signIns = 0;
  for (auto _ : state) {
    auto timings = PhaseTimings::StartNow();
    base::Context ctx = WithPhaseTimings(base::Context::Background(), timings);
    auto rt = newOIDCRuntime(
        ctx, transport, [] { return base::SystemWallClock().Now(); }, iss, "telvora-stage-link",
        "telvora-account-api", "https://127.0.0.1:1");
    auto key = NewDPoPKey();
    auto st = randomAccountValue(), nonce = randomAccountValue(), verifier = randomAccountValue();
    if (!rt || !key || !st || !nonce || !verifier) return state.SkipWithError("set-up failed");
    auto cb = startLoopback(iss, *st);
    if (!cb) return state.SkipWithError("no loopback");
    base::Result<std::string> code = base::Fail(ErrServiceUnavailable);
    {
      base::Error waitErr;
      PhaseScope wait(ctx, kPhaseBrowserWait, waitErr);
      const std::string jar = std::filesystem::temp_directory_path().string() + "/bench-jar-" + *st;
      testkit::PeerProcess curl(
          {"/usr/bin/curl", "-sS", "-L", "-c", jar, "-b", jar, "--cacert",
           accountbench::Data("ca.pem"),
           (*rt)->authorizationURL(*st, *nonce, *verifier, (*cb)->url(), *key)});
      curl.Wait(std::chrono::seconds(60));
      std::filesystem::remove(jar);
      code = (*cb)->wait(ctx);
      if (!code) waitErr = code.error();
    }
    if (!code) return state.SkipWithError("no callback");
    auto tokens = (*rt)->exchange(ctx, *code, (*cb)->url(), *verifier, *nonce, *key);
    if (!tokens) return state.SkipWithError("exchange failed");
    auto renewed = (*rt)->refresh(ctx, *tokens, *key);
    if (!renewed) return state.SkipWithError("refresh failed");
    for (const PhaseTiming& r : timings->Records()) totalMS[r.Phase] += double(r.DurationMS);
    ++signIns;
  }
  for (const auto& [phase, ms] : totalMS) state.counters[phase + "_ms"] = ms / signIns;
}
BENCHMARK(BM_SignInPhases)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
