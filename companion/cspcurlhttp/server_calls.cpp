// The server's authenticated requests: the bearer a request carries, the
// attachment it names, the application's answer and its checks.
#include <memory>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion/agentapi/schema.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/local_call.h"
#include "companion/cspapplication/response.h"
#include "companion/cspapplication/server.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspcurlhttp/active.h"
#include "companion/cspcurlhttp/request.h"
#include "companion/cspcurlhttp/server.h"
#include "companion/cspcurlhttp/server_request_scope.h"

namespace cspcurlhttp {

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

}  // namespace cspcurlhttp
