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
//   Each preparation now verifies an exact signature once (a scope of
//   accepted signatures, kept as their exact key, signature and message
//   bytes, open for the preparation's call only): the embedded profile,
//   manifest and bundle that the producer trust, the time client and the
//   release each load afresh, and the node statement and issued document met
//   again by the node re-use, the issuance and the final verification. About
//   34 of a cycle's Ed25519 verifications on the calling thread go (counted
//   with a probe on libsodium's verification: 130 to 62 for a run of two
//   cycles, one raw turn and the scene). Run turn about with the build before
//   it, load 15 to 16, three pairs: time_ratio_p50 1.91, 1.90 and 1.65
//   before, 1.74, 1.60 and 1.73 after (the ratio moves by about 0.15 from
//   run to run at this load); cycle processor time 23.6 to 24.5 ms before,
//   20.7 to 22.7 ms after, against 8.7 to 12 ms raw. Under this load the
//   raw bound is slower than at a light one (its commits are file system work: inode allocation in
//   the staging file's create is about a fifth of all samples, in the cycle and the raw commits
//   alike), hence ratios below the 2.4 to 2.8 read at a lighter load. What is left above the bound,
//   by a profile of the cycle: the Registry client's attempt checks (about a third of the
//   preparation's samples: the store's checks under its lock with their vault reads, and the
//   re-encoding of both bundles to compare them at every stage), the
//   signatures that new material must have checked (each answer, the node
//   statement, the issued document), the companion key's pair check at each
//   signature, and allocation and CBOR work spread thin.
//   Then: the registry client trusts compare a bundle against their own
//   bundle's encoding made once (they re-encoded both at every check), and
//   the producer registration and the issuance derive the store's check of
//   the producer trust once per call instead of at each use (about nine a
//   preparation before, three now, besides one per registry client).
//   Run turn about against main (without this branch's cuts), min_time 3,
//   nine pairs. Three while this package's own test suite also ran (load 14
//   to 15): time_ratio_p50 1.43, 1.65, 1.55 on main, 1.55, 1.73, 1.53 here;
//   cycle processor time 24.2 to 25.6 ms against 23.2 to 23.9 ms. Six with
//   only other engineers' work beside them (load 16 falling to 10):
//   time_ratio_p50 1.79, 1.54, 1.62, 1.72, 1.58, 1.77 on main and 1.49, 1.42,
//   1.44, 1.48, 1.40, 1.40 here (lower in every pair); cycle p50 40.8 to 46.7
//   ms against 35.5 to 38.7 ms; cycle processor time 27.6 to 30.6 ms against
//   23.2 to 27.3 ms, about 3.5 ms or 12% less. At these loads the raw bound
//   runs 22 to 28 ms at p50 (its ten round trips and three commits wait on
//   the scheduler and the file system), well above the 8 to 12 ms read at a
//   lighter load, so a quiet machine would read a higher ratio; by processor
//   time the cycle is 1.4 to 1.8 times the raw bound.
//   What is left above the bound: the Registry client's attempt checks at
//   each stage of every exchange (the store's check under its lock with its
//   vault reads, the candidate at the time, the interval checks, one encoding
//   of the answer's bundle per check); the signatures that new material must
//   have checked; the companion key's pair check at each signature (about
//   0.2%: the key is read afresh from the identity under the lock for each
//   signature, so a checked key form would check it as often); allocation
//   and CBOR work spread thin.
//   The target of 1.5 at p50 is met in every run without other load of our
//   own (1.40 to 1.49), and never by main; it rests on a loaded machine.
//   Then, by a profile of the calling thread: each check made a view of the
//   trust store for the bootstrap's time by copying the store whole, with
//   its clock functions (which hold a time client and a bootstrap trust),
//   only to replace them; every store evaluation
//   copied the prepared record and bundle into its candidate, twice a
//   check; each check digested the record identifiers again, encoded the
//   attempt's bundle three or four times to compare it, and judged its form
//   at both ends of the time interval. Now a view shares the store but not
//   its clocks, an evaluation shares the prepared authority, the identifiers
//   of the pairs met last are kept under the store's lock, and an attempt
//   holds its bundle with its form and encoding made once (the authority
//   keeps its own); every check still runs at every stage with the same
//   answers. Marking the relay opened verifies the stored document once
//   (its load and its terminal record each verified it). Run turn about
//   with the build before, min_time 3, load 19 to 30 (a full CI run beside):
//   cycle processor time 13.5 to 15.0 ms before, 11.8 to 13.6 ms after
//   (about 15% less); time_ratio_p50 1.08 to 1.44 before and 1.03 to 1.24
//   after, lower in four pairs of five (the raw bound itself runs 13 to 34
//   ms at p50 at this load, against 7 ms on a quiet machine).
//   Then: the embedded profile, manifest, bundle update and release claim,
//   which the time client, the producer trust and the release each verify
//   at every preparation, have their signatures checked once per process
//   for their exact bytes (every decoding, form and window still checked at
//   each call's time); their share of the preparation's samples went from
//   about 9.5% to 3%. Run turn about with main, min_time 3, just after a
//   full CI run ended (load 4.7 falling to 2.8), six pairs: time_ratio_p50
//   1.63, 1.18, 1.19, 1.21, 1.18, 1.20 here against 1.57, 1.38, 1.44, 1.47,
//   1.36, 1.39 on main; cycle processor time 7.7 and 11.4 to 12.5 ms
//   against 12.6 to 14.4 ms. The first pair ran while the file system still
//   created files fast (the raw bound at 6.8 ms p50 here, 10.9 ms on main;
//   12.8 to 14.0 ms in every later run): with commits that cheap the
//   cycle's own processor work weighs most, and the ratio is above 1.5.
//   Later, with the connection clients' trust also prepared for the store
//   once, on a quiet machine (load 1.3 to 1.5, nothing else running), six
//   runs without min_time: time_ratio_p50 1.50, 1.57, 1.62, 1.50, 1.48,
//   1.44; cycle p50 12.3 to 13.9 ms against a raw bound of 8.2 to 9.2 ms.
//   With the raw bound that fast the ratio sits at the target: what is left
//   above it is the Registry client's checks and the signatures the new
//   material must have checked (see above), each a few percent.
//   Then: a store check judges the stored record by the vault's state. For
//   the few records met last the store keeps what a read found (both legacy
//   records absent, the record, its decoding) with the head of the vault's
//   state it read, and a check that finds the vault at that head answers
//   from it; every commit, collection or open gives the vault a new head, and
//   the windows, the freshness and the time are judged at every check as
//   before. The store check's own share of the preparation's samples went
//   from about 12% to 7%, and a cycle makes about 3,000 vault reads fewer.
//   Run turn about with the build before on a quiet machine (load 1.2 to
//   1.5), eight pairs: time_ratio_p50 1.16 to 1.22 before, 1.14 to 1.17
//   after, lower in every pair; cycle p50 15.6 to 17.1 ms before, 15.2 to
//   16.2 ms after, against a raw bound of 13.1 to 14.3 ms (the file system
//   creating files slowly then, the raw bound's processor time 9 to 10 ms).
//   The bound is hardest to meet while the file system creates files fast
//   (just after a large clean-up: the raw bound at 7.8 to 11.3 ms p50 and
//   4.5 to 7.2 ms of processor time). The first pair run there each time,
//   twice: 1.61 and 1.54 before, 1.33 and 1.38 after. Over the day's 24 runs
//   of this build, quiet or at a load up to 9: 1.07 to 1.45 (the build before:
//   1.13 to 1.61, above 1.5 twice).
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
#include "bench/raw_signed_server.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/active_product_connection.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/connection_info_publication.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/fake_registry.h"
#include "testkit/must.h"
#include "testkit/trust_factory.h"

namespace {

using namespace cspcompanionruntime;
using namespace cspcompanionrecords;
using namespace csplocalpackage;
namespace cci = cspconnectioninfo;

base::WallTime AtMS(std::uint64_t ms) { return base::WallTime::FromUnixMillis(std::int64_t(ms)); }

using qsbench::RawSignedServer;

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
    rawVault = TESTKIT_MUST(cspvault::Store::Create(
        rawDir / "vault", "correct horse battery staple", base::SystemWallClock().Now(), {}));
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
    auto projection = (*running)->connection.IssuanceSnapshotAt((*running)->trust, sample->wall,
                                                                base::Duration(sample->continuous));
    const bool opened =
        projection && !pkg->issuance().terminalizeOpenedRelay((*running)->lease, *projection);
    pkg->retireProductConnection(*running);
    return opened;
  }
  std::uint64_t Commits() const { return pkg->vault().Manifest().TransactionGeneration; }

  bool RawCommit() {
    cspvault::Transaction tx;
    tx.Puts.push_back(
        {rawID, cspvault::Purpose("settings"), 1, base::SecretBytes(base::Bytes(600, 0x33))});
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
