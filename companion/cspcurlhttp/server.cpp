#include "companion/cspcurlhttp/server.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/worker_pool.h"
#include "companion/agentapi/schema.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/local_call.h"
#include "companion/cspapplication/response.h"
#include "companion/cspapplication/server.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspcurlhttp/active.h"
#include "companion/cspcurlhttp/identity_binding.h"
#include "companion/cspcurlhttp/request.h"

namespace cspcurlhttp {
namespace {

constexpr std::string_view kBearerLinePrefix = "Authorization: QS-Curl ";

void WipeString(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

// Work that runs when a request path returns, last registered first.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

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

bool AllZero(const cspcurl::BootGeneration& b) {
  return std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0; });
}

std::int64_t MillisOf(base::WallTime t) {
  auto ms = t.UnixMillis();
  return ms ? *ms : 0;
}

cspcurl::Instant InstantOf(base::WallTime t) {
  return cspcurl::Instant(std::chrono::milliseconds(MillisOf(t)));
}

}  // namespace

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

base::Result<cspcurl::AttachmentBearer> parseBearer(const rawendpoint::Request& request) {
  auto decoded = BearerToken(request);
  if (!decoded) return std::unexpected(ErrBearerUnavailable);
  cspcurl::AttachmentBearer bearer;
  base::Error err = decodeStrict(base::AsString(*decoded), bearer);
  base::Wipe(*decoded);
  if (err) {
    bearer.WipeSecret();
    return std::unexpected(ErrBearerUnavailable);
  }
  return bearer;
}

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

base::Error validateApplicationResponse(Kind kind, std::string_view response,
                                        std::string_view requestID) {
  if (response.empty() || response.size() > kResponseLimit) return ErrResponseSize;
  switch (kind) {
    case Kind::kCatalog:
      return agentapi::ValidateContract("catalog_document", response);
    case Kind::kDiscovery:
      return agentapi::ValidateContract("discovery", response);
    case Kind::kCall:
      return cspapplication::ValidateCallResponse(response, requestID);
  }
  return ErrResponseKind;
}

