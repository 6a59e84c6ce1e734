// The bootstrap's costs beside their floors, measured in the same iterations
// (bench/paired_timing.h):
//
//   BM_BootstrapHandshake  the companion's side of one handshake (Enroll,
//       StartServer, Finish; the controller's messages are made outside the
//       timing) beside the raw calls it makes: one libargon2 Argon2id with the
//       same parameters and the same OPAQUE primitives with the identity
//       stretch (server key pair, registration response, client finalisation,
//       KE2, the MAC check). The stretch dominates, so the ratio is near 1.
//       "peak_rss_kib" is the process's peak resident size after the runs.
//   BM_BootstrapFrames/<bytes>  Seal + Open of one frame beside raw EVP
//       AES-256-GCM seal + open of the same size plus a base64url encode and
//       decode of the ciphertext (the format's floor); "ratio_evp_mean" is
//       the ratio to EVP alone.
//
//   bench_bootstrap --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <array>

#include "base/encoding.h"
#include "bench/paired_timing.h"
#include "companion/cspopaque/client.h"
#include "companion/cspopaque/ksf.h"
#include "companion/cspvault/argon2id.h"
#include "companion/e2ee/handshake.h"
#include "testkit/must.h"
#include "testkit/opaque_client.h"

namespace {

using namespace e2ee;
using std::chrono::hours;
using std::chrono::seconds;

const std::string kPassword = "00112233445566778899aabbccddeeff0011223344556677";

OfferBinding Binding() {
  return TESTKIT_MUST(NewOfferBinding("relay.example:443", "companion", "key:1", "123456789",
                                      "route-handle-0123456789abcdef"));
}

// The companion's side; the controller's messages in between are untimed.
bool Handshake(const Identities& ids, bench::Sample& timed) {
  auto add = [&](const bench::Sample& s) {
    timed.wallMicros += s.wallMicros;
    timed.cpuMicros += s.cpuMicros;
  };
  base::Result<Credentials> credentials = base::Fail(base::Error::New("unset"));
  add(bench::Timed([&] {
    credentials = Enroll(base::AsBytes(kPassword), ids.credentialID,
                         base::AsBytes(ids.clientIdentity), base::AsBytes(ids.companionIdentity));
  }));
  if (!credentials) return false;
  auto offer = NewRelativeOfferForDuration("session-1", "key:1", ids.credentialID, 1, seconds(300),
                                           Binding(), {"bootstrap"}, hours(1));
  if (!offer) return false;

  base::Bytes nonce = base::SystemRandom().Draw(kClientNonceSize);
  auto binding = handshakeBinding(nonce, "", *offer);
  if (!binding) return false;
  base::Bytes context(offer->Suite.begin(), offer->Suite.end());
  context.push_back(0);
  context.insert(context.end(), binding->json.begin(), binding->json.end());
  testkit::OpaqueClient client(base::AsBytes(kPassword), base::AsBytes(ids.clientIdentity),
                               base::AsBytes(ids.companionIdentity), context, base::SystemRandom(),
                               cspopaque::KsfId::kArgon2id);
  auto ke1 = client.KE1();
  if (!ke1) return false;
  const std::string nonceText = base::EncodeBase64url(nonce), ke1Text = base::EncodeBase64url(*ke1);

  base::Result<ServerStart> started = base::Fail(base::Error::New("unset"));
  add(bench::Timed([&] { started = StartServer(&*credentials, nonceText, ke1Text, "", *offer); }));
  if (!started) return false;
  auto ke2 = decodeBounded(started->ke2, kMaxHandshakeMessage);
  if (!ke2) return false;
  auto login = client.KE3(*ke2);
  if (!login) return false;
  const std::string ke3Text = base::EncodeBase64url(login->ke3);

  bool ok = false;
  add(bench::Timed([&] {
    auto channel = started->handshake.Finish(ke3Text);
    ok = channel.has_value();
  }));
  return ok;
}

// The raw calls: one Argon2id, and the OPAQUE primitives with the identity
// stretch (the same group and hash work as the companion's side).
bool Floor(const Identities& ids) {
  std::array<std::uint8_t, 16> salt{};
  auto stretched = cspvault::Argon2id(base::Bytes(64, 1), salt, cspopaque::kArgon2idPasses,
                                      cspopaque::kArgon2idMemoryKiB, cspopaque::kArgon2idLanes,
                                      cspopaque::kArgon2idOutputSize);
  if (!stretched) return false;
  base::Bytes context(64, 0x33);
  cspopaque::Server server(TESTKIT_MUST(cspopaque::Configuration::Make(context)));
  base::SecretBytes seed(32);
  base::SystemRandom().Fill(seed.mutable_view());
  auto keys = cspopaque::DeriveDiffieHellmanKeyPair(seed.view());
  if (!keys) return false;
  cspopaque::KeyMaterial material;
  material.privateKey = std::move(keys->privateKey);
  material.publicKey = keys->publicKey;
  material.oprfSeed = base::SecretBytes(64);
  base::SystemRandom().Fill(material.oprfSeed.mutable_view());
  material.serverIdentity = base::ToBytes(base::AsBytes(ids.companionIdentity));
  if (server.SetKeyMaterial(std::move(material))) return false;
  auto registration = cspopaque::ClientRegistration::Start(
      base::AsBytes(kPassword), cspopaque::KsfId::kIdentity, base::SystemRandom());
  if (!registration) return false;
  auto request = cspopaque::ParseRegistrationRequest(registration->Request());
  auto response = server.RegistrationResponse(*request, ids.credentialID);
  if (!response) return false;
  auto record = registration->Finalize(*response, base::AsBytes(ids.clientIdentity),
                                       base::AsBytes(ids.companionIdentity), base::SystemRandom());
  if (!record) return false;
  // KE2 and the MAC check for a KE1 made untimed would need the client inside
  // the timing; a fixed KE1 of the client's form costs the server the same.
  static const base::Bytes ke1 = [&] {
    testkit::OpaqueClient client(base::AsBytes(kPassword), {}, {}, context);
    return TESTKIT_MUST(client.KE1());
  }();
  auto parsedKE1 = cspopaque::ParseKE1(ke1);
  auto parsedRecord = cspopaque::ParseRegistrationRecord(*record);
  if (!parsedKE1 || !parsedRecord) return false;
  auto ke2 = server.GenerateKE2(*parsedKE1, *parsedRecord, ids.credentialID,
                                base::AsBytes(ids.clientIdentity), base::SystemRandom());
  if (!ke2) return false;
  cspopaque::KE3 wrong{};
  benchmark::DoNotOptimize(cspopaque::Server::Finish(wrong, ke2->output));
  return true;
}

void BM_BootstrapHandshake(benchmark::State& state) {
  const Identities ids = DeriveIdentities("session-1", "123456789");
  std::vector<bench::Sample> path, floor;
  bool pathFirst = true;
  for (auto _ : state) {
    for (int leg = 0; leg < 2; ++leg) {
      if ((leg == 0) == pathFirst) {
        bench::Sample s;
        if (!Handshake(ids, s)) return state.SkipWithError("handshake failed");
        path.push_back(s);
      } else {
        bool ok = false;
        floor.push_back(bench::Timed([&] { ok = Floor(ids); }));
        if (!ok) return state.SkipWithError("floor failed");
      }
    }
    pathFirst = !pathFirst;
  }
  bench::ReportPair(state, "handshake", path, floor);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_kib"] = static_cast<double>(usage.ru_maxrss);
}
BENCHMARK(BM_BootstrapHandshake)->Unit(benchmark::kMillisecond)->Iterations(20);

// Raw EVP AES-256-GCM seal then open of `plaintext` (12-byte nonce, AAD).
bool EvpSealOpen(EVP_CIPHER_CTX* ctx, const std::uint8_t* key, const base::Bytes& aad,
                 const base::Bytes& plaintext, base::Bytes& sealed, base::Bytes& opened,
                 std::uint64_t counter) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (56 - 8 * i));
  int len = 0;
  const int n = static_cast<int>(plaintext.size());
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx, sealed.data(), &len, plaintext.data(), n) != 1 ||
      EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, sealed.data() + n) != 1)
    return false;
  if (EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx, opened.data(), &len, sealed.data(), n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, sealed.data() + n) != 1 ||
      EVP_DecryptFinal_ex(ctx, opened.data() + len, &len) != 1)
    return false;
  return true;
}

