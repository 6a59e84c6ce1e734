#include "companion/cspsessionhosts/product_curl_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include "base/ed25519.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspcurl/persistence.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspsessionhosts/product_curl_host_testing.h"
#include "companion/cspsessionhosts/product_curl_package_testing.h"
#include "companion/cspsessionhosts/product_curl_testing.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "companion/cspwire/join.h"
#include "testkit/error_assert.h"
#include "testkit/fake_local_gui.h"
#include "testkit/fake_product_host.h"
#include "testkit/fake_relay.h"
#include "testkit/peer_process.h"
#include "testkit/pinned_curl.h"
#include "testkit/trust_factory.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using testing_util::MaintenanceList;

// Whether a TCP socket listens on `port` (IPv4 or IPv6).
bool Listening(std::uint16_t port) {
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local.ends_with(hex) && state == "0A") return true;
    }
  }
  return false;
}

// Breaks this process's listening socket on `port` under its owner, as a
// failing network stack would; false when there is none.
bool BreakListener(std::uint16_t port) {
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family != AF_INET) continue;
    if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) != port) continue;
    return ::shutdown(fd, SHUT_RDWR) == 0;
  }
  return false;
}

// The ports this process listens on.
std::set<std::uint16_t> ListeningPorts() {
  std::set<std::uint16_t> ports;
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening) continue;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.ss_family == AF_INET)
      ports.insert(ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port));
    else if (address.ss_family == AF_INET6)
      ports.insert(ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port));
  }
  return ports;
}

std::uint16_t PortOf(const ProductCurlRouteCandidate& c) {
  return static_cast<std::uint16_t>(std::stoi(c.URL.substr(c.URL.rfind(':') + 1)));
}

// Whether this machine has an IPv6 loopback address to bind to.
bool HasIPv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// curl to `url` with the host's pin, its TLS name and port mapped to
// `connectHost`:`connectPort`; the output without the reader's line end.
std::string CurlThrough(const ProductCurlHost& host, const ProductCurlRouteCandidate& c,
                        std::uint16_t connectPort, const std::string& connectHost = "127.0.0.1") {
  const std::string p = std::to_string(PortOf(c));
  testkit::PinnedCurl curl{
      host.Identity().SPKIPin,
      host.Identity().Host + ":" + p + ":" + connectHost + ":" + std::to_string(connectPort)};
  testkit::CurlReply r = curl.Run({c.URL + "/v1/discovery"});
  EXPECT_EQ(r.exit, 0) << r.body;
  if (r.body.ends_with('\n')) r.body.pop_back();  // the reader's line end, not curl's
  return r.body;
}

