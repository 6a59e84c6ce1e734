// The product bootstrap over the fake relay, with Debian's mailbox server and
// receiver for its invitation.
#include "companion/cmd/qs-companion/productbootstrap/product_bootstrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "companion/cmd/qs-companion/productbootstrap/admission.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspwormhole/send.h"
#include "companion/cspwormhole/send_testing.h"
#include "companion/cspwormhole/words.h"
#include "testkit/error_assert.h"
#include "testkit/fake_packaged_release.h"
#include "testkit/fake_relay.h"
#include "testkit/peer_process.h"
#include "testkit/wormhole_mailbox.h"

namespace productbootstrap {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned Mode(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<fs::path> Entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

class ProductBootstrap : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qs-product-bootstrap-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
  }
  void TearDown() override {
    cspwormhole::testing::SetDefaultRendezvousURL("");
    fs::remove_all(root_);
  }

  std::unique_ptr<testkit::FakeRelay> StartRelay(bool silent = false) {
    testkit::FakeRelayOptions o;
    o.rp1 = true;
    o.rp1Reply = ASSERT_VALUE(m_.Relay().Acknowledgement());
    o.pairRoutes = true;
    if (silent) o.fault = testkit::FakeRelayFault::kSilence;
    return ASSERT_VALUE(testkit::FakeRelay::Start(std::move(o)));
  }

  productBootstrapInputs Inputs(const testkit::FakeRelay& relay) {
    productBootstrapInputs in;
    in.root = root_.string();
    in.computerID = "123456789";
    in.relayAddress = relay.Addr().ToString();
    in.connectionInfo = [copy = copy_](const base::Context&) -> base::Result<std::string> {
      return copy;
    };
    in.accessPath = (root_ / "access.json").string();
    in.publicRouteHandle = ASSERT_VALUE(cspbootstrap::NewPublicRouteHandle());
    in.requestedExpiry = cspwormhole::SystemNow().Add(10min);
    in.admission = m_.Companion();
    in.clock = [] { return cspwormhole::SystemNow(); };
    return in;
  }

  cspbootstrap::testing::Material m_;
  std::string copy_ = m_.CopyText();
  fs::path root_;
};

TEST_F(ProductBootstrap, RunsBothServersPublishesTheAccessAndInvitesAPhone) {
  testkit::WormholeMailbox mailbox;
  ASSERT_TRUE(mailbox.Start()) << mailbox.output();
  cspwormhole::testing::SetDefaultRendezvousURL(mailbox.URL());
  auto relay = StartRelay();
  auto in = Inputs(*relay);
  auto b = ASSERT_VALUE(startProductBootstrap(base::Context::Background(), in));

  // Both servers registered as endpoints.
  auto sessions = relay->WaitSessions(2, 30s);
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& s : sessions) {
    EXPECT_TRUE(s.registered);
    EXPECT_EQ(s.role, "endpoint");
  }
  EXPECT_TRUE(b->admissionCurrent());

  // The files: owner-only, in an owner-only directory.
  const auto& material = b->material();
  const fs::path dir = material.runRoot;
  EXPECT_EQ(dir.parent_path(), root_);
  EXPECT_TRUE(dir.filename().string().starts_with("temporary-opaque-"));
  EXPECT_EQ(dir.filename().string().size(), 17u + 32u);
  EXPECT_EQ(Mode(dir), 0700u);
  EXPECT_EQ(material.passwordFile, (dir / "password").string());
  EXPECT_EQ(b->publicPasswordPath(), (dir / "public-password").string());
  const std::string password = ReadAll(material.passwordFile);
  EXPECT_EQ(password.size(), 48u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(cspwormhole::IsMobileStylePassword(ReadAll(b->publicPasswordPath())));
  EXPECT_EQ(Mode(material.passwordFile), 0600u);
  EXPECT_EQ(Mode(b->publicPasswordPath()), 0600u);

  // The access file: members in name order, the expiry to the second (the
  // document's, earlier than the requested one).
  auto decoded = ASSERT_VALUE(cspconnectioninfo::DecodeCopy(copy_));
  const auto documentExpiry = cspwormhole::Time::FromUnixNanos(
      static_cast<std::int64_t>(decoded.body.ExpiresAtMS) * 1'000'000);
  EXPECT_EQ(material.expiresAt, documentExpiry);
  EXPECT_EQ(Mode(in.accessPath), 0600u);
  EXPECT_EQ(ReadAll(in.accessPath), R"({"computer_id":"123456789","expires_at":")" +
                                        rfc3339Seconds(documentExpiry) + R"(","password_file":")" +
                                        material.passwordFile + R"(","relay_address":")" +
                                        in.relayAddress + R"("})");
  EXPECT_TRUE(rfc3339Seconds(documentExpiry).ends_with("Z"));
  EXPECT_EQ(rfc3339Seconds(documentExpiry).size(), 20u);

  // The invitation reaches a phone with the strong password.
  ASSERT_NE(b->invitation(), nullptr);
  std::string code;
  for (int i = 0; i < 6000 && code.empty(); ++i) {
    code = b->invitation()->currentCode().first;
    if (code.empty()) base::Context::Background().WaitFor(10ms);
  }
  ASSERT_FALSE(code.empty());
  EXPECT_TRUE(fs::exists(root_ / "wormhole-access.json"));
  auto expanded = ASSERT_VALUE(cspwormhole::ExpandDisplayCode(code));
  testkit::PeerProcess rx({"/usr/bin/wormhole", "--appid", cspwormhole::ApplicationID(),
                           "--relay-url", mailbox.URL(), "receive", "--only-text", expanded});
  EXPECT_EQ(rx.Wait(60s), 0);
  EXPECT_NE(rx.output().find(R"("search":"relay_password_private")"), std::string::npos)
      << rx.output();
  EXPECT_NE(rx.output().find(R"("address":")" + in.relayAddress + R"(")"), std::string::npos)
      << rx.output();
  EXPECT_NE(rx.output().find(password), std::string::npos);

  b->retire();
  b->retire();
  EXPECT_FALSE(b->admissionCurrent());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(in.accessPath));
  EXPECT_FALSE(fs::exists(root_ / "wormhole-access.json"));
  EXPECT_TRUE(Entries(root_).empty());
  retire(nullptr);
}