void BM_BootstrapFrames(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const base::Bytes secret(64, 0x11), transcript(64, 0x22);
  auto target = TESTKIT_MUST(deriveChannel(secret, transcript, false));
  auto controller = TESTKIT_MUST(deriveChannel(secret, transcript, true));
  if (target->BindSessionForDuration("s1", {"bootstrap"}, hours(8)) ||
      controller->BindSessionForDuration("s1", {"bootstrap"}, hours(8)))
    return state.SkipWithError("bind failed");
  const base::Bytes plaintext(size, 0x5a);
  const base::Bytes aad(200, 0x41);  // about the metadata's size
  const std::array<std::uint8_t, 32> key{7};
  base::Bytes sealed(size + 16), opened(size);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint64_t counter = 0;

  std::vector<bench::Sample> path, floor, evp;
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < 3; ++i) {
      bool ok = false;
      switch ((first + i) % 3) {
        case 0:
          path.push_back(bench::Timed([&] {
            auto frame = target->Seal("r", "bootstrap", 1767225600000, plaintext);
            ok = frame && controller->Open(*frame).has_value();
          }));
          break;
        case 1:
          floor.push_back(bench::Timed([&] {
            ok = EvpSealOpen(ctx, key.data(), aad, plaintext, sealed, opened, counter++);
            std::string text = base::EncodeBase64url(sealed);
            auto back = base::DecodeBase64urlStrict(text, sealed.size());
            ok = ok && back.has_value();
          }));
          break;
        default:
          evp.push_back(bench::Timed([&] {
            ok = EvpSealOpen(ctx, key.data(), aad, plaintext, sealed, opened, counter++);
          }));
      }
      if (!ok) {
        EVP_CIPHER_CTX_free(ctx);
        return state.SkipWithError("frame failed");
      }
    }
    first = (first + 1) % 3;
  }
  EVP_CIPHER_CTX_free(ctx);
  bench::ReportPair(state, "frame", path, floor);
  const bench::Summary p = bench::Summarise(path), e = bench::Summarise(evp);
  state.counters["evp_mean_us"] = e.mean;
  if (e.mean > 0) state.counters["ratio_evp_mean"] = p.mean / e.mean;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_BootstrapFrames)->Arg(1024)->Arg(512 * 1024);

}  // namespace
