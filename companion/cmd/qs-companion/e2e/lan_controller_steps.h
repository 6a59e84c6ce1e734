// A controller's steps over a companion's LAN listener, as the end-to-end
// roads of this directory play them: the bootstrap ("lan_join") with the
// LAN password, the Join and enrolment on its stream, and the Login on a new
// connection. Each road decides how the person at the computer answers and
// what a failure message shows (`Trace`).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspwire/frame.h"
#include "companion/e2ee/identifiers.h"
#include "testkit/bootstrap_client.h"
#include "testkit/companion_calls.h"
#include "testkit/enroll_agent.h"
#include "testkit/join_agent.h"
#include "testkit/lan_controller.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"
#include "testkit/trust_factory.h"

namespace qscompanion::e2e {

// The enrolment password every road's controllers choose.
inline constexpr std::string_view kEnrollPassword = testkit::kLANControllerEnrollPassword;

// How long a controller's step may take (a dial, a handshake, a read), and
// how long one of its connections may carry steps in all (the Join, the
// Login and the application calls read and write on the connection without a
// context of their own): a stalled companion fails the road instead of
// holding it until the test runner's limit.
inline constexpr std::chrono::seconds kCallBound{120};
inline constexpr std::chrono::seconds kConnectionBound{300};

// A context that ends after kCallBound; its timer stops on every way out.
class BoundedCall {
 public:
  BoundedCall()
      : call_(base::WithTimeout(base::Context::Background(), kCallBound,
                                base::SystemContinuousClock())) {}
  ~BoundedCall() { call_.cancel(); }
  BoundedCall(const BoundedCall&) = delete;
  BoundedCall& operator=(const BoundedCall&) = delete;
  const base::Context& ctx() const { return call_.ctx; }

 private:
  base::CancelableContext call_;
};

// For failure messages: what the road has seen so far.
using Trace = std::function<std::string()>;

inline std::uint64_t NowMS() {
  return std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
}

// A controller as the roads play it (testkit's LAN controller).
using Controller = testkit::LANController;

// Names `c` with the factory key `keyName` and an agent binding in
// "test.realm" for `account`, issued a day before `nowMS`.
inline void NameController(testkit::TrustFactory& trust, Controller& c, std::string keyName,
                           std::uint64_t account, std::string_view displayName,
                           std::uint64_t nowMS) {
  testkit::NameLANController(trust, c, std::move(keyName), account, displayName, nowMS);
}

// The controller's "qs-link" release under the embedded set's root, as the
// bootstrap carries it.
inline std::string ControllerRelease(testkit::TrustFactory& trust) {
  return base::EncodeBase64url(testkit::ProductControllerRelease(trust));
}

// A TCP connection to `port` on 127.0.0.1, its reads and writes ending
// kConnectionBound from now; null (and a failure) when none.
inline std::unique_ptr<cspcarrier::Conn> DialLoopback(int port) {
  BoundedCall call;
  auto conn = cspcarrier::DialTCP(
      call.ctx(), {*cspconnectioninfo::ParseIPAddress("127.0.0.1"), std::uint16_t(port)});
  EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().Message());
  if (!conn) return nullptr;
  const base::Error bounded =
      (*conn)->SetDeadline(base::SystemContinuousClock().Now() + kConnectionBound);
  EXPECT_FALSE(bounded) << bounded.Message();
  return std::move(*conn);
}

// The LAN bootstrap of `c` on `conn` ("lan_join" with the listener's
// `computerID` and `password`): the companion's identity from its answer
// (checked against `computerID`) into c.companion, c's Join intent under the
// maintenance grant, and the bootstrap's stream for the Join in `stream`.
// Fails the test on any error: callers wrap it in ASSERT_NO_FATAL_FAILURE.
inline void BootstrapOverLAN(testkit::TrustFactory& trust, Controller& c,
                             std::unique_ptr<cspcarrier::Conn> conn, const std::string& computerID,
                             const std::string& password, const Trace& trace,
                             std::unique_ptr<cspcarrier::Conn>& stream) {
  ASSERT_NE(conn, nullptr);
  auto grant = cspsessionhosts::maintenanceGrantDigest();
  ASSERT_TRUE(grant.has_value());
  BoundedCall call;
  const base::Error err =
      testkit::BootstrapLANController(call.ctx(), trust, c, std::move(conn), computerID, password,
                                      base::ByteView(grant->data(), grant->size()), stream);
  ASSERT_FALSE(err) << err.Message() << "\n" << trace();
}

// The Join of `c` (its intent set) to its ready acknowledgement and then its
// enrolment with kEnrollPassword, both over `stream`. The first error, or
// none.
inline base::Error JoinAndEnrol(testkit::TrustFactory& trust, Controller& c,
                                cspcarrier::Conn& stream) {
  return testkit::JoinAndEnrolLANController(trust, c, stream);
}

// A Login of enrolled `c` to its commit on a connection from `dial`, kept in
// `conn` with its driver in `login`. The LAN roads wait for the Join's end
// first (testkit::AwaitJoinEnd); a Login the companion still closed before
// its first frame, while it finished the Join, is tried again on a new
// connection (up to three in all), as a controller would.
inline base::Result<testkit::LoginDriver::Outcome> LoginToCommit(
    testkit::TrustFactory& trust, Controller& c,
    const std::function<std::unique_ptr<cspcarrier::Conn>()>& dial,
    std::unique_ptr<cspcarrier::Conn>& conn, std::optional<testkit::LoginDriver>& login) {
  base::Result<testkit::LoginDriver::Outcome> out = base::Fail("no login attempt");
  for (int attempt = 0; attempt < 3 && !out; ++attempt) {
    conn = dial();
    if (!conn) break;
    login.emplace(trust.Key(c.keyName).privateKey.view(),
                  testkit::LANLoginIntent(c.intent, *c.enroll, NowMS()),
                  c.companion.IdentityKey.view(), c.enroll->binding(),
                  base::AsBytes(kEnrollPassword));
    out = login->RunToCommitted(*conn, *conn);
    if (!out && !base::Is(out.error(), cspwire::ErrFrameHeaderUnavailable)) break;
  }
  return out;
}

}  // namespace qscompanion::e2e
