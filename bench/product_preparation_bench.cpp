// PrepareProductConnection against the in-process fake registry on loopback,
// the embedded values swapped for a set naming it, beside what bounds it:
// as many raw signed round trips and raw vault commits as one cycle made
// (counted from the fake's log and the vault's transaction generation).
//
//   BM_PrepareNewThenAdopt  one cycle: a preparation that issues a new
//                           document, abandoned; one that adopts it, run,
//                           its relay recorded as opened (so the next cycle
//                           issues anew) and retired. The bound, timed turn
//                           about: E raw signed round trips (a bare
//                           loopback connect, the request's bytes out, an
//                           Ed25519 signature over a 8192-byte body back and
//                           verified) and C raw commits of a small record on
//                           a vault of its own. Target: time_ratio_p50 ≤ 1.5.
//
//   The raw round trip does what every real exchange must: a connection, the
//   request's mean size out, a response of the real answers' mean size (about
//   8 KiB) back with its signature verified.
//
//   Where the cycle's time goes. The Registry client's attempt checks, which
//   at each stage of every exchange (dial, write, answer) confirm through the
//   trust store that the producer authority and its bundle are still current,
//   took about 60% of it. Each trust now judges what a later time cannot
//   change once, when it is made, and reads only windows at each check: a
//   sealed security node (its statement, endpoint, root and bundle keys), the
//   trust store's held bundles (their form), the producer trust (its
//   structure, its node's endpoint, its bundle's form) and the bootstrap trust
//   (its scope and role, its stored update's dates, the forms of its root,
//   manifest and bundle). The registry clients check their trust through a
//   store check prepared once per client (the authority record the store
//   derives from the trust alone), so a check no longer re-encodes and
//   digests the trust's record and copies the whole trust. Every check still
//   runs at every stage, judged afresh: the store's lock, its vault reads,
//   the windows, the delegation, the fresh context sample.
//
//   Measured on this project's 15-core machine, loaded by other builds (load
//   7 to 15): time_ratio_p50 about 7.5 at first; 5.6 (cycle about 28 ms,
//   21.7 ms of processor time, against 5 ms raw) before these last cuts; 3.3
//   (cycle 18 ms, 13.9 ms of processor time) after the producer trust's and
//   the prepared store checks; about 2.4 (cycle 20 ms, 16 ms of processor
//   time, against 8.3 ms raw under a heavier load) with the bootstrap's too.
//   Read again once sealed trusts copy rather than move (a copy costs about
//   2 us, a few a cycle): 2.72 and 2.79 (cycle p50 22 to 32 ms, 18 to 24 ms
//   of processor time, against 8 to 12 ms raw, load 5 to 11).
//   The target of 1.5 is not reached without dropping checks. Of the calling
//   thread's time what is left is, by a profile of the cycle: the three
//   vault commits' file work (about 26%: staging file, fsyncs, rename, as the
//   raw commits do), Ed25519 verifications of every signed answer, of the
//   node statement and of the issued connection information as a controller
//   would verify it (about 22%), the attempt checks themselves (about 19%,
//   of which the store's checks under its lock about 11%), the issued
//   document's verification and snapshot, and the Registry time refresh
//   (about 3%).
//
//   bench_product_preparation --benchmark_min_time=3
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/testing/scripted_random.h"
#include "bench/interleaved_pair.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionruntime/companion_identity.h"
#include "companion/cspcompanionruntime/local_package.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_registry.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"
// Last: its function PackagedProductRelease hides the runtime's type of that name.
#include "companion/cspcompanionruntime/embedded_product_trust.h"

namespace {

using namespace cspcompanionruntime;
namespace cci = cspconnectioninfo;

constexpr std::size_t kResponseBody = 8192;

base::WallTime AtMS(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

bool SendAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= std::size_t(w);
  }
  return true;
}
bool RecvAll(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= std::size_t(r);
  }
  return true;
}

// A loopback server answering each connection's request with a signed body.
class RawSignedServer {
 public:
  explicit RawSignedServer(std::size_t requestLen) : requestLen_(requestLen) {
    crypto_sign_keypair(publicKey_, secretKey_);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len) != 0)
      std::abort();
    addr_ = sin;
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawSignedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool RoundTrip() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<std::uint8_t> request(requestLen_, 0x42), response(kResponseBody + 64);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr_), sizeof addr_) == 0 &&
              SendAll(fd, request.data(), request.size()) &&
              RecvAll(fd, response.data(), response.size()) &&
              crypto_sign_verify_detached(response.data() + kResponseBody, response.data(),
                                          kResponseBody, publicKey_) == 0;
    ::close(fd);
    return ok;
  }

 private:
  void Serve() {
    std::vector<std::uint8_t> request(requestLen_), response(kResponseBody + 64, 0x17);
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (RecvAll(c, request.data(), request.size())) {
        crypto_sign_detached(response.data() + kResponseBody, nullptr, response.data(),
                             kResponseBody, secretKey_);
        SendAll(c, response.data(), response.size());
      }
      ::close(c);
    }
  }
  std::size_t requestLen_;
  unsigned char publicKey_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secretKey_[crypto_sign_SECRETKEYBYTES];
  int fd_ = -1;
  sockaddr_in addr_{};
  std::thread thread_;
};

