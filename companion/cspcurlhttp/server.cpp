#include "companion/cspcurlhttp/server.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspcurlhttp/active.h"
#include "companion/cspcurlhttp/identity_binding.h"
#include "companion/cspcurlhttp/request.h"
#include "companion/cspcurlhttp/server_request_scope.h"

namespace cspcurlhttp {
namespace {

constexpr std::string_view kBearerLinePrefix = "Authorization: QS-Curl ";

bool AllZero(const cspcurl::BootGeneration& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

}  // namespace

// ---- Request scope -------------------------------------------------------------------

void WipeString(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

base::Error Send(rawendpoint::ReplyWriter& writer, rawendpoint::Response& response) {
  SecurityHeaders(response);
  return writer.Reply(response);
}

void SendError(rawendpoint::ReplyWriter& writer, unsigned status, std::string_view message) {
  (void)writer.Reply(ErrorReply(status, message));
}

bool IsCancellation(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// ---- Construction --------------------------------------------------------------------

base::Result<std::shared_ptr<Server>> Server::New(Config config) {
  const cspcurl::Binding& b = config.Binding;
  if (!config.Manager || !config.Consent || !config.Application || !config.Context ||
      config.Context->Done() || b.EndpointID.empty() || b.SPKIPin.empty() || b.Audience.empty() ||
      b.Route.empty() || AllZero(b.BootGeneration) ||
      !IdentityMatchesBinding(config.Identity, b, base::SystemWallClock().Now()))
    return std::unexpected(ErrConfigRejected);
  return std::shared_ptr<Server>(new Server(std::move(config)));
}

Server::Server(Config config)
    : manager_(std::move(config.Manager)),
      binding_(std::move(config.Binding)),
      consent_(std::move(config.Consent)),
      application_(std::move(config.Application)),
      operations_(*config.Context),
      lifecycle_(base::WithCancel(*config.Context)),
      clock_(config.Clock ? *config.Clock : base::SystemWallClock()),
      authorizationStateChanged_(std::move(config.AuthorizationStateChanged)),
      timers_(config.Timers ? *config.Timers : base::SharedTimers()) {}

Server::~Server() { lifecycle_.cancel(); }

rawendpoint::ReplyHandler Server::Handler() {
  std::shared_ptr<Server> self = shared_from_this();
  return [self](const rawendpoint::Exchange& x, rawendpoint::Request& r,
                rawendpoint::ReplyWriter& w) { self->ServeHTTP(x, r, w); };
}

base::WallTime Server::now() const { return clock_.Now(); }
cspcurl::Instant Server::instant() const { return InstantOf(now()); }

void Server::recordError(base::Error err) {
  if (!err) return;
  std::lock_guard lock(errMu_);
  err_ = base::Join({err_, std::move(err)});
}

base::Error Server::currentError() const {
  std::lock_guard lock(errMu_);
  return err_;
}

bool Server::beginRequest() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  (void)handlers_.Add(1);
  return true;
}

void Server::reportAuthorizationState(std::size_t count) {
  if (authorizationStateChanged_) authorizationStateChanged_(count);
}

// ---- Routing ----------------------------------------------------------------------------

void Server::ServeHTTP(const rawendpoint::Exchange& exchange, rawendpoint::Request& request,
                       rawendpoint::ReplyWriter& writer) {
  if (!beginRequest()) return SendError(writer, 503, "unavailable");
  Deferred deferred;
  deferred.Add([this] { (void)handlers_.Done(); });
  if (exchange.tlsVersion < 0x0303) return SendError(writer, 426, "TLS required");
  auto target = SplitTarget(request.target);
  if (!target) return SendError(writer, 400, "invalid request");
  Routed routed = RouteRequest(request, *target);
  // "/x?" carries an empty query, which is no query string.
  const bool hasQuery = !target->rawQuery.empty();
  switch (routed.route) {
    case Route::kRedeem:
      return redeem(exchange, request, hasQuery, writer);
    case Route::kDiscovery:
      return authenticated(exchange, request, hasQuery, Kind::kDiscovery, {}, writer);
    case Route::kCatalog:
      return authenticated(exchange, request, hasQuery, Kind::kCatalog, routed.catalogID, writer);
    case Route::kCall:
      return authenticated(exchange, request, hasQuery, Kind::kCall, {}, writer);
    case Route::kCallBadType:
      return SendError(writer, 400, "invalid request");
    case Route::kNotFound:
      break;
  }
  SendError(writer, 404, "404 page not found");
}

// ---- Bearer and responses ------------------------------------------------------------

std::string bearerJSON(const cspcurl::AttachmentBearer& b) {
  // Written into one buffer reserved up front, so the secret is never left
  // behind in a buffer that grew; members in ascending order of their names.
  std::size_t size = 512 + b.Secret.size() + b.AttachmentID.size() + b.EndpointID.size() +
                     b.Audience.size() + b.Route.size() + b.BootGeneration.size() +
                     b.ConsentRecordHash.size() + b.Profile.size();
  for (const auto& c : b.Capabilities) size += c.size() * 6 + 3;
  size = size * 6;  // every byte may become an escape
  std::string out;
  out.reserve(size);
  auto name = [&](std::string_view n, bool first = false) {
    if (!first) out += ',';
    cspapplication::AppendJSONString(out, n);
    out += ':';
  };
  out += '{';
  name("absolute_expires_at_ms", true);
  out += std::to_string(b.AbsoluteExpiresAtMS);
  name("attachment_id");
  cspapplication::AppendJSONString(out, b.AttachmentID);
  name("audience");
  cspapplication::AppendJSONString(out, b.Audience);
  name("boot_generation");
  cspapplication::AppendJSONString(out, b.BootGeneration);
  name("capabilities");
  out += '[';
  for (std::size_t i = 0; i < b.Capabilities.size(); ++i) {
    if (i) out += ',';
    cspapplication::AppendJSONString(out, b.Capabilities[i]);
  }
  out += ']';
  name("consent_record_hash");
  cspapplication::AppendJSONString(out, b.ConsentRecordHash);
  name("endpoint_id");
  cspapplication::AppendJSONString(out, b.EndpointID);
  name("grant_version");
  out += std::to_string(b.GrantVersion);
  name("issued_at_ms");
  out += std::to_string(b.IssuedAtMS);
  name("profile");
  cspapplication::AppendJSONString(out, b.Profile);
  name("route");
  cspapplication::AppendJSONString(out, b.Route);
  name("secret");
  cspapplication::AppendJSONString(out, b.Secret);
  name("version");
  out += std::to_string(b.Version);
  out += '}';
  return out;
}

// ---- Redemption ----------------------------------------------------------------------

void Server::redeem(const rawendpoint::Exchange& exchange, rawendpoint::Request& request,
                    bool hasQuery, rawendpoint::ReplyWriter& writer) {
  // The head is judged first: a refused one never has its body asked for.
  if (!ExactJSONContentType(request) || hasQuery) return SendError(writer, 400, "invalid request");
  auto read = ReadBounded(exchange.body, kRedeemBodyLimit);
  if (!read) return SendError(writer, 400, "invalid request");
  std::string body = std::move(*read);
  cspcurl::Descriptor descriptor;
  cspcurl::AttachmentBearer bearer;
  rawendpoint::Response reply;
  Deferred deferred;  // after everything it wipes
  deferred.Add([&] {
    WipeString(body);
    descriptor.WipeSecret();
    bearer.WipeSecret();
    WipeString(reply.body);
  });
  if (decodeStrict(body, descriptor)) return SendError(writer, 400, "invalid request");
  WipeString(body);

  auto redeemed = manager_->Redeem(descriptor, binding_, instant());
  descriptor.WipeSecret();
  if (!redeemed) return SendError(writer, 401, "authorization unavailable");
  const cspcurl::AttachmentID id = *redeemed;
  const base::WallTime expiresAt =
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(descriptor.AbsoluteExpiresAtMS));
  PendingConsent pending{id, descriptor.RequestedCapabilities, descriptor.Route,
                         descriptor.Audience, expiresAt};

  // The local person may take minutes; the question ends with the request
  // (the client hanging up ends it) or with the server.
  base::CancelableContext asking = base::WithCancel(exchange.context);
  base::ContextLink link = asking.cancel.Link(lifecycle_.ctx);
  auto decision = consent_(asking.ctx, pending);
  link.Undo();
  asking.cancel();

  if (!decision) {
    recordError(manager_->Revoke(id, "local_curl_consent_failed", instant()));
    return SendError(writer, 503, "authorization unavailable");
  }
  if (!decision->Approved) {
    recordError(manager_->DenyLocal(id, "local_curl_consent_denied", instant()));
    return SendError(writer, 403, "local authorization denied");
  }
  auto authorized = manager_->AuthorizeLocal(id, decision->Consent, instant());
  if (!authorized) {
    recordError(manager_->Revoke(id, "local_curl_authorization_failed", instant()));
    return SendError(writer, 401, "authorization unavailable");
  }
  bearer = std::move(*authorized);
  authorized->WipeSecret();
  auto attachment = manager_->Authenticate(bearer, binding_, instant());
  if (!attachment) {
    recordError(manager_->Revoke(id, "local_curl_authentication_failed", instant()));
    return SendError(writer, 401, "authorization unavailable");
  }
  auto authorization = manager_->ResolveApplication(&lifecycle_.ctx, *attachment, instant());
  if (!authorization) {
    (void)(*attachment)->Close();
    recordError(manager_->Revoke(id, "local_curl_binding_failed", instant()));
    return SendError(writer, 401, "authorization unavailable");
  }

  auto made = application_(lifecycle_.ctx, *authorization);
  auto active = newActiveApplication(made ? *made : nullptr, id);
  bool registered = false;
  if (made && *made) {
    auto registration =
        manager_->RegisterApplicationRuntime(&lifecycle_.ctx, *attachment, active, instant());
    if (registration) {
      {
        std::lock_guard lock(active->mu_);
        if (!active->closing_ && !active->closed_) {
          active->registration_ = *registration;
          registered = true;
        }
      }
      if (!registered) (*registration)->Unregister();
    }
  }
  (void)(*attachment)->Close();

  if (!registered || !install(active, expiresAt)) {
    active->unregister();
    base::Error closed = active->closeApplication();
    base::Error revoked = manager_->Revoke(id, "local_curl_application_failed", instant());
    recordError(base::Join({closed, revoked}));
    return SendError(writer, 503, "authorization unavailable");
  }

  std::string json = bearerJSON(bearer);
  bearer.WipeSecret();
  if (json.empty()) {
    retire("local_curl_bearer_encoding_failed", id);
    return SendError(writer, 503, "authorization unavailable");
  }
  std::string token = base::EncodeBase64url(base::AsBytes(json));
  WipeString(json);
  std::string line;
  line.reserve(kBearerLinePrefix.size() + token.size() + 1);
  line += kBearerLinePrefix;
  line += token;
  line += '\n';
  WipeString(token);

  auto delivering = beginDelivery(id);
  if (!delivering) {
    WipeString(line);
    retire("local_curl_bearer_delivery_unavailable", id);
    return SendError(writer, 503, "authorization unavailable");
  }
  reply.status = 201;
  reply.fields.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.body = std::move(line);
  base::Error written = Send(writer, reply);
  WipeString(reply.body);
  (void)delivering->deliveries_.Done();
  if (written) {
    recordError(written);
    retire("local_curl_bearer_delivery_failed", id);
  }
}

}  // namespace cspcurlhttp
