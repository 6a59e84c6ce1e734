// The product roads' kills: qs-companion-driver prepares product connections
// against the fake registry on loopback and is SIGKILLed at chosen points of
// a preparation; each kill is followed by a restart on the same package root,
// which must open, and the package's single issuance record is then read
// through the driver. Kill points are events (a registry request read in
// full, a replacement of the vault head seen through inotify), never a time;
// the random points come from a printed seed (QS_KILL_SEED repeats a run).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "companion/cmd/qs-companion/nativesession/nativesession_testing.h"
#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/cspcompanionrecords/embedded_product_trust.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/companion_driver_process.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"
#include "testkit/trust_factory.h"

namespace productlan {
namespace {

std::uint64_t NowMS() {
  return std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
}

// The package's issuance record as the driver prints it.
struct Issuance {
  bool absent = true;
  std::string state, id, reason;
  std::uint64_t epoch = 0, revision = 0;

  bool active() const { return !absent && state.starts_with("active"); }
  bool terminal() const { return !absent && state == "terminal"; }
};

std::optional<Issuance> ParseIssuance(const std::string& value) {
  Issuance out;
  if (value == "absent") return out;
  out.absent = false;
  std::istringstream words(value);
  std::string word;
  while (words >> word) {
    auto eq = word.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string name = word.substr(0, eq), v = word.substr(eq + 1);
    if (name == "state")
      out.state = v;
    else if (name == "id")
      out.id = v;
    else if (name == "reason")
      out.reason = v;
    else if (name == "epoch")
      out.epoch = std::strtoull(v.c_str(), nullptr, 10);
    else if (name == "revision")
      out.revision = std::strtoull(v.c_str(), nullptr, 10);
  }
  if (out.state.empty() || out.id.size() != 64 || out.epoch == 0) return std::nullopt;
  return out;
}

// Replacements of the vault head ("vault-head.cbor" renamed into "heads"),
// read from inotify as they happen. The staging file each commit creates
// first is watched too: inotify merges an event with an identical one still
// queued, and two renames with nothing between them would count as one.
class HeadWatch {
 public:
  explicit HeadWatch(const std::string& root) {
    fd_ = ::inotify_init1(IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, (root + "/data/vault/heads").c_str(),
                                        IN_MOVED_TO | IN_CREATE) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~HeadWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Waits for the next replacement of the head; false when the watch fails
  // (or none comes within the bound that only ends a broken run).
  bool Next(std::chrono::milliseconds bound = testkit::CompanionDriverProcess::kLineBound) {
    while (pending_ == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(bound.count())) != 1) return false;
      alignas(struct inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == "vault-head.cbor") ++pending_;
        at += ssize_t(sizeof(struct inotify_event) + event->len);
      }
    }
    --pending_;
    return true;
  }
  // The replacements already seen or queued, without waiting for more.
  int Queued() {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      alignas(struct inotify_event) char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == "vault-head.cbor") ++pending_;
        at += ssize_t(sizeof(struct inotify_event) + event->len);
      }
    }
    return std::exchange(pending_, 0);
  }

 private:
  int fd_ = -1;
  int pending_ = 0;
};

// Where a preparation is killed: once the registry has read its `index`-th
// request of that preparation, or once the vault head has been replaced for
// the `index`-th time in it.
struct KillPoint {
  enum Kind { kRegistryRequest, kHeadReplacement } kind;
  int index;
  std::string Name() const {
    return std::string(kind == kRegistryRequest ? "registry request " : "head replacement ") +
           std::to_string(index);
  }
};

class ProductKillRoad : public ::testing::Test {
 protected:
  // One package and the fake registry it was made against: the driver's
  // embedded values name this registry, whose security node names a relay on
  // loopback (no preparation dials it).
  struct Scene {
    testkit::FakeRegistry registry;
    platform::ScratchDir packageDir;
    std::string embeddedFile;
  };

