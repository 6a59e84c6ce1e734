// The loopback companion's start to its first ready offer, beside the raw
// work that start performs, timed in the same run.
//
//   BM_StartupVsBound   the start: qs-companion-loopback product-host on a
//                       pseudo-terminal in a package root of its own whose
//                       vault already exists, against qs-fake-registry and
//                       qs-fake-relay (a closed mailbox: no phone invitation),
//                       the passphrase, relay and exit-policy answers typed
//                       as each prompt appears, from the start of the program
//                       to "Companion ready." on the terminal. Q ends it after
//                       the timing. The bound, in the same iteration: the
//                       verification of the same native package
//                       (verifyProductNativePackage), an open and close of
//                       the same vault, the start of a trivial program on a
//                       pseudo-terminal to its first line and its end, and
//                       as many raw signed registry exchanges
//                       (raw_signed_server.h) and raw wss relay openings
//                       (raw_relay_opening.h) as the start made, counted from
//                       the fake registry's log and the fake relay's ended
//                       sessions. The start and the verification, vault and
//                       terminal legs take turns; the raw exchanges and
//                       openings come after the start, as many as it made.
//                       ratio_p50 is the start over that bound.
//
//   BM_StartupVsBound/100  the same, with a 100 MB test package (100 files
//                       of 1 MiB, made in a scratch directory) verified in
//                       the bound beside the program's own package: the
//                       program only starts on the package its build names,
//                       so the cost of verifying such a tree at every start
//                       is shown by verify_tree_mean_us and
//                       start_with_tree_p50_us (the start with the verification
//                       of the 100 MB tree in place of its own package's) and
//                       ratio_with_tree_p50 (that over the bound with the
//                       100 MB verification).
//
//   The start also registers its two temporary passwords (the connection
//   password and the short one), each with one Argon2id stretch of the
//   OPAQUE client: raw work as unavoidable as the vault's own stretch, which
//   the vault leg holds. One stretch is timed beside the bound
//   (stretch_mean_us); ratio_with_stretches_p50 is the start over the bound
//   with two of them added. Target: ratio_with_stretches_p50 <= 1.5.
//
//   The counters: the bound's legs (bound_<leg>_mean_us) and their shares of
//   the bound (share_<leg>), the counted start's exchanges and openings and
//   the range the timed starts made (counts_changed is 1 when one differed),
//   the start's phases (phase_to_<prompt>_us: to the passphrase prompt, from
//   the typed passphrase to the relay prompt, from there to the exit-policy
//   prompt, from the policy answer to the ready offer), the program's own
//   processor time per start (start_program_cpu_us, its end after Q
//   included) and the p50, p99 and mean of both sides (paired_timing.h).
//
//   Measured on this project's shared 15-core machine, loaded by other
//   builds and tests (load 6 to 19), 8 iterations a run, five runs: start p50
//   about 430 to 590 ms against a bound of 140 to 180 ms: ratio_p50 2.9 to
//   3.3 without the stretches. Each start made 8 registry exchanges and 3
//   relay openings. The bound is mostly the vault's open (about 70 % of it,
//   100 to 130 ms), then the openings (15 to 21 %, about 25 ms), the
//   verification (5 to 7 %, about 9 ms), the exchanges and the terminal
//   (about 2 % each). The start's own phases: about 30 ms to the passphrase
//   prompt, under 2 ms to the relay prompt, about 100 to 140 ms to the
//   exit-policy prompt (the vault's open) and 300 to 420 ms from the policy
//   answer to the ready offer, where the raw exchanges and openings take
//   about 30 ms. The program uses about 0.95 to 1.05 s of processor time per
//   start (its end after Q included), more than its wall time: the start is
//   held by processor work the bound does not count, two thirds of it in
//   Argon2id (a profile of one start): the vault's key and the two temporary
//   passwords' stretches, each about 100 ms here. With the two stretches
//   added to the bound, ratio_with_stretches_p50 is about 1.26 (two runs at
//   load 12 to 19). On the quiet machine (load 2 to 3, three runs): start
//   p50 about 356 ms, bound 130 ms, one stretch about 72 ms; ratio_p50 2.64
//   to 2.73, ratio_with_stretches_p50 1.23 to 1.30. The 100 MB test package
//   verifies in 80 to 125 ms: verified at every start it would take about
//   17 to 23 % of the start (start_with_tree_p50_us 550 to 700 ms).
//
//   bench_product_startup
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "bench/paired_timing.h"
#include "bench/raw_relay_opening.h"
#include "bench/raw_signed_server.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspopaque/ksf.h"
#include "companion/cspvault/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/package_tree.h"
#include "testkit/peer_process.h"
#include "testkit/terminal_session.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::TerminalSession;

