// The controller's side of a product attempt and the in-process scene a
// whole attempt runs in (tests and benchmarks only).
//
// The controller's steps work on any relay stream that reaches the
// companion: the Join with enrolment (the acknowledgement of the receipt
// optionally held back, as when the controller's last message is lost),
// the Login on a post-join stream, one call and the session's end.
//
// ProductAttemptScene is the whole attempt on loopback with nothing staged:
// one fake relay (TLS and a WebSocket or plain TCP, tickets checked, product mode)
// serving the rendezvous and the post-join registrations, the fake registry
// whose node statements name that relay, the embedded test set naming the
// registry, and a real package on a scratch root with its own companion
// identity. The package prepares its connection information against the
// registry itself (its supervisor keeps waiting after each session, so one
// scene serves attempt after attempt); the controller dials the relay on the
// prepared route,
// joins, enrols, and logs in on the primary post-join route, each dial with
// the trust factory's minted proof and ticket.
//
//   ProductAttemptScene scene;
//   ASSERT_FALSE(scene.Start());
//   auto info = scene.Prepare();                   // the copy text, decoded
//   auto config = scene.Config();
//   ProductAttemptRun run(*scene.pkg, ctx, *config);
//   run.WaitPublished();
//   auto joined = scene.JoinAndEnroll(*info, scene.Intent(*config));
//   auto app = scene.LogIn(*joined);
//   ProductReadCall(**app);
//
// Its users link csplocalpackage, its testing library and testkit.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspconnectioninfo/connection_copy.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspfeature/gate.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/join.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/application_controller.h"
#include "testkit/enroll_agent.h"
#include "testkit/fake_registry.h"
#include "testkit/join_agent.h"
#include "testkit/trust_factory.h"