class ProductCurlHostTest : public testing_util::ProductCurlHostFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartRuntime()); }
  void TearDown() override {
    gui.EndSession();
    for (auto& h : hosts) (void)h->Close();
    hosts.clear();
    // As the runtime does when it closes: its owned list lets go of the hosts.
    CloseRuntime();
    {
      std::lock_guard lock(fronts.Mu);
      fronts.Configs.clear();
      fronts.Fronts.clear();
    }
    ReleaseRuntime();
  }

  ProductCurlConfig Config(std::string mode = "lan", std::string relay = "",
                           std::string lanHost = "192.168.1.20") {
    auto c = NewMaintenanceProductCurlConfig(builders, Now(), Now() + 1h, mode, gui.Consent(),
                                             "127.0.0.1:0", lanHost, relay, "", gui.Cooperative(),
                                             callers.Factory());
    EXPECT_TRUE(c) << testkit::ErrorOf(c);
    return c ? *c : ProductCurlConfig();
  }
  productCurlTarget Target(const ProductCurlConfig& config) const {
    cspsupervisor::ConsentRequest consent = config.consent();
    consent.CompanionName = "Workstation";
    return {"companion",
            "companion:123456789",
            "quorvel-stack-companion",
            cspidentity::Realm("example.test"),
            consent,
            config.consent().EffectiveCapabilities,
            productCurlNativeCategories};
  }
  base::Result<std::shared_ptr<ProductCurlHost>> Start(
      const ProductCurlConfig& config, const base::Context& ctx = base::Context::Background()) {
    auto host = ProductCurlHost::startProductCurlHost(ctx, runtime, Target(config), config,
                                                      fronts.Factory());
    if (host) hosts.push_back(*host);
    return host;
  }
  std::shared_ptr<ProductCurlHost> MustStart(const ProductCurlConfig& config) {
    auto host = Start(config);
    EXPECT_TRUE(host) << testkit::ErrorOf(host);
    return host ? *host : nullptr;
  }
  // Brings the runtime to call for the second-controller warning: the fake
  // is told so; over the real runtime a first controller is issued through
  // `host`, which none attached before needs no warning for.
  void AttachFirstController(ProductCurlHost& host) {
    if (fake) {
      std::lock_guard lock(fake->Mu);
      fake->Overview = {true,
                        2,
                        {attachsupervisor::AttachmentOverview{}},
                        true,
                        "cooperative_same_user_not_isolated"};
      return;
    }
    gui.SetAutoAnswer(true);
    auto first = host.Issue(base::Context::Background());
    gui.SetAutoAnswer(std::nullopt);
    ASSERT_TRUE(first) << testkit::ErrorOf(first);
    EXPECT_TRUE(gui.CooperativePrompts().empty());
    const auto overview = runtime->CooperativeAdmissionOverview();
    ASSERT_EQ(overview.ActiveAttachments.size(), 1u);
    ASSERT_TRUE(overview.SecondControllerWarningRequired);
    EXPECT_EQ(overview.WarningCode, "cooperative_same_user_not_isolated");
  }

  testkit::FakeProductCurlFronts fronts;
  std::vector<std::shared_ptr<ProductCurlHost>> hosts;
};

TEST_P(ProductCurlHostTest, LanRouteServesTheFrontUntilClose) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);

  const std::string name = host->Identity().Host;
  EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{64}\\.relay\\.invalid"))) << name;
  EXPECT_EQ(host->Binding().Route, name.substr(0, 64));
  EXPECT_EQ(host->Binding().SPKIPin, host->Identity().SPKIPin);
  EXPECT_EQ(host->Binding().EndpointID, "companion:123456789");
  EXPECT_EQ(host->Binding().Audience, "quorvel-stack-companion");
  ASSERT_EQ(host->Candidates().size(), 1u);
  const auto& lan = host->Candidates()[0];
  const std::uint16_t port = PortOf(lan);
  const std::string p = std::to_string(port);
  EXPECT_EQ(lan, (ProductCurlRouteCandidate{"lan", "https://" + name + ":" + p,
                                            name + ":" + p + ":192.168.1.20:" + p}));
  {
    std::lock_guard lock(fronts.Mu);
    ASSERT_EQ(fronts.Configs.size(), 1u);
    EXPECT_EQ(fronts.Configs[0].Binding, host->Binding());
    EXPECT_EQ(fronts.Configs[0].Manager, manager);
    EXPECT_TRUE(fronts.Configs[0].Consent);
    EXPECT_TRUE(fronts.Configs[0].Application);
  }

  // The published address is not this machine's; the client is pointed at
  // the loopback listener instead, with the TLS name and pin of the host.
  EXPECT_EQ(CurlThrough(*host, lan, port), "front");
  EXPECT_TRUE(Listening(port));

  fronts.Fronts[0]->CloseError = base::Error::Fixed("front close failed");
  base::Error first = host->Close();
  EXPECT_EQ(first.Message(), "front close failed");
  EXPECT_EQ(host->Close().Message(), first.Message());
  EXPECT_EQ(host->Wait().Message(), first.Message());
  EXPECT_TRUE(host->Done()->Notified());
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
  EXPECT_FALSE(Listening(port));
}

TEST_P(ProductCurlHostTest, AnIPv6LanHostIsBracketedInConnectTo) {
  auto host = MustStart(Config("lan", "", "fd00::20"));
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->Candidates().size(), 1u);
  const auto& lan = host->Candidates()[0];
  const std::string p = std::to_string(PortOf(lan));
  EXPECT_EQ(lan.ConnectTo, host->Identity().Host + ":" + p + ":[fd00::20]:" + p);
  EXPECT_EQ(lan.URL, "https://" + host->Identity().Host + ":" + p);
}

