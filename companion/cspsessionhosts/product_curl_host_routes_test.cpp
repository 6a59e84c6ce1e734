#include <chrono>
#include <future>

#include "companion/cspcarrier/tcp.h"
#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspsessionhosts/product_curl_host_fixture_testing.h"
#include "companion/cspsessionhosts/product_curl_package_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_relay.h"
#include "testkit/trust_factory.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using namespace product_curl_host_test;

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

}  // namespace
}  // namespace cspsessionhosts
