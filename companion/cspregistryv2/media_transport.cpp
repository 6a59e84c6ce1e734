#include "companion/cspregistryv2/media_transport.h"

#include <array>
#include <memory>

#include "base/ct.h"
#include "base/hash.h"
#include "base/io.h"
#include "companion/cspcarrier/shared_conn.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/media_transport_description.h"
#include "companion/cspregistryv2/request_records.h"
#include "companion/turnaccess/issuer.h"
#include "companion/turnaccess/permit.h"
#include "companion/turnaccess/transport_binding.h"

namespace cspregistryv2 {
namespace {

const base::Error& issuer() { return turnaccess::ErrIssuerUnavailable; }

// Wipes what it holds on every way out.
struct wipeOnReturn {
  base::Bytes& bytes;
  ~wipeOnReturn() { base::Wipe(bytes); }
};

// The exchange after "media_transport" answered; every failure not named
// otherwise is the issuer error.
base::Result<turnaccess::Credentials> exchangeCredentials(
    const std::shared_ptr<const Client>& client, const base::Context& ctx,
    const MediaRequestBuilder& builder, preparedRequest& prepared,
    const std::shared_ptr<preparedRequest>& held, const cspidentity::RegistryTrustBundle& bundle,
    const ServiceResponseBody& answer, const MediaTransportDescription& description) {
  if (client->requireCurrentBundle(client->wallNow(), bundle)) return base::Fail(issuer());
  cspcarrier::WallClockFunc clock = [client] { return client->wallNow(); };
  auto tlsConfig = description.clientTLS(clock);
  if (!tlsConfig) return base::Fail(issuer());

  auto captured = prepared.captureAndAdvanceClocks(*client);
  if (!captured) return base::Fail(issuer());
  auto attempt =
      boundAttemptWindow::open(client, ctx, held, captured->first, captured->second, bundle);
  if (!attempt) return base::Fail(issuer());
  const base::Context& attemptCtx = attempt->context();
  std::shared_ptr<const clientAttemptWindow> win = attempt->window();
  const std::uint64_t answerExpiresAtMS = answer.ExpiresAtMS;
  CheckFunc check = [win, held, client, answerExpiresAtMS]() -> base::Error {
    if (win->check(*held)) return issuer();
    auto ms = client->wallNow().UnixMillis();
    if (!ms || *ms < 0 || std::uint64_t(*ms) >= answerExpiresAtMS) return issuer();
    return {};
  };

  const DialFunc& dial =
      client->parts().mediaDial ? client->parts().mediaDial : client->parts().dial;
  auto dialed = dialRegistryOnce(attemptCtx, dial, check);
  if (!dialed || !*dialed) return base::Fail(issuer());
  std::shared_ptr<cspcarrier::Conn> conn(std::move(*dialed));
  struct closer {
    std::shared_ptr<cspcarrier::Conn> conn;
    ~closer() { conn->Close(); }
  } closeOnReturn{conn};
  // On a worker: the close may wait on the peer.
  base::ContextCallback closeOnEnd = attemptCtx.OnEndOnWorkers([conn] { conn->Close(); });
  struct detacher {
    base::ContextCallback& cb;
    ~detacher() { cb.Detach(); }
  } detachOnReturn{closeOnEnd};

  if (check()) return base::Fail(issuer());
  if (conn->SetDeadline(base::SystemContinuousClock().Now() + win->remaining()))
    return base::Fail(issuer());

  auto tls = cspcarrier::ClientTLS(std::make_unique<cspcarrier::SharedConn>(conn), *tlsConfig);
  if (!tls || (*tls)->Handshake(attemptCtx)) return base::Fail(issuer());
  cspcarrier::TLSConn& inner = **tls;

  if (check()) return base::Fail(issuer());
  base::Result<turnaccess::Key32> binding = base::Fail(issuer());
  if (inner.WithSSL([&](ssl_st* ssl) {
        binding = turnaccess::SessionTransportBinding(ssl);
        return binding ? base::Error() : binding.error();
      }))
    return base::Fail(issuer());

  auto built = builder(attemptCtx, bundle.Audience, *binding);
  base::Bytes request = built ? std::move(built->request) : base::Bytes{};
  wipeOnReturn wipeRequest{request};
  if (!built) return base::Fail(turnaccess::ErrAdmission);
  auto verified =
      turnaccess::VerifySessionRequest(request, bundle.Audience, client->wallNow(), *binding);
  if (!verified || !(verified->Grant == built->grant) || check())
    return base::Fail(turnaccess::ErrAdmission);

  std::array<std::uint8_t, 4> length{};
  const auto n = std::uint32_t(request.size());
  length = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)};
  if (writeRegistryFull(inner, length, check) || writeRegistryFull(inner, request, check) ||
      check())
    return base::Fail(issuer());

  if (base::ReadFull(inner, length).err || check()) return base::Fail(issuer());
  const std::uint32_t replyLength = (std::uint32_t(length[0]) << 24) |
                                    (std::uint32_t(length[1]) << 16) |
                                    (std::uint32_t(length[2]) << 8) | std::uint32_t(length[3]);
  if (replyLength == 0 || replyLength > kMaxMediaReplyBytes) return base::Fail(issuer());
  base::Bytes reply(replyLength);
  wipeOnReturn wipeReply{reply};
  if (base::ReadFull(inner, reply).err || check()) return base::Fail(issuer());

  // The service ends the stream after its reply: no further byte, a clean end.
  std::uint8_t extra = 0;
  auto end = inner.Read(base::MutableByteView(&extra, 1));
  if (end.n != 0 || !base::Is(end.err, base::ErrEOF) || check()) return base::Fail(issuer());

  mediaSessionReply decoded;
  auto digest = base::crypto::Sha256(request);
  if (cspwire::UnmarshalExact(reply, decoded) || decoded.RequestDigest.size() != digest.size() ||
      !base::crypto::ConstantTimeEqual(decoded.RequestDigest.view(), digest))
    return base::Fail(issuer());
  if (decoded.Code == kMediaCodeSessionRejected) return base::Fail(turnaccess::ErrAdmission);
  if (!decoded.Code.empty() || decoded.Credential.ValidateFor(built->grant, client->wallNow()) ||
      check())
    return base::Fail(issuer());
  return std::move(decoded.Credential);
}

}  // namespace

void PrintTo(const MediaSessionRequest&, std::ostream* os) {
  *os << "Media session request [redacted]";
}

base::Result<turnaccess::Credentials> RequestMediaCredentials(const Client& client,
                                                              const base::Context& ctx,
                                                              const MediaRequestBuilder& builder) {
  std::shared_ptr<const Client> self = client.weak_from_this().lock();
  if (!self || ctx.Done() || !builder) return base::Fail(issuer());
  auto bundle = self->loadCurrentBundle(self->wallNow());
  if (!bundle) return base::Fail(issuer());

  auto payload = cspwire::Marshal(mediaTransportRequest{std::string(kMediaTransportRequestDomain)});
  if (!payload) return base::Fail(issuer());
  auto prepared = self->prepareWithAccount(kOpMediaTransport, *payload, "", {});
  if (!prepared) return base::Fail(issuer());
  auto answer = self->execute(ctx, **prepared);
  MediaTransportDescription description;
  if (!answer || answer->Status != kStatusOK ||
      cspwire::UnmarshalExact(answer->Result.view(), description))
    return base::Fail(issuer());
  return exchangeCredentials(self, ctx, builder, **prepared, *prepared, *bundle, *answer,
                             description);
}

}  // namespace cspregistryv2