// The developer page listens on "0.0.0.0:0" whatever the public host: a
// client of the published address reaches the listener in its family.
TEST_P(ProductCurlHostTest, ThePublishedLanAddressIsReachedInItsFamily) {
  struct Case {
    const char* listen;
    const char* publicHost;
    const char* connectHost;  // this machine's stand-in for the public host
    bool ipv6;
  };
  const Case cases[] = {
      {"0.0.0.0:0", "192.168.1.20", "127.0.0.1", false},
      {"0.0.0.0:0", "fd00::20", "[::1]", true},
      {"[::]:0", "fd00::20", "[::1]", true},
      {"[::]:0", "192.168.1.20", "127.0.0.1", false},
      {"0.0.0.0:0", "::ffff:192.168.1.20", "[::ffff:127.0.0.1]", true},
      // No listen host is every address.
      {":0", "192.168.1.20", "127.0.0.1", false},
      {":0", "fd00::20", "[::1]", true},
  };
  const bool ipv6 = HasIPv6Loopback();
  gui.SetAutoAnswer(true);
  for (const auto& c : cases) {
    if (c.ipv6 && !ipv6) continue;
    SCOPED_TRACE(std::string(c.listen) + " for " + c.publicHost);
    auto config =
        NewMaintenanceProductCurlConfig(builders, Now(), Now() + 1h, "lan", gui.Consent(), c.listen,
                                        c.publicHost, "", "", gui.Cooperative(), callers.Factory());
    ASSERT_TRUE(config) << testkit::ErrorOf(config);
    auto host = MustStart(*config);
    ASSERT_NE(host, nullptr);
    auto publication = host->Issue(base::Context::Background());
    ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
    publication->WipeSecret();
    ASSERT_EQ(publication->Candidates.size(), 1u);
    const auto& lan = publication->Candidates[0];
    const std::uint16_t port = PortOf(lan);
    const std::string hostPart = std::string(c.publicHost).find(':') == std::string::npos
                                     ? std::string(c.publicHost)
                                     : "[" + std::string(c.publicHost) + "]";
    EXPECT_EQ(lan.ConnectTo, host->Identity().Host + ":" + std::to_string(port) + ":" + hostPart +
                                 ":" + std::to_string(port));
    EXPECT_EQ(CurlThrough(*host, lan, port, c.connectHost), "front");
    EXPECT_FALSE(host->Close());
  }
  if (!ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine: the IPv6 cases did not run";
}

// The configuration leaves the listen host alone; a name there is not
// resolved, so the start fails before any route runs.
TEST_P(ProductCurlHostTest, AListenHostThatIsANameFailsTheStartAndLeavesNothingRunning) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  GiveRelease(admissions);
  struct Case {
    const char* mode;
    const char* listen;
    const char* publicHost;
    const char* relay;
    const char* name;
  };
  const Case cases[] = {
      {"lan", "localhost:0", "192.168.1.20", "", "localhost"},
      {"auto", "[printer.lan]:0", "fd00::20", "127.0.0.1:1", "printer.lan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto config = NewMaintenanceProductCurlConfig(builders, Now(), Now() + 1h, c.mode,
                                                  gui.Consent(), c.listen, c.publicHost, c.relay,
                                                  "", gui.Cooperative(), callers.Factory());
    ASSERT_TRUE(config) << testkit::ErrorOf(config);
    const auto before = ListeningPorts();
    auto host = Start(*config);
    ASSERT_FALSE(host);
    EXPECT_TRUE(base::Is(host.error(), ErrCurlLANAddress)) << host.error();
    EXPECT_EQ(host.error().Message(),
              "LAN listen host \"" + std::string(c.name) +
                  "\" is not a numeric address: " + std::string(ErrCurlLANAddress.Message()));
    EXPECT_TRUE(NothingRegistered());
    EXPECT_EQ(ListeningPorts(), before);
    std::lock_guard lock(fronts.Mu);
    ASSERT_FALSE(fronts.Fronts.empty());
    EXPECT_EQ(fronts.Fronts.back()->Closes.load(), 1) << "the front is closed again";
  }
}