namespace cspcompanionrecords::testing {
class BoundNativeCaller;
}  // namespace cspcompanionrecords::testing
namespace cspsessionhosts {
struct ProductRunConfig;
}  // namespace cspsessionhosts
namespace testkit {
class FakeNativeCaller;
class FakeRelay;
}  // namespace testkit
namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace csplocalpackage::testing_util {

inline constexpr std::string_view kProductEnrolPassword = "correct horse battery staple";

// The controller after its Join on a relay stream.
struct ProductJoinedController {
  cspwire::JoinIntentBody intent;
  std::unique_ptr<cspcarrier::Conn> stream;  // the Join's relay stream, still open
  std::unique_ptr<testkit::JoinAgent> join;
  std::unique_ptr<testkit::EnrollAgent> enroll;
};

// The Join of `intent` by the agent of `keyName` (`agent`) with `companion`
// on `stream`, then the enrolment with `password`; without `acknowledge` the
// receipt is checked but its acknowledgement never sent. The stream stays
// open in the result.
base::Result<ProductJoinedController> ProductJoinAndEnrollOver(
    std::unique_ptr<cspcarrier::Conn> stream, testkit::TrustFactory& trust,
    const std::string& keyName, const cspwire::JoinIntentBody& intent,
    const cspidentity::Binding& agent, const cspidentity::Binding& companion,
    std::string_view password, bool acknowledge = true);

// The Login of the enrolled controller on `stream` (a post-join stream
// paired with the companion's endpoint), up to the committed channel.
// Errors: the Login's; "login not committed" when the companion answered
// without a channel.
base::Result<std::unique_ptr<testkit::ApplicationController>> ProductLogInOver(
    std::unique_ptr<cspcarrier::Conn> stream, testkit::TrustFactory& trust,
    const std::string& keyName, const ProductJoinedController& joined,
    const cspidentity::Binding& companion, std::string_view password);

// One call on a committed channel: `call` (its JSON) as request `id`; the
// state the companion answered, or what went wrong.
std::string ProductCallState(testkit::ApplicationController& app, const std::string& id,
                             const std::string& call);
// "companion_exec_read" as request "r1", answerable for a minute.
std::string ProductReadCall(testkit::ApplicationController& app);
// The controller's normal end of the session ("session_end").
std::string ProductEndSession(testkit::ApplicationController& app);

// One run of `pkg` on a task of its own, observed: WaitPublished returns
// once the run has published its route (the controller may dial it then),
// Join the run's result.
class ProductAttemptRun {
 public:
  ProductAttemptRun(LocalPackage& pkg, const base::Context& ctx,
                    cspsessionhosts::ProductRunConfig config);
  ProductAttemptRun(const ProductAttemptRun&) = delete;
  ProductAttemptRun& operator=(const ProductAttemptRun&) = delete;
  ~ProductAttemptRun();

  // True once the route is published; false when the run ended first or
  // after `timeout`.
  bool WaitPublished(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // When the relay-open and published observers were called (zero when not).
  std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>
  ObservedAt();
  base::Error Join();

 private:
  void Note(bool& flag);

  std::mutex mu_;
  std::condition_variable cv_;
  bool published_ = false, ended_ = false;                             // guarded by mu_
  base::Error result_;                                                 // guarded by mu_
  std::chrono::steady_clock::time_point relayOpenedAt_, publishedAt_;  // guarded by mu_
  std::thread thread_;
};

class ProductAttemptScene {
 public:
  static constexpr std::string_view kAudience = "registry.test";

  ProductAttemptScene();
  ProductAttemptScene(const ProductAttemptScene&) = delete;
  ProductAttemptScene& operator=(const ProductAttemptScene&) = delete;
  ~ProductAttemptScene();

  // The relay (TLS and a WebSocket, or with `webSocket` false plain TCP;
  // with `closeNormally` it ends a pair with a WebSocket close 1000), the
  // registry, the embedded set and the package with its companion identity.
  base::Error Start(bool webSocket = true, bool closeNormally = false);

  // A preparation: the copy text the companion hands out, decoded as a
  // controller decodes it.
  base::Result<cspconnectioninfo::DecodedCopy> Prepare();

  // A run's configuration whose consents allow (counted) under a two-hour
  // lifetime, its caller the fake native caller.
  base::Result<cspsessionhosts::ProductRunConfig> Config();

  // The controller's Join intent for `config`'s grant, carrying its
  // "qs-link" release.
  cspwire::JoinIntentBody Intent(const cspsessionhosts::ProductRunConfig& config);

  // The controller's relay stream on the route of `info`.
  base::Result<std::unique_ptr<cspcarrier::Conn>> DialRoute(
      const cspconnectioninfo::DecodedCopy& info);

  // The controller dials the route of `info`, joins with `intent` and enrols.
  base::Result<ProductJoinedController> JoinAndEnroll(const cspconnectioninfo::DecodedCopy& info,
                                                      const cspwire::JoinIntentBody& intent,
                                                      bool acknowledge = true);

  // The enrolled controller reaches the primary post-join endpoint and logs in.
  base::Result<std::unique_ptr<testkit::ApplicationController>> LogIn(
      const ProductJoinedController& joined);

  static std::uint64_t NowMS();

  testkit::TrustFactory trust;
  testkit::FakeRegistry registry;
  std::unique_ptr<testkit::FakeRelay> relay;
  testkit::TrustFactory::EmbeddedTrustTexts embedded;
  std::optional<cspcompanionruntime::testing::ScopedEmbeddedProductValues> embeddedScope;
  cspconnectioninfo::FixedServiceEndpoint relayEndpoint;
  platform::ScratchDir dir;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::unique_ptr<LocalPackage> pkg;
  cspidentity::Binding companion, controller;
  std::shared_ptr<testkit::FakeNativeCaller> native;                        // replying "link-none"
  std::shared_ptr<cspcompanionrecords::testing::BoundNativeCaller> caller;  // bound to `native`
  std::atomic<int> joinPrompts{0}, loginPrompts{0};

 private:
  // Start's last step: the package on the scratch root, then its companion
  // identity and the native caller's reply.
  base::Error OpenPackage();
};

}  // namespace csplocalpackage::testing_util
