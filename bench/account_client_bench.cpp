// The account client's token loan on its re-validation path.
//
// ValidatedTokens: validatedAccountTokens of a client signed in against the
// local issuer (tools/account-issuer, oidc-provider over HTTPS on 127.0.0.1,
// curl as the browser) while the access token has more than 30 s left: the
// stored tokens are checked again (signature against the cached key set,
// claims, DPoP binding) without a network request. Reported as p50 and p99
// microseconds per call.
//
// RS256Verify, in the same run: one raw RSA-2048 PKCS#1 v1.5 SHA-256
// signature check (OpenSSL EVP) over a token-sized input, the floor of a
// re-validation, which checks one such signature.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "bench/account_issuer.h"
#include "companion/accountsignin/client.h"
#include "testkit/peer_process.h"

namespace {

using namespace accountsignin;

using accountbench::MemoryStore;
using accountbench::Percentiles;

void BM_ValidatedTokens(benchmark::State& state) {
  accountbench::Issuer issuer;
  if (std::string why = accountbench::StartIssuer(issuer); !why.empty())
    return state.SkipWithError(why.c_str());
  clientSettings settings;
  settings.profile.issuer = issuer.url;
  settings.store = std::make_shared<MemoryStore>();
  settings.https.systemRoots = false;
  settings.https.rootsDER.push_back(accountbench::CertificateAuthorityDER());
  auto client = Client::make(std::move(settings));
  if (!client) return state.SkipWithError("no client");
  base::Error err = (*client)->Login(base::Context::Background(), [](const std::string& url) {
    const std::string jar = std::filesystem::temp_directory_path().string() + "/bench-client-jar";
    testkit::PeerProcess curl({"/usr/bin/curl", "-sS", "-L", "-c", jar, "-b", jar, "--cacert",
                               accountbench::Data("ca.pem"), url});
    curl.Wait(std::chrono::seconds(60));
    std::filesystem::remove(jar);
    return base::Error();
  });
  if (err) return state.SkipWithError("sign-in failed");
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto lent = (*client)->validatedAccountTokens(base::Context::Background());
    const auto end = std::chrono::steady_clock::now();
    if (!lent)
      return state.SkipWithError(
          "validation failed (the token may have come within 30 s of expiry)");
    benchmark::DoNotOptimize(lent);
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  Percentiles(state, us);
}
// The token lives 35 s: stay well inside its first 5 s.
BENCHMARK(BM_ValidatedTokens)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_RS256Verify(benchmark::State& state) {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  const std::string input(900, 'x');  // about a JWT access token's signing input
  unsigned char sig[256];
  std::size_t n = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pkey);
  EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(md);
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    EVP_MD_CTX* v = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(v, nullptr, EVP_sha256(), nullptr, pkey);
    int ok = EVP_DigestVerify(v, sig, n, reinterpret_cast<const unsigned char*>(input.data()),
                              input.size());
    EVP_MD_CTX_free(v);
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(ok);
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  Percentiles(state, us);
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_RS256Verify)->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