TEST_P(ProductCurlHostTest, EachLanStartDrawsItsOwnNameAndNeedsNoAdmission) {
  SetRelease({}, {}, base::Error::Fixed("embedded Companion package trust unavailable"));
  auto first = MustStart(Config());
  auto second = MustStart(Config());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->Identity().Host, second->Identity().Host);
  EXPECT_NE(first->Binding().Route, second->Binding().Route);
  EXPECT_NE(first->Identity().SPKIPin, second->Identity().SPKIPin);
}

TEST_P(ProductCurlHostTest, TheCallersContextEndsTheHost) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto host = Start(Config(), ctx);
  ASSERT_TRUE(host) << testkit::ErrorOf(host);
  const std::uint16_t port = PortOf((*host)->Candidates()[0]);
  cancel();
  EXPECT_FALSE((*host)->Done()->Wait(base::Context::Background()));
  EXPECT_FALSE((*host)->Wait());
  EXPECT_FALSE(Listening(port));
  EXPECT_RESULT_ERROR((*host)->Issue(base::Context::Background()), ErrHostClosed);
}

TEST_P(ProductCurlHostTest, ARouteThatFailsEndsTheHostWithItsError) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(BreakListener(PortOf(host->Candidates()[0])));
  EXPECT_FALSE(host->Done()->Wait(base::Context::Background()));
  base::Error err = host->Wait();
  EXPECT_TRUE(err) << "a route failure is kept";
  EXPECT_FALSE(base::Is(err, ErrRouteStopped)) << err;
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
  EXPECT_RESULT_ERROR(host->Issue(base::Context::Background()), ErrHostClosed);
}

TEST_P(ProductCurlHostTest, ClosingTheRuntimeClosesTheHost) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  CloseRuntime();
  EXPECT_TRUE(host->Done()->Notified());
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
}

TEST_P(ProductCurlHostTest, StartRefusals) {
  auto config = Config();
  auto target = Target(config);
  target.realm = cspidentity::Realm("");
  EXPECT_RESULT_ERROR(ProductCurlHost::startProductCurlHost(base::Context::Background(), runtime,
                                                            target, config, fronts.Factory()),
                      ErrCurlTarget);
  EXPECT_RESULT_ERROR(
      ProductCurlHost::startProductCurlHost(base::Context::Background(), nullptr, Target(config),
                                            config, fronts.Factory()),
      ErrCurlTarget);
  // Not more than 5 s left.
  auto late = config.WithClock([] { return *base::SystemWallClock().Now().Add(3596s); });
  EXPECT_RESULT_ERROR(Start(late), ErrCurlDeadline);
  // A front that cannot be made leaves nothing running.
  fronts.Refusal = base::Error::Fixed("pinned Curl HTTP server configuration rejected");
  auto refused = Start(config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "pinned Curl HTTP server configuration rejected");
  fronts.Refusal = base::Error();
  EXPECT_TRUE(NothingRegistered());
}

// A relay route needs the product admission, built from the packaged
// release: a release the package cannot read and one no admission can be
// built from fail with texts of their own, and start nothing.
TEST_P(ProductCurlHostTest, ARelayRouteNeedsThePackagedReleaseAndAnAdmissionFromIt) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  struct Case {
    const char* what;
    cspproductrelease::Verified release;
    std::vector<base::Bytes> roots;
    base::Error readError;
    base::Error want;
  } cases[] = {
      {"the release cannot be read",
       {},
       {},
       base::Error::Fixed("embedded Companion package trust unavailable"),
       ErrProductRelease},
      {"no statement", {}, admissions.Roots, {}, ErrProductAdmission},
      {"no roots", admissions.CompanionRelease, {}, {}, ErrProductAdmission},
      {"a root of 31 bytes",
       admissions.CompanionRelease,
       {base::Bytes(31, 1)},
       {},
       ErrProductAdmission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetRelease(c.release, c.roots, c.readError);
    auto started = Start(Config("relay", "127.0.0.1:9"));
    EXPECT_RESULT_ERROR(started, c.want);
    if (!started) {
      EXPECT_EQ(started.error().Message(), c.want.Message());
    }
    EXPECT_TRUE(NothingRegistered());
  }
  EXPECT_EQ(ErrProductRelease.Message(), "portable Companion product release unavailable");
}