bool completedResponse(std::string_view response) {
  auto value = cspapplication::parseJSON(response);
  if (!value || value->kind != cspapplication::jsonKind::kObject) return false;
  const cspapplication::jsonValue* state = nullptr;
  for (const auto& m : value->members)
    if (m.name == "state") state = &m.value;  // a later member wins
  return state && state->kind == cspapplication::jsonKind::kString && state->text == "completed";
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

// ---- Authenticated requests ------------------------------------------------------------

void Server::authenticated(const rawendpoint::Exchange& exchange,
                           const rawendpoint::Request& request, bool hasQuery, Kind kind,
                           const std::string& catalogID, rawendpoint::ReplyWriter& writer) {
  // Everything the deferred work touches is declared before it.
  cspcurl::AttachmentBearer bearer;
  std::shared_ptr<cspcurlruntime::AuthenticatedAttachment> attachment;
  std::shared_ptr<activeApplication> active, retired;
  std::shared_ptr<Application> app;
  std::string body;
  std::shared_ptr<attachsupervisor::BindingEffectLease> lease;
  bool leaseReleased = false;
  base::Bytes response;
  rawendpoint::Response reply;
  Deferred deferred;
  deferred.Add([&] {
    bearer.WipeSecret();
    if (attachment) (void)attachment->Close();
    if (active) (void)active->uses_.Done();
    if (retired) recordError(retired->closeApplication());
    WipeString(body);
    base::Wipe(response);
    WipeString(reply.body);
  });
  auto releaseLease = [&] {
    if (lease && !leaseReleased) lease->Release();
    leaseReleased = true;
  };

  auto parsed = parseBearer(request);
  if (!parsed || hasQuery) {
    if (parsed) parsed->WipeSecret();
    return SendError(writer, 401, "unauthorized");
  }
  bearer = std::move(*parsed);
  parsed->WipeSecret();
  if (kind != Kind::kCall && !EmptyRequestBody(request))
    return SendError(writer, 401, "unauthorized");

  auto authenticatedAttachment = manager_->Authenticate(bearer, binding_, instant());
  if (!authenticatedAttachment) return SendError(writer, 401, "unauthorized");
  attachment = *authenticatedAttachment;

  const cspcurl::AttachmentID id = attachment->AttachmentID();
  std::tie(active, app) = acquire(id);
  if (!active) return SendError(writer, 401, "unauthorized");

  // Only an authenticated request with a live application has its body
  // read (a client waiting for "100 Continue" is told 401 first).
  if (kind == Kind::kCall) {
    auto read = ReadBounded(exchange.body, kCallBodyLimit);
    if (!read) return SendError(writer, 400, "invalid request");
    body = std::move(*read);
  }

  const base::Context appCtx = active->context();
  auto authorization = manager_->ResolveApplication(&appCtx, attachment, instant());
  if (!authorization) {
    if (!lifecycle_.ctx.Done())
      retired = beginRetirement(active.get(), "curl_application_binding_lost", id);
    return SendError(writer, 401, "unauthorized");
  }
  const cspapplication::BindingSnapshot resolved =
      cspapplication::ApplicationSnapshot(authorization->Binding);

  cspapplication::InternalCall call;
  base::Context callCtx = appCtx;
  Deferred preparedRelease;  // runs before the shared work above
  if (kind == Kind::kCall) {
    auto bound = cspapplication::BindCallRequest(base::AsBytes(body), app.get(), now(), resolved);
    if (!bound) {
      unsigned status = base::Is(bound.error(), cspapplication::ErrCallOperationUnavailable) ? 404
                        : base::Is(bound.error(), cspapplication::ErrCallBindingInvalid)     ? 409
                                                                                             : 400;
      return SendError(writer, status, "request rejected");
    }
    call = std::move(*bound);
    auto prepared = cspapplication::PrepareLocalCall(appCtx, app.get(), call);
    if (!prepared) return SendError(writer, 403, "local action approval was not granted");
    preparedRelease.Add([release = prepared->Release] {
      if (release) release();
    });
    callCtx = prepared->Context;
  }

  auto acquired = manager_->AcquireEffect(&callCtx, attachment, instant());
  if (acquired) lease = *acquired;
  Deferred leaseRelease;
  leaseRelease.Add(releaseLease);
  if (!lease || !cspapplication::SameBindingSnapshot(
                    now(), cspapplication::ApplicationSnapshot(lease->Snapshot()), resolved)) {
    releaseLease();
    if (!lifecycle_.ctx.Done())
      retired = beginRetirement(active.get(), "curl_application_effect_binding_lost", id);
    return SendError(writer, 409, "authorization changed");
  }
  (void)attachment->Close();
  attachment.reset();

  base::Result<base::Bytes> dispatched = std::unexpected(ErrUnknownRequest);
  switch (kind) {
    case Kind::kCatalog:
      dispatched = app->Catalog(appCtx, catalogID);
      break;
    case Kind::kDiscovery:
      dispatched = app->Discovery(appCtx);
      break;
    case Kind::kCall:
      dispatched = app->Call(callCtx, call);
      break;
  }
  if (!dispatched) {
    if (!(IsCancellation(dispatched.error()) && appCtx.Done())) recordError(dispatched.error());
    releaseLease();
    retired = beginRetirement(active.get(), "curl_application_dispatch_failed", id);
    return SendError(writer, 503, "request rejected");
  }
  response = std::move(*dispatched);
  const std::string_view text = base::AsString(response);

  if (base::Error invalid = validateApplicationResponse(kind, text, call.Request.RequestID)) {
    recordError(invalid);
    releaseLease();
    retired = beginRetirement(active.get(), "curl_application_response_invalid", id);
    return SendError(writer, 503, "response unavailable");
  }

  std::shared_ptr<cspapplication::ResponseDeliveryCommit> commit;
  Deferred commitAbort;  // also after a successful commit
  if (kind == Kind::kCall) {
    if (auto* preparer = dynamic_cast<cspapplication::ResponseDeliveryPreparer*>(app.get())) {
      auto prepared = preparer->PrepareResponseDelivery(appCtx, call, response);
      if (!prepared) {
        recordError(prepared.error());
        releaseLease();
        retired = beginRetirement(active.get(), "curl_response_delivery_prepare_failed", id);
        return SendError(writer, 409, "response unavailable");
      }
      commit = *prepared;
      if (commit) commitAbort.Add([commit] { commit->Abort(); });
    }
  }
  releaseLease();

  const bool sessionEnded = kind == Kind::kCall &&
                            call.Request.Operation == cspapplication::kSessionEndOperation &&
                            completedResponse(text);
  reply.status = 200;
  reply.fields.emplace_back("Content-Type", "application/json");
  reply.body.assign(text);
  base::Error written = Send(writer, reply);
  const bool delivered = !written;
  bool commitFailed = false;
  if (delivered && commit) {
    if (base::Error committed = commit->Commit()) {
      recordError(committed);
      commitFailed = true;
      retired = beginRetirement(active.get(), "curl_response_delivery_commit_failed", id);
    }
  }
  if (!delivered) {
    recordError(written);
    retired = beginRetirement(active.get(), "curl_response_delivery_failed", id);
  }
  if (delivered && sessionEnded && !commitFailed)
    retired = beginRetirementAfterDelivery(active.get(), "curl_session_ended", id);
}

// ---- Active applications -------------------------------------------------------------

std::shared_ptr<activeApplication> Server::newActiveApplication(std::shared_ptr<Application> app,
                                                                const cspcurl::AttachmentID& id) {
  return std::make_shared<activeApplication>(weak_from_this(), id, std::move(app),
                                             base::WithCancel(operations_));
}

bool Server::install(const std::shared_ptr<activeApplication>& a, base::WallTime expiry) {
  if (!a) return false;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    const std::int64_t left = MillisOf(expiry) - MillisOf(now());
    std::lock_guard appLock(a->mu_);
    if (closed_ || active_.contains(a->id()) || left <= 0 || a->closing_ || a->closed_ ||
        !a->application_ || !a->registration_)
      return false;
    active_.emplace(a->id(), a);
    a->counted_ = true;
    count = ++authorized_;
    (void)expiry_.Add(1);
    std::weak_ptr<Server> self = weak_from_this();
    const cspcurl::AttachmentID id = a->id();
    // The manager's expiry touches the store: the timer only hands it on.
    a->timer_ = timers_.After(std::chrono::milliseconds(left), [self, expiry, id] {
      base::SharedWorkers().Post([self, expiry, id] {
        if (auto server = self.lock()) {
          server->expireAttachment(expiry, id);
          (void)server->expiry_.Done();
        }
      });
    });
    a->timerArmed_ = true;
  }
  reportAuthorizationState(count);
  return true;
}