constexpr std::string_view kPassphrase = "correct horse battery staple";
constexpr std::string_view kReady = "Companion ready.";
constexpr std::string_view kEnded = "Telvora Companion ended locally.";
constexpr std::chrono::seconds kBound{60};
// The raw exchange's request: about the size of a signed registry request.
constexpr std::size_t kRequestBytes = 1024;

std::string Testdata(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/cspcarrier/testdata/" + name;
}
base::Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), {});
}
std::string ReadText(const std::string& path) {
  const base::Bytes b = ReadBytes(path);
  return std::string(b.begin(), b.end());
}

// What one start made.
struct Counts {
  std::size_t exchanges = 0, openings = 0;
  bool operator==(const Counts&) const = default;
};

// The fake relay and the fake registry naming it, and the loopback companion
// in a package root of its own, as the end-to-end roads run them.
class Scene {
 public:
  bool Start() {
    for (const char* dir : {"home", "cache", "tmp", "registry"})
      fs::create_directories(scratch_ / dir);
    testkit::PeerProcess arguments({QS_FAKE_REGISTRY_PROGRAM, "--relay-arguments"});
    if (arguments.Wait(kBound) != 0) return Failed("relay arguments", arguments.output());
    std::vector<std::string> relayArgv = {QS_FAKE_RELAY_PROGRAM, "--websocket",
                                          Testdata("leaf.pem"), Testdata("leaf-key.pem")};
    std::istringstream lines(arguments.output());
    for (std::string line; std::getline(lines, line);) relayArgv.push_back(line);
    relay_.emplace(relayArgv);
    auto relayPrinted = relay_->ReadValuesUntil("ready", kBound);
    if (!relayPrinted.count("port")) return Failed("relay", relay_->output());
    registry_.emplace(std::vector<std::string>{
        QS_FAKE_REGISTRY_PROGRAM, "--dir", scratch_ / "registry", "--relay-node",
        relayPrinted["port"], std::string(64, '0'), Testdata("ca.der"), Testdata("leaf.der")});
    auto registryPrinted = registry_->ReadValuesUntil("ready", kBound);
    if (!registryPrinted.count("embedded-trust")) return Failed("registry", registry_->output());
    trustFile_ = registryPrinted["embedded-trust"];
    package_ = scratch_ / "package";
    fs::create_directories(package_);
    std::error_code ec;
    fs::create_hard_link(QS_COMPANION_LOOPBACK_PROGRAM, package_ / "qs-companion", ec);
    if (ec) fs::copy_file(QS_COMPANION_LOOPBACK_PROGRAM, package_ / "qs-companion");
    // The first start makes the vault; the timed ones find it.
    return StartToReady(true) && Quit();
  }

  // From the program's start to the ready offer, answering its prompts.
  bool StartToReady(bool firstStart = false) {
    TerminalSession::Options options;
    options.argv = {package_ / "qs-companion",
                    "product-host",
                    "--native-manifest",
                    ManifestPath(),
                    "--lan-bind",
                    "127.0.0.1"};
    options.env = env();
    session_ = TerminalSession::Start(options);
    if (!session_) return Failed("terminal", "");
    TerminalSession& s = *session_;
    auto t = std::chrono::steady_clock::now();
    auto mark = [&](double& into) {
      const auto now = std::chrono::steady_clock::now();
      into += std::chrono::duration<double, std::micro>(now - t).count();
      t = now;
    };
    if (!s.WaitFor("Vault passphrase: ")) return Failed("passphrase prompt", s.Output());
    mark(phases.passphrase);
    s.Type(std::string(kPassphrase) + "\n");
    const std::size_t from = s.Output().size();
    if (firstStart) {
      if (!s.WaitFor("Companion display name: ", from)) return Failed("name prompt", s.Output());
      s.Type("Desk\n");
    }
    if (!s.WaitFor("Security-Relay [Enter: keep saved choice, initially auto]: ", from))
      return Failed("relay prompt", s.Output());
    mark(phases.relay);
    s.Type("\n");
    if (!s.WaitFor("Confirm A, B or C: ", from)) return Failed("policy prompt", s.Output());
    mark(phases.policy);
    s.Type("\n");
    if (!s.WaitFor(kReady, from)) return Failed("ready offer", s.Output());
    mark(phases.ready);
    ++phases.starts;
    return true;
  }