TEST_P(ProductCurlHostTest, IssuePublishesAndCloseRevokes) {
  gui.SetAutoAnswer(true);
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  auto publication = host->Issue(base::Context::Background());
  ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
  EXPECT_EQ(publication->Version, 1u);
  EXPECT_EQ(publication->Profile, "raw_tls_pinned_v1");
  EXPECT_EQ(publication->RouteMode, "lan");
  EXPECT_FALSE(publication->FallbackBeforeRequestOnly);
  EXPECT_EQ(publication->EndpointHost, host->Identity().Host);
  EXPECT_EQ(publication->SPKIPin, host->Identity().SPKIPin);
  EXPECT_EQ(publication->Candidates, host->Candidates());
  const auto& d = publication->Descriptor;
  EXPECT_EQ(d.Route, host->Binding().Route);
  EXPECT_EQ(d.RequestedCapabilities, MaintenanceList());
  EXPECT_EQ(d.RedeemByMS, d.IssuedAtMS + 300000);
  EXPECT_EQ(static_cast<std::int64_t>(d.AbsoluteExpiresAtMS), *publication->ExpiresAt.UnixMillis());
  auto text = publication->CopyText();
  ASSERT_TRUE(text) << testkit::ErrorOf(text);

  auto id = cspcurl::DescriptorAttachmentID(d);
  ASSERT_TRUE(id) << testkit::ErrorOf(id);
  EXPECT_EQ(host->Issued(), (std::map<cspcurl::AttachmentID, std::uint8_t>{{*id, 2}}));
  auto attachment = supervisor->Attachment(attachsupervisor::AttachmentID(*id));
  ASSERT_NE(attachment, nullptr);
  EXPECT_TRUE(
      std::regex_match(attachment->Proposal.ControllerName, std::regex("Curl Agent [0-9]{9}")));

  // The front's question about this descriptor reaches the person.
  auto consent =
      host->localConsent()(base::Context::Background(),
                           cspcurlhttp::PendingConsent{*id, d.RequestedCapabilities, d.Route,
                                                       d.Audience, publication->ExpiresAt});
  ASSERT_TRUE(consent) << testkit::ErrorOf(consent);
  EXPECT_TRUE(consent->Approved);
  auto prompts = gui.Prompts();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].ControllerName, attachment->Proposal.ControllerName);
  EXPECT_EQ(prompts[0].RequestedCapabilities.size(), 19u);

  EXPECT_FALSE(host->Close());
  EXPECT_EQ(attachment->State(), attachsupervisor::AttachmentState::kRevoked);
  EXPECT_EQ(attachsupervisor::AttachmentContextTestPeer::Fields(*attachment).TerminalReason,
            "curl_product_host_closed");
  auto [record, found] = StoredRecord(*id);
  EXPECT_TRUE(found);
  EXPECT_EQ(record.State, "REVOKED");
  EXPECT_RESULT_ERROR(host->Issue(base::Context::Background()), ErrHostClosed);
  EXPECT_EQ(host->Issued().size(), 1u);
}

TEST_P(ProductCurlHostTest, AnUnredeemedDescriptorExpiresAtItsRedeemBy) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ProductCurlHostTestPeer::SetDescriptorLifetime(*host, 1000ms);
  auto publication = host->Issue(base::Context::Background());
  ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
  EXPECT_EQ(publication->Descriptor.RedeemByMS, publication->Descriptor.IssuedAtMS + 1000);
  auto id = cspcurl::DescriptorAttachmentID(publication->Descriptor);
  ASSERT_TRUE(id) << testkit::ErrorOf(id);
  EXPECT_TRUE(
      attachsupervisor::testing_util::EventuallyTrue([&] { return host->Issued().empty(); }));
  // Not before its time: the broker would expire it for any time given.
  EXPECT_GE(*base::SystemWallClock().Now().UnixMillis(),
            static_cast<std::int64_t>(publication->Descriptor.RedeemByMS));
  auto [record, found] = StoredRecord(*id);
  EXPECT_TRUE(found);
  EXPECT_EQ(record.State, "EXPIRED");
  EXPECT_FALSE(host->Close());
}