  std::unique_ptr<Scene> NewScene() {
    auto scene = std::make_unique<Scene>();
    if (base::Error err = scene->registry.Start()) {
      ADD_FAILURE() << err.Message();
      return nullptr;
    }
    const std::uint64_t now = NowMS();
    // Issued a minute ago, so that the set's roots hold now.
    const std::uint64_t issued = now / 1000 * 1000 - 60000;
    const auto texts = trust.FakeRegistryEmbeddedTrust(scene->registry.Endpoint(),
                                                       scene->registry.Bundle(), issued);
    const cspproducttrust::EmbeddedProductValues values{texts.Profile,
                                                        texts.BuildID,
                                                        texts.Channel,
                                                        texts.ManifestEnvelope,
                                                        texts.BundleEnvelope,
                                                        texts.RegistryEndpointID,
                                                        texts.ReleaseClaim,
                                                        texts.ReleaseManifestSHA256,
                                                        true};
    const auto companion = trust.Identity("companion-a", "companion", "test.realm", 123456789,
                                          "Front desk", 1, issued);
    auto bootstrap = cspcompanionrecords::verifyEmbeddedProducerAuthority(
        values, base::WallTime::FromUnixMillis(std::int64_t(now)), companion);
    if (!bootstrap) {
      ADD_FAILURE() << bootstrap.error().Message();
      return nullptr;
    }
    testkit::FakeRegistry::SecurityNode node{
        cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay,
                                              cspconnectioninfo::kCarrierWSS, 4433,
                                              cspcarrier::testing::PrivateProfile("relay.test")),
        base::ToBytes(bootstrap->ManifestSHA256())};
    node.issuedAtMS = now - 30000;
    node.expiresAtMS = bootstrap->MaximumStatementExpiryMS();
    scene->registry.SetSecurityNode(node);

    scene->embeddedFile = scene->packageDir.path() + "/embedded.txt";
    std::ofstream out(scene->embeddedFile);
    out << "profile " << texts.Profile << "\nbuild-id " << texts.BuildID << "\nchannel "
        << texts.Channel << "\nmanifest-envelope " << texts.ManifestEnvelope << "\nbundle-envelope "
        << texts.BundleEnvelope << "\nregistry-endpoint-id " << texts.RegistryEndpointID
        << "\nrelease-claim " << texts.ReleaseClaim << "\nrelease-manifest-sha256 "
        << texts.ReleaseManifestSHA256 << "\ntest-trust 1\n";
    out.close();
    if (!out) {
      ADD_FAILURE() << "the embedded values were not written";
      return nullptr;
    }
    ::mkdir((scene->packageDir.path() + "/package").c_str(), 0700);
    return scene;
  }

  static std::string Root(const Scene& scene) { return scene.packageDir.path() + "/package"; }

  // Starts the driver on the scene's package root and reads its start-up
  // lines: the package must open.
  std::unique_ptr<testkit::CompanionDriverProcess> StartDriver(const Scene& scene) {
    auto driver = std::make_unique<testkit::CompanionDriverProcess>(
        QS_COMPANION_DRIVER_PROGRAM, Root(scene),
        testkit::DriverCorePackage{core.tree.ManifestPath(), core.tree.ManifestSHA256(),
                                   core.runRoot, consentAtMS},
        std::vector<std::string>{"product"}, "correct horse battery staple", scene.embeddedFile);
    if (!driver->Ready()) {
      ADD_FAILURE() << "the driver did not start: " << driver->output();
      return nullptr;
    }
    return driver;
  }

  static std::optional<Issuance> ReadIssuance(testkit::CompanionDriverProcess& driver) {
    if (!driver.Command("issuance")) return std::nullopt;
    auto line = driver.Next("issuance-record");
    if (!line) return std::nullopt;
    auto parsed = ParseIssuance(*line);
    EXPECT_TRUE(parsed.has_value()) << *line;
    return parsed;
  }

  // A whole preparation: its copy text, or nullopt when it failed.
  static std::optional<std::string> Prepare(testkit::CompanionDriverProcess& driver) {
    if (!driver.Command("prepare")) return std::nullopt;
    auto end = driver.NextOf({"prepared", "prepare-failed"});
    if (!end || end->first != "prepared") {
      ADD_FAILURE() << "the preparation failed: " << driver.output();
      return std::nullopt;
    }
    return driver.Value("copy-text");
  }

  // A preparation killed at `point`, or once it ended when it made fewer
  // requests or commits than that (how many depends on what earlier kills
  // left); the copy text it printed before it died, if any.
  static std::optional<std::string> PrepareKilledAt(Scene& scene,
                                                    testkit::CompanionDriverProcess& driver,
                                                    const KillPoint& point) {
    HeadWatch heads(Root(scene));
    EXPECT_TRUE(heads.ok());
    scene.registry.ClearConnections();
    EXPECT_TRUE(driver.Command("prepare"));
    // The driver's lines are read on another thread until its output ends;
    // this one waits for whichever comes first, the point or that end.
    auto ended = std::async(std::launch::async,
                            [&driver] { (void)driver.NextOf({"prepared", "prepare-failed"}); });
    constexpr std::chrono::milliseconds kSlice{10};
    int seen = 0;
    auto reached = [&] {
      if (point.kind == KillPoint::kRegistryRequest)
        return scene.registry.WaitForRequests(std::size_t(point.index), kSlice);
      while (seen < point.index && heads.Next(kSlice)) ++seen;
      return seen >= point.index;
    };
    while (!reached() &&
           ended.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    }
    ::kill(driver.pid(), SIGKILL);
    ended.get();
    driver.Kill();
    // Lines the driver printed before it died are still in the pipe.
    (void)driver.Next("no-such-line");
    std::optional<std::string> printed;
    for (const auto& line : driver.Lines())
      if (line.starts_with("copy-text ")) printed = line.substr(10);
    return printed;
  }

  // The registry requests and head replacements of one whole preparation,
  // and its copy text.
  static std::tuple<int, int, std::optional<std::string>> CountPreparation(
      Scene& scene, testkit::CompanionDriverProcess& driver) {
    HeadWatch heads(Root(scene));
    EXPECT_TRUE(heads.ok());
    scene.registry.ClearConnections();
    auto text = Prepare(driver);
    EXPECT_TRUE(scene.registry.WaitForIdle(testkit::CompanionDriverProcess::kLineBound));
    // Every commit of the preparation ended before "prepared": its events
    // are queued already.
    return {int(scene.registry.Connections().size()), heads.Queued(), text};
  }

  testkit::TrustFactory trust;
  nativesession::testing::CorePackage core;
  std::uint64_t consentAtMS = NowMS();
};