  // Q, and the program's end with status 0.
  bool Quit() {
    TerminalSession& s = *session_;
    const std::size_t mark = s.Output().size();
    s.Type("q\n");
    const bool ok = s.WaitFor(kEnded, mark) && s.Wait() == 0;
    if (!ok) Failed("quit", s.Output());
    session_.reset();
    return ok;
  }

  // The exchanges the registry served and the relay sessions that ended so
  // far; with `atLeastSessions`, waits (a minute at most) until that many
  // sessions ended.
  std::optional<Counts> Served(std::size_t atLeastSessions = 0) {
    Counts c;
    registry_->WriteLine("log");
    auto log = Answer(*registry_, "log");
    if (!log) return std::nullopt;
    std::istringstream words(*log);
    for (std::string w; words >> w;) ++c.exchanges;
    --c.exchanges;
    relay_->WriteLine("sessions " + std::to_string(atLeastSessions));
    auto sessions = Answer(*relay_, "sessions");
    if (!sessions) return std::nullopt;
    std::istringstream ended(*sessions);
    for (std::string w; ended >> w;) ++c.openings;
    --c.openings;
    return c;
  }

  // Where a start's wall time goes, summed over the starts: to the
  // passphrase prompt, from the typed passphrase to the relay prompt, from
  // the relay answer to the exit-policy prompt, and from the policy answer to
  // the ready offer.
  struct Phases {
    double passphrase = 0, relay = 0, policy = 0, ready = 0;
    int starts = 0;
  } phases;

  std::string ManifestPath() const {
    return std::string(QS_TEST_RUNTIME_DIR) + "/QS_NATIVE_RUNTIME.json";
  }
  std::string VaultPath() const { return package_ / "data" / "vault"; }

 private:
  static bool Failed(const char* what, const std::string& shown) {
    std::fprintf(stderr, "start %s failed:\n%s\n", what, shown.c_str());
    return false;
  }
  // The first line of `peer` that starts with `verb` (the fakes' standard
  // error shares the pipe).
  static std::optional<std::string> Answer(testkit::PeerProcess& peer, const std::string& verb) {
    const auto deadline = std::chrono::steady_clock::now() + 70s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = peer.ReadLine(70s);
      if (!line) return std::nullopt;
      if (line->rfind(verb, 0) == 0) return line;
    }
    return std::nullopt;
  }

  std::vector<std::string> env() {
    return TerminalSession::EnvironmentWith({{"HOME", scratch_ / "home"},
                                             {"XDG_CACHE_HOME", scratch_ / "cache"},
                                             {"TMPDIR", scratch_ / "tmp"},
                                             {"TZ", "UTC"},
                                             {"QS_LOOPBACK_TRUST_FILE", trustFile_},
                                             {"QS_LOOPBACK_MAILBOX_URL", "ws://127.0.0.1:1/v1"}});
  }

  platform::ScratchDir scratch_;
  std::optional<testkit::PeerProcess> relay_, registry_;
  std::string trustFile_;
  fs::path package_;
  std::unique_ptr<TerminalSession> session_;
};

// A test package of `files` files of 1 MiB each, with its manifest's digest.
struct LargePackage {
  platform::ScratchDir scratch;
  std::unique_ptr<testkit::PackageTree> tree;

  bool Make(std::size_t files) {
    tree = std::make_unique<testkit::PackageTree>(scratch / "package");
    std::string content(1 << 20, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < files; ++i) {
      content[0] = static_cast<char>(i);
      tree->File("lib/d" + std::to_string(i / 32) + "/f" + std::to_string(i), content);
    }
    return !tree->Write();
  }
};

// The bound's legs, each timed on its own.
struct Bound {
  Bound(std::string manifest, std::string vault)
      : manifestPath(std::move(manifest)),
        vaultPath(std::move(vault)),
        digest(nativepackage::productSHA256(ReadBytes(manifestPath))),
        signedServer(kRequestBytes),
        opening(ReadText(Testdata("leaf.pem")), ReadText(Testdata("leaf-key.pem")),
                ReadBytes(Testdata("ca.der")), ReadBytes(Testdata("leaf.der")), "relay.test") {}