TEST_P(ProductCurlHostTest, ASecondControllerNeedsThePersonsConfirmation) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ASSERT_NO_FATAL_FAILURE(AttachFirstController(*host));
  const auto issuedBefore = host->Issued().size();
  gui.SetAutoAnswer(false);
  auto refused = host->Issue(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), cspcurlruntime::ErrReviewRejected)) << refused.error();
  EXPECT_EQ(host->Issued().size(), issuedBefore);
  ASSERT_EQ(gui.CooperativePrompts().size(), 1u);
  EXPECT_TRUE(gui.CooperativePrompts()[0].Candidate.ControllerName.starts_with("Curl Agent "));

  gui.SetAutoAnswer(true);
  auto admitted = host->Issue(base::Context::Background());
  ASSERT_TRUE(admitted) << testkit::ErrorOf(admitted);
  if (fake) {
    std::lock_guard lock(fake->Mu);
    EXPECT_EQ(fake->Confirmed, 1);
  } else {
    // The real supervisor took the second controller on the confirmation.
    EXPECT_EQ(supervisor->ActiveAttachmentOverviews().size(), 2u);
  }
}

TEST_P(ProductCurlHostTest, CloseEndsAnOpenCooperativeQuestionAndWaitsForTheIssue) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ASSERT_NO_FATAL_FAILURE(AttachFirstController(*host));
  auto asked = gui.AskedCooperative();
  auto issue =
      std::async(std::launch::async, [&] { return host->Issue(base::Context::Background()); });
  ASSERT_FALSE(asked->Wait(base::Context::Background()));
  EXPECT_FALSE(host->Close());
  auto refused = issue.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), cspcurlruntime::ErrReviewRejected)) << refused.error();
  (void)gui.AnswerCooperative(true);  // too late: nobody waits for it
  for (const auto& [id, state] : host->Issued()) {
    auto a = supervisor->Attachment(attachsupervisor::AttachmentID(id));
    EXPECT_TRUE(a == nullptr || attachsupervisor::Terminal(a->State()));
  }
}

TEST_P(ProductCurlHostTest, WithoutCooperativeCallbackASecondControllerIsRefused) {
  auto c = NewMaintenanceProductCurlConfig(builders, Now(), Now() + 1h, "lan", gui.Consent(),
                                           "127.0.0.1:0", "192.168.1.20", "", "", nullptr,
                                           callers.Factory());
  ASSERT_TRUE(c) << testkit::ErrorOf(c);
  auto host = MustStart(*c);
  ASSERT_NE(host, nullptr);
  ASSERT_NO_FATAL_FAILURE(AttachFirstController(*host));
  const auto issuedBefore = host->Issued().size();
  auto refused = host->Issue(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), cspcurlruntime::ErrReviewRejected)) << refused.error();
  EXPECT_EQ(host->Issued().size(), issuedBefore);
}

TEST_P(ProductCurlHostTest, AutoServesOnBothRoutesLanFirst) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  GiveRelease(admissions);
  testkit::FakeRelayOptions options;
  options.rp1 = true;
  options.rp1Reply = admissions.RelayLine;
  auto relay = testkit::FakeRelay::Start(std::move(options));
  ASSERT_TRUE(relay) << testkit::ErrorOf(relay);

  auto host = MustStart(Config("auto", (*relay)->Addr().ToString()));
  ASSERT_NE(host, nullptr);
  ASSERT_EQ(host->Candidates().size(), 2u);
  const auto& lan = host->Candidates()[0];
  const auto& viaRelay = host->Candidates()[1];
  EXPECT_EQ(lan.Transport, "lan");
  EXPECT_EQ(viaRelay.Transport, "relay");
  const std::string relayPort = std::to_string((*relay)->Port());
  EXPECT_EQ(viaRelay.ConnectTo,
            host->Identity().Host + ":" + relayPort + ":" + (*relay)->Addr().ToString());
  EXPECT_EQ(CurlThrough(*host, lan, PortOf(lan)), "front");
  EXPECT_EQ(CurlThrough(*host, viaRelay, (*relay)->RawClientAddr().port), "front");

  gui.SetAutoAnswer(true);
  auto publication = host->Issue(base::Context::Background());
  ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
  EXPECT_TRUE(publication->FallbackBeforeRequestOnly);
  EXPECT_EQ(publication->Candidates, host->Candidates());
  EXPECT_FALSE(host->Close());
}