// What a restart after a kill may find, and what the next preparation must
// then give: an active record is adopted (its ID, its copy text, the owner
// epoch one higher), an absent or terminal one makes way for a new ID.
void ExpectAfterKill(const std::optional<Issuance>& before, const Issuance& after,
                     const KillPoint& point) {
  SCOPED_TRACE(point.Name());
  EXPECT_TRUE(after.absent || after.active() || after.terminal()) << after.state;
  if (before && before->active()) {
    // An adoptable record is never replaced by a second issuance.
    EXPECT_TRUE(after.active()) << after.state;
    EXPECT_EQ(after.id, before->id);
    EXPECT_GE(after.epoch, before->epoch);
  } else if (before && before->terminal() && !after.terminal()) {
    EXPECT_NE(after.id, before->id);
  }
}

std::uint64_t KillSeed() {
  if (const char* given = std::getenv("QS_KILL_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

KillPoint PickPoint(std::mt19937_64& random, int requests, int heads) {
  const int n = int(std::uniform_int_distribution<int>(1, requests + heads)(random));
  if (n <= requests) return {KillPoint::kRegistryRequest, n};
  return {KillPoint::kHeadReplacement, n - requests};
}

// Each replacement of the vault head a first preparation makes, the one of
// its issuance commit among them, is a kill point: the record is then absent
// or active, and an active one is adopted by the next preparation with the
// copy text printed before the kill, if any.
TEST_F(ProductKillRoad, AKillAtEachVaultHeadReplacementOfAFirstPreparation) {
  int heads = 0;
  {
    auto scene = NewScene();
    ASSERT_NE(scene, nullptr);
    auto driver = StartDriver(*scene);
    ASSERT_NE(driver, nullptr);
    auto [requests, replaced, text] = CountPreparation(*scene, *driver);
    ASSERT_TRUE(text.has_value());
    ASSERT_GE(replaced, 1);
    heads = replaced;
    auto record = ReadIssuance(*driver);
    ASSERT_TRUE(record && record->active());
    EXPECT_EQ(record->epoch, 1u);
    EXPECT_EQ(driver->Close(), 0);
  }
  bool killedAfterTheIssuanceCommit = false;
  for (int j = 1; j <= heads; ++j) {
    const KillPoint point{KillPoint::kHeadReplacement, j};
    SCOPED_TRACE(point.Name());
    auto scene = NewScene();
    ASSERT_NE(scene, nullptr);
    auto driver = StartDriver(*scene);
    ASSERT_NE(driver, nullptr);
    const auto printed = PrepareKilledAt(*scene, *driver, point);

    driver = StartDriver(*scene);
    ASSERT_NE(driver, nullptr);
    auto after = ReadIssuance(*driver);
    ASSERT_TRUE(after.has_value()) << driver->output();
    ExpectAfterKill(std::nullopt, *after, point);
    EXPECT_FALSE(after->terminal()) << "nothing here ends a record";
    auto text = Prepare(*driver);
    ASSERT_TRUE(text.has_value());
    auto next = ReadIssuance(*driver);
    ASSERT_TRUE(next && next->active());
    if (after->active()) {
      killedAfterTheIssuanceCommit = true;
      EXPECT_EQ(next->id, after->id);
      EXPECT_EQ(next->epoch, after->epoch + 1);
    } else {
      EXPECT_EQ(next->epoch, 1u);
      EXPECT_FALSE(printed.has_value()) << "a copy text was printed for a record that is not kept";
    }
    if (printed) {
      EXPECT_EQ(*text, *printed);
    }
    EXPECT_EQ(driver->Close(), 0);
  }
  EXPECT_TRUE(killedAfterTheIssuanceCommit);
}

// Kills at random points (registry requests read, vault head replacements)
// of a first preparation and then of the next one on the same root: the
// record is absent, terminal or active after each; a document once active is
// the only one the package ever hands out.
TEST_F(ProductKillRoad, RandomKillsDuringPreparations) {
  const std::uint64_t seed = KillSeed();
  std::cout << "kill seed " << seed << " (QS_KILL_SEED repeats it)" << std::endl;
  RecordProperty("kill_seed", std::to_string(seed));
  SCOPED_TRACE("kill seed " + std::to_string(seed));
  std::mt19937_64 random(seed);

  // The shape of a first preparation and of an adopting one.
  int firstRequests = 0, firstHeads = 0, adoptRequests = 0, adoptHeads = 0;
  {
    auto scene = NewScene();
    ASSERT_NE(scene, nullptr);
    auto driver = StartDriver(*scene);
    ASSERT_NE(driver, nullptr);
    auto [requests, heads, text] = CountPreparation(*scene, *driver);
    ASSERT_TRUE(text.has_value());
    firstRequests = requests;
    firstHeads = heads;
    EXPECT_EQ(driver->Close(), 0);
    driver = StartDriver(*scene);
    ASSERT_NE(driver, nullptr);
    auto [requests2, heads2, text2] = CountPreparation(*scene, *driver);
    ASSERT_TRUE(text2.has_value());
    EXPECT_EQ(*text2, *text);
    adoptRequests = requests2;
    adoptHeads = heads2;
    EXPECT_EQ(driver->Close(), 0);
  }
  ASSERT_GE(firstRequests, 1);
  ASSERT_GE(adoptRequests, 1);

  constexpr int kIterations = 3;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    auto scene = NewScene();
    ASSERT_NE(scene, nullptr);
    std::vector<std::string> printed;
    std::optional<Issuance> before;
    for (int kill = 0; kill < 2; ++kill) {
      auto driver = StartDriver(*scene);
      ASSERT_NE(driver, nullptr);
      const bool adopting = before && before->active();
      const KillPoint point = adopting ? PickPoint(random, adoptRequests, adoptHeads)
                                       : PickPoint(random, firstRequests, firstHeads);
      if (auto text = PrepareKilledAt(*scene, *driver, point)) printed.push_back(*text);

      driver = StartDriver(*scene);
      ASSERT_NE(driver, nullptr);
      auto after = ReadIssuance(*driver);
      ASSERT_TRUE(after.has_value()) << driver->output();
      ExpectAfterKill(before, *after, point);
      before = after;
      EXPECT_EQ(driver->Close(), 0);
    }
    // The preparation after the kills hands out the one document: the copy
    // texts printed before any kill come back unchanged.
    auto driver = StartDriver(*scene);
    ASSERT_NE(driver, nullptr);
    auto text = Prepare(*driver);
    ASSERT_TRUE(text.has_value());
    auto last = ReadIssuance(*driver);
    ASSERT_TRUE(last && last->active());
    if (before->active()) {
      EXPECT_EQ(last->id, before->id);
      EXPECT_EQ(last->epoch, before->epoch + 1);
    }
    for (const auto& earlier : printed) EXPECT_EQ(*text, earlier);
    EXPECT_EQ(driver->Close(), 0);
  }
}

}  // namespace
}  // namespace productlan