TEST_F(ProductBootstrap, WithoutAnAccessFileTheInvitationStillRuns) {
  // No mailbox listens there: the invitation runs, its sends fail.
  cspwormhole::testing::SetDefaultRendezvousURL("ws://127.0.0.1:1/v1");
  auto relay = StartRelay();
  auto in = Inputs(*relay);
  in.accessPath.clear();
  auto b = ASSERT_VALUE(startProductBootstrap(base::Context::Background(), in));
  ASSERT_NE(b->invitation(), nullptr);
  EXPECT_FALSE(b->invitation()->view().status.empty());
  EXPECT_TRUE(b->accessPath().empty());
  // Only the temporary directory, holding only the two password files.
  EXPECT_EQ(Entries(root_), std::vector<fs::path>{fs::path(b->material().runRoot)});
  auto files = Entries(b->material().runRoot);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<fs::path>{fs::path(b->material().passwordFile),
                                          fs::path(b->publicPasswordPath())}));
  b->retire();
  EXPECT_TRUE(Entries(root_).empty());
}

TEST_F(ProductBootstrap, StartChecksComeBeforeAnyFile) {
  auto relay = StartRelay();
  const auto now = cspwormhole::SystemNow();
  struct Case {
    std::string name;
    std::function<void(productBootstrapInputs&)> bend;
    base::Error want;
  };
  const std::vector<Case> cases = {
      {"an expiry exactly 60 s ahead",
       [now](productBootstrapInputs& in) {
         in.clock = [now] { return now; };
         in.requestedExpiry = now.Add(60s);
       },
       ErrBootstrapUnavailable},
      {"a zero clock",
       [](productBootstrapInputs& in) { in.clock = [] { return cspwormhole::Time(); }; },
       ErrBootstrapTime},
      {"a document of another companion",
       [this](productBootstrapInputs& in) {
         auto body = m_.trust.ConnectionBody(
             "companion-a", static_cast<std::uint64_t>(cspbootstrap::testing::NowMS()));
         body.Companion = m_.trust.Identity("companion-b", "companion", "test.realm", 987654321,
                                            "Back office", 1, body.Companion.RegisteredAtMS);
         auto envelope = m_.trust.SignConnection("companion-b", body);
         auto copy = ASSERT_VALUE(cspconnectioninfo::EncodeCopy(envelope.Body, envelope.Signature));
         in.connectionInfo = [copy](const base::Context&) -> base::Result<std::string> {
           return copy;
         };
       },
       ErrConnectionInfoRejected},
      {"no copy text",
       [](productBootstrapInputs& in) {
         in.connectionInfo = [](const base::Context&) -> base::Result<std::string> {
           return base::Fail("offline");
         };
       },
       ErrConnectionInfoUnavailable},
      {"a document about to expire",
       [now, this](productBootstrapInputs& in) {
         auto decoded = ASSERT_VALUE(cspconnectioninfo::DecodeCopy(copy_));
         const auto late = cspwormhole::Time::FromUnixNanos(
             static_cast<std::int64_t>(decoded.body.ExpiresAtMS) * 1'000'000 - 5'000'000'000);
         in.clock = [late] { return late; };
         in.requestedExpiry = late.Add(10min);
         (void)now;
       },
       ErrConnectionInfoExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = Inputs(*relay);
    c.bend(in);
    EXPECT_RESULT_ERROR(startProductBootstrap(base::Context::Background(), in), c.want);
    EXPECT_TRUE(Entries(root_).empty());
  }
  EXPECT_TRUE(relay->WaitSessions(0, 1s).empty());
}

TEST_F(ProductBootstrap, ARelayThatNeverAnswersLeavesNothingBehind) {
  auto relay = StartRelay(/*silent=*/true);
  auto in = Inputs(*relay);
  EXPECT_RESULT_ERROR(startProductBootstrap(base::Context::Background(), in), ErrRelayReadiness);
  EXPECT_TRUE(Entries(root_).empty());
}

TEST_F(ProductBootstrap, AServerThatEndsBeforeReadinessIsReported) {
  auto relay = StartRelay();
  auto in = Inputs(*relay);
  in.serve = [](const base::Context&, bool, cspbootstrap::ServerConfig) { return base::Error(); };
  EXPECT_RESULT_ERROR(startProductBootstrap(base::Context::Background(), in),
                      ErrEndedBeforeReadiness);
  EXPECT_TRUE(Entries(root_).empty());
  const base::Error refused = base::Error::Fixed("refused");
  in.serve = [refused](const base::Context&, bool isPublic, cspbootstrap::ServerConfig c) {
    if (!isPublic) {
      c.Ready();
      return base::Error();
    }
    return refused;
  };
  EXPECT_RESULT_ERROR(startProductBootstrap(base::Context::Background(), in), refused);
  EXPECT_TRUE(Entries(root_).empty());
}

TEST(TemporaryAccess, AnExistingFileIsNeverReplaced) {
  const fs::path dir = fs::temp_directory_path() / ("qs-access-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  temporaryOPAQUEMaterial m{"/run", "/run/password", "123456789", "relay.example:443",
                            cspwormhole::Time::FromUnixNanos(1'798'392'600'999'999'999)};
  EXPECT_EQ(rfc3339Seconds(m.expiresAt), "2026-12-27T17:30:00Z");
  const fs::path path = dir / "access.json";
  ASSERT_FALSE(publishMobileTemporaryAccess(path.string(), m));
  EXPECT_EQ(
      ReadAll(path),
      R"({"computer_id":"123456789","expires_at":"2026-12-27T17:30:00Z","password_file":"/run/password","relay_address":"relay.example:443"})");
  m.computerID = "987654321";
  EXPECT_ERROR(publishMobileTemporaryAccess(path.string(), m), ErrAccessDisplay);
  EXPECT_NE(ReadAll(path).find("123456789"), std::string::npos);
  m.expiresAt = cspwormhole::Time();
  EXPECT_ERROR(publishMobileTemporaryAccess((dir / "other.json").string(), m), ErrAccessDisplay);
  fs::remove_all(dir);
}

TEST(BootstrapAdmission, BuiltFromThePackagedRelease) {
  testkit::TrustFactory trust;
  testkit::FakePackagedProductRelease source(trust, "manufacturer", 3);
  auto admission =
      ASSERT_VALUE(packagedCompanionBootstrapAdmission(source, base::WallTime::FromUnixMillis(1)));
  EXPECT_EQ(admission.LocalProduct(), "qs-companion");
  source.SetKeys({base::Bytes(31, 1)});
  EXPECT_RESULT_ERROR(
      packagedCompanionBootstrapAdmission(source, base::WallTime::FromUnixMillis(1)),
      cspproductadmission::ErrManufacturerRoot);
  source.SetKeys({});
  EXPECT_RESULT_ERROR(
      packagedCompanionBootstrapAdmission(source, base::WallTime::FromUnixMillis(1)),
      cspproductadmission::ErrAdmissionUnavailable);
  const base::Error broken = base::Error::Fixed("package broken");
  source.SetError(broken);
  EXPECT_RESULT_ERROR(
      packagedCompanionBootstrapAdmission(source, base::WallTime::FromUnixMillis(1)), broken);
}

}  // namespace
}  // namespace productbootstrap