TEST_P(ProductCurlHostTest, RelayModeServesThroughTheRelayAlone) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  GiveRelease(admissions);
  testkit::FakeRelayOptions options;
  options.rp1 = true;
  options.rp1Reply = admissions.RelayLine;
  auto relay = testkit::FakeRelay::Start(std::move(options));
  ASSERT_TRUE(relay) << testkit::ErrorOf(relay);

  const auto before = ListeningPorts();
  auto host = MustStart(Config("relay", (*relay)->Addr().ToString()));
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(ListeningPorts(), before) << "no LAN listener";
  ASSERT_EQ(host->Candidates().size(), 1u);
  const auto& viaRelay = host->Candidates()[0];
  const std::string relayPort = std::to_string((*relay)->Port());
  EXPECT_EQ(viaRelay,
            (ProductCurlRouteCandidate{
                "relay", "https://" + host->Identity().Host + ":" + relayPort,
                host->Identity().Host + ":" + relayPort + ":" + (*relay)->Addr().ToString()}));
  EXPECT_EQ(CurlThrough(*host, viaRelay, (*relay)->RawClientAddr().port), "front");

  gui.SetAutoAnswer(true);
  auto publication = host->Issue(base::Context::Background());
  ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
  EXPECT_EQ(publication->RouteMode, "relay");
  EXPECT_FALSE(publication->FallbackBeforeRequestOnly);
  EXPECT_FALSE(host->Close());
}

TEST_P(ProductCurlHostTest, TheHostEndsAtItsExpiry) {
  // The host runs on the runtime's clock, which stands six seconds before
  // the host's expiry.
  RunAhead(1h - 6s);
  auto config = Config().WithClock([r = runtime] { return r->currentTime(); });
  auto host = MustStart(config);
  ASSERT_NE(host, nullptr);
  const std::uint16_t port = PortOf(host->Candidates()[0]);
  EXPECT_FALSE(host->Done()->Wait(base::Context::Background()));
  EXPECT_GE(runtime->currentTime(), config.expiresAt());
  EXPECT_FALSE(host->Wait());
  EXPECT_FALSE(Listening(port));
  EXPECT_RESULT_ERROR(host->Issue(base::Context::Background()), ErrHostClosed);
}

TEST_P(ProductCurlHostTest, ASilentRelayFailsTheStartAndStopsTheLanRoute) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  GiveRelease(admissions);

  // Connections complete in the backlog and are never answered.
  auto relay = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  ASSERT_TRUE(relay) << testkit::ErrorOf(relay);
  const std::string address = (*relay)->Addr().ToString();
  const auto before = ListeningPorts();
  auto host = Start(Config("auto", address));
  ASSERT_FALSE(host);
  EXPECT_TRUE(base::Is(host.error(), ErrRouteReadiness)) << host.error();
  EXPECT_TRUE(NothingRegistered());
  EXPECT_EQ(ListeningPorts(), before) << "the LAN listener is closed again";
  std::lock_guard lock(fronts.Mu);
  ASSERT_EQ(fronts.Fronts.size(), 1u);
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
}

TEST_P(ProductCurlHostTest, CancellingTheStartEndsARelayRegistrationThatWaitsForItsAnswer) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  GiveRelease(admissions);
  auto registering = std::make_shared<base::Signal>();
  testkit::FakeRelayOptions options;
  options.rp1 = true;
  options.fault = testkit::FakeRelayFault::kSilence;
  options.afterPrelude = [registering] { registering->Notify(); };
  auto relay = testkit::FakeRelay::Start(std::move(options));
  ASSERT_TRUE(relay) << testkit::ErrorOf(relay);

  const auto before = ListeningPorts();
  const ProductCurlConfig config = Config("auto", (*relay)->Addr().ToString());
  const productCurlTarget target = Target(config);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto started = std::async(std::launch::async, [&, ctx = ctx] {
    return ProductCurlHost::startProductCurlHost(ctx, runtime, target, config, fronts.Factory());
  });
  // Hang guards only: each wait ends on its event.
  auto [guard, stopGuard] =
      base::WithTimeout(base::Context::Background(), 60s, base::SystemContinuousClock());
  ASSERT_FALSE(registering->Wait(guard)) << "the relay never saw the registration";
  cancel();
  ASSERT_EQ(started.wait_for(60s), std::future_status::ready) << "the start did not return";
  stopGuard();
  auto host = started.get();
  ASSERT_FALSE(host);
  EXPECT_TRUE(base::Is(host.error(), base::ErrCanceled)) << host.error();
  EXPECT_TRUE(NothingRegistered());
  EXPECT_EQ(ListeningPorts(), before) << "the LAN listener is closed again";
  const auto sessions = (*relay)->WaitSessions(1, 60s);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].refusal, "silent") << "the registration's connection is closed";
  std::lock_guard lock(fronts.Mu);
  ASSERT_EQ(fronts.Fronts.size(), 1u);
  EXPECT_EQ(fronts.Fronts[0]->Closes.load(), 1);
}