struct Scene {
  testkit::TrustFactory trust;
  testkit::FakeRegistry registry;
  testkit::TrustFactory::EmbeddedTrustTexts embedded;
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> scope;
  cspidentity::Binding companion;
  platform::ScratchDir dir;
  platform::ScratchDir rawDir;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::unique_ptr<LocalPackage> pkg;
  cspvault::Store rawVault;
  cspvault::RecordID rawID{};

  Scene() {
    if (registry.Start()) std::abort();
    const std::uint64_t nowMS = std::uint64_t(*base::SystemWallClock().Now().UnixMillis());
    const std::uint64_t issued = nowMS / 1000 * 1000 - 60000;
    embedded = trust.FakeRegistryEmbeddedTrust(registry.Endpoint(), registry.Bundle(), issued);
    scope.emplace(cspproducttrust::EmbeddedProductValues{
        embedded.Profile, embedded.BuildID, embedded.Channel, embedded.ManifestEnvelope,
        embedded.BundleEnvelope, embedded.RegistryEndpointID, embedded.ReleaseClaim,
        embedded.ReleaseManifestSHA256, true});
    companion = trust.Identity("companion-a", "companion", "test.realm", 123456789, "Front desk", 1,
                               issued);
    auto bootstrap = TESTKIT_MUST(loadEmbeddedProducerTrust(AtMS(nowMS), companion));
    testkit::FakeRegistry::SecurityNode node{
        cspcarrier::testing::LoopbackEndpoint(cci::kServiceRelay, cci::kCarrierWSS, 4433,
                                              cspcarrier::testing::PrivateProfile("relay.test")),
        base::ToBytes(bootstrap.ManifestSHA256())};
    node.issuedAtMS = nowMS - 30000;
    node.expiresAtMS = bootstrap.MaximumStatementExpiryMS();
    registry.SetSecurityNode(node);

    LocalPackageConfig config;
    config.Gate = &gate;
    config.Root = dir.path();
    config.Passphrase = "correct horse battery staple";
    config.CreateVault = true;
    pkg = TESTKIT_MUST(openLocalPackage(nullptr, std::move(config)));
    base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
    TESTKIT_MUST(EnsureCompanionIdentity(pkg->vault(), pkg->authority().get(), companion.Realm,
                                         companion.PublicID, companion.DisplayName, &seed,
                                         [&] { return AtMS(companion.RegisteredAtMS); }));
    rawVault = TESTKIT_MUST(cspvault::Store::Create(rawDir / "vault", "correct horse battery staple",
                                                     base::SystemWallClock().Now(), {}));
    rawID.fill(0x5A);
  }
  ~Scene() {
    if (pkg) (void)pkg->Close();
    (void)rawVault.Close();
  }

  bool Cycle() {
    auto fresh = pkg->PrepareProductConnection(base::Context::Background());
    if (!fresh || !pkg->AbandonPreparedProductConnection(*fresh)) return false;
    auto adopted = pkg->PrepareProductConnection(base::Context::Background());
    if (!adopted || adopted->Bytes() != fresh->Bytes()) return false;
    auto running = pkg->claimProductConnectionForRun();
    if (!running) return false;
    auto sample = pkg->issuance().sample();
    if (!sample) return false;
    auto projection = (*running)->connection.IssuanceSnapshotAt(
        (*running)->trust, sample->wall, base::Duration(sample->continuous));
    const bool opened = projection && !pkg->issuance().terminalizeOpenedRelay((*running)->lease, *projection);
    pkg->retireProductConnection(*running);
    return opened;
  }
  std::uint64_t Commits() const { return pkg->vault().Manifest().TransactionGeneration; }

  bool RawCommit() {
    cspvault::Transaction tx;
    tx.Puts.push_back({rawID, cspvault::Purpose("settings"), 1, base::SecretBytes(base::Bytes(600, 0x33))});
    return !rawVault.Commit(tx);
  }
};

void BM_PrepareNewThenAdopt(benchmark::State& state) {
  Scene scene;
  // One counted cycle: its exchanges, their mean request size and commits.
  scene.registry.ClearConnections();
  const std::uint64_t before = scene.Commits();
  if (!scene.Cycle()) return state.SkipWithError("preparation failed");
  scene.registry.WaitForIdle();
  const auto log = scene.registry.Connections();
  const std::uint64_t commits = scene.Commits() - before;
  std::size_t requestBytes = 0;
  for (const auto& c : log) requestBytes += c.received.size();
  const std::size_t exchanges = log.size();
  RawSignedServer raw(exchanges ? requestBytes / exchanges : 1);

  state.counters["exchanges_per_cycle"] = double(exchanges);
  state.counters["commits_per_cycle"] = double(commits);
  qsbench::RunPair(
      state, "cycle", [&] { return scene.Cycle(); }, "raw",
      [&] {
        for (std::size_t i = 0; i < exchanges; ++i)
          if (!raw.RoundTrip()) return false;
        for (std::uint64_t i = 0; i < commits; ++i)
          if (!scene.RawCommit()) return false;
        return true;
      });
}
BENCHMARK(BM_PrepareNewThenAdopt)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