  static bool Verify(const std::string& manifest, const std::string& sha256) {
    auto verified = nativepackage::verifyProductNativePackage(manifest, sha256);
    if (!verified) std::fprintf(stderr, "verify: %s\n", verified.error().Message().c_str());
    return verified.has_value();
  }
  bool Verify() const { return Verify(manifestPath, digest); }

  bool Vault() const {
    auto store = cspvault::Store::Open(vaultPath, kPassphrase, {});
    if (!store) {
      std::fprintf(stderr, "vault: %s\n", store.error().Message().c_str());
      return false;
    }
    return !store->Close();
  }

  // A trivial program on a pseudo-terminal: started, its line shown, ended.
  static bool Terminal() {
    TerminalSession::Options options;
    options.argv = {"/bin/echo", "ready"};
    auto s = TerminalSession::Start(options);
    return s && s->WaitFor("ready") && s->Wait() == 0;
  }

  // One Argon2id stretch of the OPAQUE client, as a password registration
  // makes one.
  static bool Stretch() {
    const base::Bytes input(64, 0x24);
    return cspopaque::Stretch(cspopaque::KsfId::kArgon2id, input).has_value();
  }

  bool Exchanges(std::size_t n) const {
    for (std::size_t i = 0; i < n; ++i)
      if (!signedServer.RoundTrip()) return false;
    return true;
  }
  bool Openings(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      if (!opening()) return false;
    return true;
  }

  std::string manifestPath, vaultPath, digest;
  qsbench::RawSignedServer signedServer;
  qsbench::RawOpeningFloor opening;
};

bench::Sample Sum(std::initializer_list<bench::Sample> parts) {
  bench::Sample s;
  for (const auto& p : parts) {
    s.wallMicros += p.wallMicros;
    s.cpuMicros += p.cpuMicros;
  }
  return s;
}

// The user and system time of the ended children this process waited for.
double ChildrenCPUMicros() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double Mean(const std::vector<bench::Sample>& v) { return bench::Summarise(v).mean; }