TEST_P(ProductCurlHostTest, ThePackageStartsTheHostForItsCompanion) {
  testing_util::FakePackage package;
  package.Runtime = runtime;
  package.Identity = testing_util::CompanionIdentity();
  auto host = StartProductCurlHost(&package, builders, base::Context::Background(), Config(),
                                   fronts.Factory());
  ASSERT_TRUE(host) << testkit::ErrorOf(host);
  hosts.push_back(*host);
  EXPECT_EQ((*host)->Binding().EndpointID, "companion:123456789");
  EXPECT_EQ((*host)->Binding().Audience, "quorvel-stack-companion");

  gui.SetAutoAnswer(true);
  auto publication = (*host)->Issue(base::Context::Background());
  ASSERT_TRUE(publication) << testkit::ErrorOf(publication);
  const auto& d = publication->Descriptor;
  auto id = cspcurl::DescriptorAttachmentID(d);
  ASSERT_TRUE(id) << testkit::ErrorOf(id);
  auto consent =
      (*host)->localConsent()(base::Context::Background(),
                              cspcurlhttp::PendingConsent{*id, d.RequestedCapabilities, d.Route,
                                                          d.Audience, publication->ExpiresAt});
  ASSERT_TRUE(consent) << testkit::ErrorOf(consent);
  EXPECT_EQ(consent->Consent.CompanionName, "Workstation");
  EXPECT_EQ(consent->Consent.CompanionPublicID, cspidentity::PublicID(123456789));
  EXPECT_EQ(consent->Consent.Realm, cspidentity::Realm("example.test"));
}

TEST_P(ProductCurlHostTest, ThePackageRefusesWithoutItsPartsOrIdentity) {
  testing_util::FakePackage package;
  EXPECT_RESULT_ERROR(StartProductCurlHost(&package, builders, base::Context::Background(),
                                           Config(), fronts.Factory()),
                      ErrPackageHost);
  EXPECT_RESULT_ERROR(StartProductCurlHost(nullptr, builders, base::Context::Background(), Config(),
                                           fronts.Factory()),
                      ErrPackageHost);
  package.Runtime = runtime;
  package.ReadError = base::Error::Fixed("portable Companion identity is not initialized");
  EXPECT_RESULT_ERROR(StartProductCurlHost(&package, builders, base::Context::Background(),
                                           Config(), fronts.Factory()),
                      ErrCurlIdentity);
  package.ReadError = base::Error();
  package.Identity = testing_util::CompanionIdentity();
  package.Identity.DisplayName.clear();
  EXPECT_RESULT_ERROR(StartProductCurlHost(&package, builders, base::Context::Background(),
                                           Config(), fronts.Factory()),
                      ErrCurlIdentity);
  package.Identity = testing_util::CompanionIdentity();
  package.Identity.Kind = "agent";
  auto agent = StartProductCurlHost(&package, builders, base::Context::Background(), Config(),
                                    fronts.Factory());
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().Message(), "portable Companion product consent target unavailable");
  std::lock_guard lock(fronts.Mu);
  EXPECT_TRUE(fronts.Fronts.empty());
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ProductCurlHostTest, testing_util::kBothRuntimes,
                         testing_util::RuntimeParamName);

}  // namespace
}  // namespace cspsessionhosts
