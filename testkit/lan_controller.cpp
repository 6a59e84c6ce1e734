#include "testkit/lan_controller.h"

#include <array>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspwire/frame.h"
#include "companion/e2ee/identifiers.h"
#include "testkit/bootstrap_client.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"

namespace testkit {

std::uint64_t LANControllerNowMS() {
  return std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
}

void NameLANController(TrustFactory& trust, LANController& c, std::string keyName,
                       std::uint64_t account, std::string_view displayName, std::uint64_t nowMS) {
  c.keyName = std::move(keyName);
  c.binding = trust.Identity(c.keyName, "agent", "test.realm", account, std::string(displayName), 1,
                             nowMS - 86400000);
}

base::Error BootstrapLANController(const base::Context& ctx, TrustFactory& trust, LANController& c,
                                   std::unique_ptr<cspcarrier::Conn> conn,
                                   const std::string& computerID, const std::string& password,
                                   base::ByteView grantDigest,
                                   std::unique_ptr<cspcarrier::Conn>& stream) {
  if (conn == nullptr) return base::Error::New("no connection to the companion");
  auto framed = DirectBootstrapConnection(std::move(conn));
  if (!framed) return framed.error();
  auto route =
      e2ee::TemporaryBootstrapRoute(cspbootstrap::kLanRealm, computerID, base::AsBytes(password));
  if (!route) return route.error();
  BootstrapClientOptions options{std::string(cspbootstrap::kLanRealm),
                                 computerID,
                                 *route,
                                 "",
                                 password,
                                 base::EncodeBase64url(ProductControllerRelease(trust)),
                                 false};
  auto client = BootstrapClient::Handshake(ctx, std::move(*framed), options);
  if (!client) return client.error();
  if (base::Error err = (*client)->Send(ctx, "lan-bootstrap", "lan_join")) return err;
  auto identity = (*client)->Read(ctx);
  if (!identity) return identity.error();
  auto companion = CompanionOfIdentityObject(identity->plaintext);
  if (!companion) return companion.error();
  if (companion->PublicID.Wire() != computerID) {
    return base::Error::New("the companion answered with another ID than the one given");
  }
  c.companion = *companion;
  auto taken = (*client)->TakeStream();
  if (!taken) return taken.error();
  c.intent = ProductJoinIntent(trust, c.binding, c.companion, grantDigest, LANControllerNowMS());
  stream = std::move(*taken);
  return {};
}

base::Error JoinAndEnrolLANController(TrustFactory& trust, LANController& c,
                                      cspcarrier::Conn& stream,
                                      const std::function<void(const std::string&)>& keyed) {
  c.join.emplace(trust.Key(c.keyName).privateKey.view(), c.intent);
  if (base::Error err = c.join->RunToReadyAck(stream, stream, keyed)) return err;
  c.enroll = std::make_unique<EnrollAgent>(base::AsBytes(kLANControllerEnrollPassword), c.binding,
                                           c.companion, c.join->TranscriptHash(),
                                           c.join->Keys().AgentConfirmation.view());
  return c.enroll->RunOverStream(*c.join, stream, stream);
}

base::Error AwaitJoinEnd(cspcarrier::Conn& stream, std::chrono::seconds bound) {
  if (base::Error err = stream.SetReadDeadline(base::SystemContinuousClock().Now() + bound))
    return err;
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    const base::IOResult r = stream.Read(base::MutableByteView(buf));
    if (r.n > 0) continue;
    if (r.err.ok()) continue;
    if (base::Is(r.err, cspcarrier::ErrIOTimeout))
      return base::Error::New("the companion did not end the Join");
    return base::Error();
  }
}

base::Result<std::unique_ptr<ApplicationController>> LoginLANController(
    TrustFactory& trust, LANController& c,
    const std::function<std::unique_ptr<cspcarrier::Conn>()>& dial) {
  if (!c.enroll) return base::Fail(base::Error::New("the controller has not enrolled"));
  base::Error last = base::Error::New("no login attempt");
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<cspcarrier::Conn> conn = dial();
    if (conn == nullptr) return base::Fail(base::Error::New("no connection to the companion"));
    LoginDriver login(trust.Key(c.keyName).privateKey.view(),
                      LANLoginIntent(c.intent, *c.enroll, LANControllerNowMS()),
                      c.companion.IdentityKey.view(), c.enroll->binding(),
                      base::AsBytes(kLANControllerEnrollPassword));
    auto out = login.RunToCommitted(*conn, *conn);
    if (out) {
      if (!out->committed)
        return base::Fail(base::Error::New("the Login ended in a reconciliation"));
      return std::make_unique<ApplicationController>(std::move(conn), login.TakeChannel());
    }
    last = out.error();
    if (!base::Is(last, cspwire::ErrFrameHeaderUnavailable)) break;
  }
  return base::Fail(last);
}

}  // namespace testkit