std::pair<std::shared_ptr<activeApplication>, std::shared_ptr<Application>> Server::acquire(
    const cspcurl::AttachmentID& id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end() || closed_) return {};
  const auto& a = it->second;
  std::lock_guard appLock(a->mu_);
  if (a->draining_ || a->closing_ || a->closed_ || !a->application_) return {};
  (void)a->uses_.Add(1);
  return {a, a->application_};
}

std::shared_ptr<activeApplication> Server::beginDelivery(const cspcurl::AttachmentID& id) {
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  auto it = active_.find(id);
  if (it == active_.end()) return nullptr;
  const auto& a = it->second;
  std::lock_guard appLock(a->mu_);
  if (a->closing_ || a->closed_ || !a->application_) return nullptr;
  (void)a->deliveries_.Add(1);
  return a;
}

std::shared_ptr<activeApplication> Server::detachExpected(const activeApplication* expected,
                                                          const cspcurl::AttachmentID& id) {
  std::shared_ptr<activeApplication> out;
  bool uncounted = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end() || (expected && it->second.get() != expected)) return nullptr;
    out = it->second;
    std::lock_guard appLock(out->mu_);
    out->closing_ = true;
    out->operations_.cancel();
    out->stopExpiryTimerLocked(*this);
    active_.erase(it);
    if (out->counted_) {
      out->counted_ = false;
      count = --authorized_;
      uncounted = true;
    }
  }
  if (uncounted) reportAuthorizationState(count);
  return out;
}

void Server::retire(std::string_view reason, const cspcurl::AttachmentID& id) {
  auto detached = detachExpected(nullptr, id);
  if (detached) detached->unregister();
  recordError(manager_->Revoke(id, reason, instant()));
  if (detached) recordError(detached->closeApplication());
}

std::shared_ptr<activeApplication> Server::beginRetirement(const activeApplication* expected,
                                                           std::string_view reason,
                                                           const cspcurl::AttachmentID& id) {
  auto detached = detachExpected(expected, id);
  if (!detached) return nullptr;
  detached->unregister();
  recordError(manager_->Revoke(id, reason, instant()));
  return detached;
}

std::shared_ptr<activeApplication> Server::beginRetirementAfterDelivery(
    const activeApplication* expected, std::string_view reason, const cspcurl::AttachmentID& id) {
  auto detached = detachExpected(expected, id);
  if (!detached) return nullptr;
  // The client has its answer; the revocation waits a little so that the
  // answer is not overtaken by the connection's end.
  auto elapsed = std::make_shared<base::Signal>();
  base::Timer wait = timers_.After(kSessionEndDelay, [elapsed] { elapsed->Notify(); });
  (void)elapsed->Wait(lifecycle_.ctx);
  detached->unregister();
  recordError(manager_->Revoke(id, reason, instant()));
  wait.Stop();
  return detached;
}

