#include "companion/cspbootstrap/direct.h"

#include <optional>

#include "companion/cspbootstrap/enrollment_slots.h"
#include "companion/cspbootstrap/exchange.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/e2ee/identifiers.h"
#include "companion/e2ee/messages.h"
#include "companion/framedrelay/connection.h"

namespace cspbootstrap {
namespace {

struct Exchange {
  std::unique_ptr<framedrelay::Connection> conn;
  e2ee::ServerHandshake handshake;
  std::unique_ptr<e2ee::Channel> channel;
  base::SecretBytes request;
  bool handedOver = false;
  ~Exchange() {
    request = base::SecretBytes();
    if (channel) channel->Close();
    handshake.Abort();
    if (conn && !handedOver) conn->Close();
  }
};

}  // namespace

base::Result<std::unique_ptr<cspcarrier::Conn>> ServeDirect(
    const base::Context& ctx, std::unique_ptr<cspcarrier::Conn> stream,
    const cspidentity::Binding& companion, base::ByteView password,
    const cspproductadmission::Admission* admission, const TrustedClock& clock,
    const DirectRegistryHandler& registrySetup, const Clocks& clocks) {
  if (!stream || companion.Validate() || companion.Kind != "companion" || !admission ||
      admission->LocalProduct() != "qs-companion")
    return base::Fail(ErrDirectBootstrapUnavailable);

  const std::string computerID = companion.PublicID.Wire();
  auto route = e2ee::TemporaryBootstrapRoute(kLanRealm, computerID, password);
  if (!route) return base::Fail(route.error());
  auto binding = e2ee::NewOfferBinding(kLanRealm, "companion", computerID, computerID, *route);
  if (!binding) return base::Fail(binding.error());
  const base::SecretBytes secret(password);

  Exchange x;
  auto wrapped = framedrelay::WrapDirect(std::move(stream), 0);
  if (!wrapped) return base::Fail(wrapped.error());
  x.conn = std::move(*wrapped);

  auto exchange = base::WithTimeout(ctx, kExchangeBudget, *clocks.continuous);
  struct EndExchange {
    base::CancelFunc& cancel;
    ~EndExchange() { cancel(); }
  } endExchange{exchange.cancel};
  const base::Context& xctx = exchange.ctx;

  const std::string sessionID = newSessionID("lan-bootstrap-");
  const e2ee::Identities ids = e2ee::DeriveIdentities(sessionID, computerID);
  auto credentials = EnrollWithSlot(xctx, ids, secret.view());
  if (!credentials) return base::Fail(credentials.error());
  auto offer = newBootstrapOffer(sessionID, computerID, ids.credentialID, *binding,
                                 admission->Envelope(), clocks);
  if (!offer) return base::Fail(offer.error());

  if (base::Error err = x.conn->Write(xctx, framedrelay::kKindOffer, e2ee::MarshalOffer(*offer)))
    return base::Fail(err);
  // The peer cannot send its hello before the offer: its time starts now.
  const FirstMessage* first = ctx.Value(kFirstMessage);
  std::optional<base::CancelableContext> helloBy;
  if (first) helloBy.emplace(base::WithTimeout(xctx, first->within, *clocks.continuous));
  struct EndHelloBy {
    std::optional<base::CancelableContext>& by;
    ~EndHelloBy() {
      if (by) by->cancel();
    }
  } endHelloBy{helloBy};
  auto helloText =
      x.conn->ReadPayload(helloBy ? helloBy->ctx : xctx, framedrelay::kKindClientHello);
  if (!helloText) return base::Fail(helloText.error());
  if (first && first->arrived) first->arrived();
  auto hello = e2ee::ParseClientHello(*helloText);
  if (!hello) return base::Fail(hello.error());
  if (base::Error err = admission->VerifyRemote(hello->ProductRelease, "qs-link"))
    return base::Fail(err);

  auto started = e2ee::StartServer(&*credentials, hello->ClientNonce, hello->KE1,
                                   hello->ProductRelease, *offer, clocks.handshake());
  if (!started) return base::Fail(started.error());
  x.handshake = std::move(started->handshake);
  if (base::Error err = x.conn->Write(xctx, framedrelay::kKindServerHello,
                                      e2ee::MarshalServerHello({started->ke2})))
    return base::Fail(err);
  auto finishText = x.conn->ReadPayload(xctx, framedrelay::kKindClientFinish);
  if (!finishText) return base::Fail(finishText.error());
  auto finish = e2ee::ParseClientFinish(*finishText);
  if (!finish) return base::Fail(finish.error());
  auto channel = x.handshake.Finish(finish->KE3);
  if (!channel) return base::Fail(channel.error());
  x.channel = std::move(*channel);

  auto request = readRequest(xctx, *x.conn, *x.channel);
  if (!request) return base::Fail(ErrDirectBootstrapRequest);
  x.request = std::move(request->plaintext);
  const auto& meta = request->metadata;
  const std::string_view plaintext = base::AsString(x.request.view());
  const bool join = plaintext == kLanJoin;
  const bool registry = plaintext == kLanRegistrySetup && registrySetup;
  if (meta.category != kBootstrapCategory || meta.requestID != kLanRequestID ||
      (!join && !registry) || meta.deadlineUnixMS > offer->ExpiresAtUnixMS)
    return base::Fail(ErrDirectBootstrapRequest);

  const base::WallTime now = clock ? clock() : clocks.wall->Now();
  auto nowMS = now.UnixMillis();
  if (now.IsZero() || !nowMS || *nowMS <= 0) return base::Fail(ErrDirectTimeUnavailable);

  base::SecretBytes identity(base::AsBytes(encodeIdentityObject(companion, *nowMS)));
  if (identity.size() > kMaxIdentityObject) return base::Fail(ErrDirectIdentityUnavailable);
  if (writeAnswer(xctx, *x.conn, *x.channel, kLanRequestID, meta.deadlineUnixMS, identity.view()))
    return base::Fail(ErrDirectIdentityReply);

  if (registry) {
    base::Error result = serveDirectRegistry(xctx, *x.conn, *x.channel, meta.deadlineUnixMS,
                                             companion, registrySetup);
    return base::Fail(result);
  }
  auto raw = x.conn->TakeDirectStream();
  if (!raw) return base::Fail(raw.error());
  x.handedOver = true;
  return raw;
}

}  // namespace cspbootstrap