// state.range(0): the size in MB of the test package verified beside the
// start, 0 for none.
void BM_StartupVsBound(benchmark::State& state) {
  Scene scene;
  if (!scene.Start()) return state.SkipWithError("the scene did not start");
  const Scene::Phases first = scene.phases;
  LargePackage large;
  const std::size_t treeMB = static_cast<std::size_t>(state.range(0));
  if (treeMB && !large.Make(treeMB)) return state.SkipWithError("the test package was not written");
  // An untimed start counts what one makes.
  auto before = scene.Served(1);
  if (!before || !scene.StartToReady() || !scene.Quit())
    return state.SkipWithError("the counted start failed");
  auto after = scene.Served(before->openings + 1);
  if (!after) return state.SkipWithError("the fakes did not answer");
  const Counts counted{after->exchanges - before->exchanges, after->openings - before->openings};
  Counts least = counted, most = counted;
  bool changed = false;
  Bound bound(scene.ManifestPath(), scene.VaultPath());

  std::vector<bench::Sample> start, floor, verify, vault, terminal, exchanges, openings, tree,
      floorTree, stretch, floorStretch;
  bool startFirst = true;
  double childCPU = 0;
  for (auto _ : state) {
    bench::Sample s, v, o, t, e, r, big, k;
    bool ok = true;
    Counts seen;
    auto runStart = [&] {
      auto was = scene.Served();
      ok = ok && was;
      const double cpuBefore = ChildrenCPUMicros();
      s = bench::Timed([&] { ok = ok && scene.StartToReady(); });
      ok = ok && scene.Quit();
      childCPU += ChildrenCPUMicros() - cpuBefore;
      if (!ok) return;
      auto now = scene.Served(was->openings + counted.openings);
      ok = ok && now;
      if (ok) seen = {now->exchanges - was->exchanges, now->openings - was->openings};
    };
    auto runLegs = [&] {
      v = bench::Timed([&] { ok = ok && bound.Verify(); });
      o = bench::Timed([&] { ok = ok && bound.Vault(); });
      t = bench::Timed([&] { ok = ok && Bound::Terminal(); });
      k = bench::Timed([&] { ok = ok && Bound::Stretch(); });
      if (treeMB)
        big = bench::Timed([&] {
          ok = ok && Bound::Verify(large.tree->ManifestPath(), large.tree->ManifestSHA256());
        });
    };
    if (startFirst) {
      runStart();
      runLegs();
    } else {
      runLegs();
      runStart();
    }
    if (!ok) return state.SkipWithError("a start or a leg of its bound failed");
    e = bench::Timed([&] { ok = bound.Exchanges(seen.exchanges); });
    r = bench::Timed([&] { ok = ok && bound.Openings(seen.openings); });
    if (!ok) return state.SkipWithError("a raw exchange or opening failed");
    startFirst = !startFirst;
    changed = changed || !(seen == counted);
    least = {std::min(least.exchanges, seen.exchanges), std::min(least.openings, seen.openings)};
    most = {std::max(most.exchanges, seen.exchanges), std::max(most.openings, seen.openings)};
    start.push_back(s);
    verify.push_back(v);
    vault.push_back(o);
    terminal.push_back(t);
    exchanges.push_back(e);
    openings.push_back(r);
    floor.push_back(Sum({v, o, t, e, r}));
    stretch.push_back(k);
    floorStretch.push_back(Sum({v, o, t, e, r, k, k}));
    if (treeMB) {
      tree.push_back(big);
      floorTree.push_back(Sum({big, o, t, e, r}));
    }
  }
  bench::ReportPair(state, "start", start, floor);
  const double floorMean = Mean(floor);
  const std::pair<const char*, const std::vector<bench::Sample>*> legs[] = {
      {"verify", &verify},
      {"vault", &vault},
      {"terminal", &terminal},
      {"exchanges", &exchanges},
      {"openings", &openings}};
  for (const auto& [name, samples] : legs) {
    const double m = Mean(*samples);
    state.counters[std::string("bound_") + name + "_mean_us"] = m;
    if (floorMean > 0) state.counters[std::string("share_") + name] = m / floorMean;
  }
  // Beside the bound, not in it: the two temporary passwords' OPAQUE
  // registrations each stretch once.
  state.counters["stretch_mean_us"] = Mean(stretch);
  if (const double p50 = bench::Summarise(floorStretch).p50; p50 > 0) {
    state.counters["floor_with_stretches_p50_us"] = p50;
    state.counters["ratio_with_stretches_p50"] = bench::Summarise(start).p50 / p50;
  }
  state.counters["exchanges"] = double(counted.exchanges);
  state.counters["openings"] = double(counted.openings);
  state.counters["exchanges_min"] = double(least.exchanges);
  state.counters["exchanges_max"] = double(most.exchanges);
  state.counters["openings_min"] = double(least.openings);
  state.counters["openings_max"] = double(most.openings);
  state.counters["counts_changed"] = changed ? 1 : 0;
  // The program's own processor time (user and system, the children it waited
  // for included) from its start to its end after Q, mean per start.
  state.counters["start_program_cpu_us"] = childCPU / double(start.size() ? start.size() : 1);
  // The start's phases, mean microseconds (the counted start included, the
  // vault's first start not).
  const auto& ph = scene.phases;
  const double n = ph.starts > first.starts ? double(ph.starts - first.starts) : 1;
  state.counters["phase_to_passphrase_us"] = (ph.passphrase - first.passphrase) / n;
  state.counters["phase_to_relay_prompt_us"] = (ph.relay - first.relay) / n;
  state.counters["phase_to_policy_prompt_us"] = (ph.policy - first.policy) / n;
  state.counters["phase_to_ready_us"] = (ph.ready - first.ready) / n;
  if (treeMB) {
    // The start as it would be with the large tree verified in place of its
    // own package's.
    const double treeMean = Mean(tree);
    const double withTree = bench::Summarise(start).p50 - Mean(verify) + treeMean;
    const double floorTreeP50 = bench::Summarise(floorTree).p50;
    state.counters["verify_tree_mean_us"] = treeMean;
    state.counters["start_with_tree_p50_us"] = withTree;
    state.counters["floor_with_tree_p50_us"] = floorTreeP50;
    if (floorTreeP50 > 0) state.counters["ratio_with_tree_p50"] = withTree / floorTreeP50;
    if (withTree > 0) state.counters["share_tree_of_start"] = treeMean / withTree;
  }
}
BENCHMARK(BM_StartupVsBound)
    ->Arg(0)
    ->Arg(100)
    ->UseRealTime()
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
