// A controller's steps through the fake relay, as the end-to-end roads of
// this directory play them: the relay's endpoint read from the file the fake
// registry printed, and the post-join Login on the controller's primary route
// once it has joined and enrolled (lan_controller_steps.h).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/e2e/lan_controller_steps.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspwire/cbor.h"
#include "testkit/application_controller.h"
#include "testkit/login_driver.h"
#include "testkit/relay_controller.h"
#include "testkit/trust_factory.h"

namespace qscompanion::e2e {

// The audience of the fake registry's relay tickets.
inline constexpr std::string_view kRelayAudience = "registry.test";

// A CBOR value a fake program wrote to `path` (a failure when it does not
// decode).
template <typename T>
T DecodeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  T value{};
  EXPECT_FALSE(cspwire::UnmarshalExact(base::AsBytes(text), value)) << path;
  return value;
}

// The controller's product admission under the embedded set's root
// ("root-a"), as a relay controller presents it.
inline cspproductadmission::Admission ControllerAdmission(testkit::TrustFactory& trust) {
  auto verified = cspproductrelease::Verify(testkit::ProductControllerRelease(trust),
                                            trust.PublicKey("root-a"));
  EXPECT_TRUE(verified.has_value());
  std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("root-a"))};
  auto admission = cspproductadmission::New(*verified, keys);
  EXPECT_TRUE(admission.has_value());
  return *admission;
}

// The post-join Login of `c` on its primary route through the relay at
// `relay`; the application controller once committed, else null (and a
// failure naming `trace`).
inline std::unique_ptr<testkit::ApplicationController> LoginThroughRelay(
    testkit::TrustFactory& trust, Controller& c,
    const cspconnectioninfo::FixedServiceEndpoint& relay, const Trace& trace) {
  auto stream =
      testkit::DialPostJoinController(base::Context::Background(), trust, {c.keyName, c.binding},
                                      c.companion, c.enroll->consent().RouteSet.view(),
                                      cspregistryv2::kRouteRolePrimaryLogin, relay, kRelayAudience);
  EXPECT_TRUE(stream.has_value()) << (stream ? "" : stream.error().Message());
  if (!stream) return nullptr;
  testkit::LoginDriver login(
      trust.Key(c.keyName).privateKey.view(), testkit::LANLoginIntent(c.intent, *c.enroll, NowMS()),
      c.companion.IdentityKey.view(), c.enroll->binding(), base::AsBytes(kEnrollPassword));
  auto outcome = login.RunToCommitted(**stream, **stream);
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().Message()) << "\n" << trace();
  if (!outcome || !outcome->committed) return nullptr;
  return std::make_unique<testkit::ApplicationController>(std::move(*stream), login.TakeChannel());
}

}  // namespace qscompanion::e2e