void Server::expireAttachment(base::WallTime expiry, const cspcurl::AttachmentID& id) {
  cspcurl::ExpiredAttachment expired = manager_->ExpireAttachment(id, InstantOf(expiry));
  recordError(expired.Err);
  if (!expired.Expired) return;
  auto detached = detachExpected(nullptr, id);
  if (!detached) return;
  detached->unregister();
  recordError(detached->closeApplication());
}

base::Error Server::Close() {
  std::vector<std::shared_ptr<activeApplication>> taken;
  std::size_t before = 0;
  {
    std::unique_lock lock(mu_);
    if (closed_) {
      lock.unlock();
      (void)closeDone_.Wait(base::Context::Background());
      return currentError();
    }
    closed_ = true;
    lifecycle_.cancel();
    for (auto& [id, a] : active_) {
      std::lock_guard appLock(a->mu_);
      a->closing_ = true;
      a->operations_.cancel();
      a->stopExpiryTimerLocked(*this);
      a->counted_ = false;
      taken.push_back(a);
    }
    active_.clear();
    before = authorized_;
    authorized_ = 0;
  }
  if (before != 0) reportAuthorizationState(0);
  for (auto& a : taken) {
    a->unregister();
    (void)a->deliveries_.Wait(base::Context::Background());
  }
  std::vector<base::Error> errors;
  for (auto& a : taken)
    errors.push_back(manager_->Revoke(a->id(), "curl_server_closed", instant()));
  (void)handlers_.Wait(base::Context::Background());
  (void)expiry_.Wait(base::Context::Background());
  for (auto& a : taken) errors.push_back(a->closeApplication());
  recordError(base::Join(std::move(errors)));
  closeDone_.Notify();
  return currentError();
}

// ---- activeApplication ----------------------------------------------------------------

void activeApplication::stopExpiryTimerLocked(Server& server) {
  if (!timerArmed_) return;
  if (timer_.Stop()) (void)server.expiry_.Done();
  timer_ = base::Timer();
  timerArmed_ = false;
}

void activeApplication::unregister() {
  std::shared_ptr<cspcurlruntime::ApplicationRuntimeRegistration> registration;
  {
    std::lock_guard lock(mu_);
    registration = std::move(registration_);
    registration_.reset();
  }
  if (registration) registration->Unregister();
}

base::Error activeApplication::closeApplication() {
  (void)deliveries_.Wait(base::Context::Background());
  (void)uses_.Wait(base::Context::Background());
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  operations_.cancel();
  drainTimer_.Stop();
  drainTimer_ = base::Timer();
  std::shared_ptr<Application> application = std::move(application_);
  application_.reset();
  return application ? application->Close() : base::Error();
}

void activeApplication::BeginDrain(base::WallTime deadline) {
  if (deadline.IsZero()) return;
  auto server = server_.lock();
  const base::WallClock& clock = server ? server->clock_ : base::SystemWallClock();
  base::TimerService& timers = server ? server->timers_ : base::SharedTimers();
  std::lock_guard lock(mu_);
  if (closed_ || closing_ || draining_) return;
  draining_ = true;
  const std::int64_t left = MillisOf(deadline) - MillisOf(clock.Now());
  if (left > 0) {
    base::CancelFunc cancel = operations_.cancel;
    drainTimer_ = timers.After(std::chrono::milliseconds(left), [cancel] { cancel(); });
  } else {
    operations_.cancel();
  }
}

void activeApplication::CloseFromSupervisor() {
  auto server = server_.lock();
  if (!server) return;
  bool current = false;
  bool uncounted = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(server->mu_);
    auto it = server->active_.find(id_);
    current = it != server->active_.end() && it->second.get() == this;
    std::lock_guard appLock(mu_);
    closing_ = true;
    operations_.cancel();
    stopExpiryTimerLocked(*server);
    if (counted_) {
      counted_ = false;
      count = --server->authorized_;
      uncounted = true;
    }
  }
  if (uncounted) server->reportAuthorizationState(count);
  unregister();
  server->recordError(server->manager_->RetireAfterSupervisor(id_, server->instant()));
  if (!current) {
    server->recordError(closeApplication());
    return;
  }
  // Requests of this application may still run on the supervisor's caller's
  // behalf; the close waits for them on a task of its own.
  auto self = shared_from_this();
  base::SharedWorkers().Post([server, self] {
    server->recordError(self->closeApplication());
    std::lock_guard lock(server->mu_);
    auto it = server->active_.find(self->id_);
    if (it != server->active_.end() && it->second == self) server->active_.erase(it);
  });
}

}  // namespace cspcurlhttp
