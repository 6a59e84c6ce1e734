// The lane's requests to the parent: publications, claims, clean-up
// documents, detach controls and direct invitations (the consents are in
// consent_requests.cpp).
#include <fmt/format.h>

#include "base/ct.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/mobilelane/lane.h"
#include "companion/cmd/qs-companion/mobilelane/lane_wire.h"
#include "companion/cmd/qs-companion/mobilelane/request_json.h"
#include "companion/cmd/qs-companion/productinvitation/mobile_invitation_reply.h"
#include "companion/cspwire/json_writer.h"

namespace mobilelane {
namespace {

using requestjson::Exact;
using requestjson::Get;
using requestjson::looseText;
using requestjson::LooseTexts;
using requestjson::ObjectOf;

struct claimPending {
  std::string State;
  std::string ClaimID;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&claimPending::State>("state"),
                                cspwire::JSONMember<&claimPending::ClaimID>("claim_id"));
  }
};

}  // namespace

static base::Error ErrorOf(const base::Result<std::string>& r) {
  return r ? base::Error() : r.error();
}

// ---- Publications -----------------------------------------------------------

base::Error stdioMobileProductLane::PublishConnectionInfo(const base::Context& ctx,
                                                          base::ByteView connectionInfo,
                                                          std::string_view copyText) {
  if (connectionInfo.empty() || connectionInfo.size() > 262144 || copyText.empty() ||
      copyText.size() > kMaxPayloadBytes)
    return ErrPublication;
  std::string payload = ObjectOf(
      {{"connection_info", base::EncodeBase64url(connectionInfo)}, {"copy_text", copyText}});
  return ErrorOf(call(ctx, "publish_connection_info", payload, 0, "", ""));
}

base::Error stdioMobileProductLane::RetireConnectionInfo(const base::Context& ctx) {
  return ErrorOf(call(ctx, "retire_connection_info", "{}", 0, "", ""));
}

base::Error stdioMobileProductLane::PublishAgentState(const base::Context& ctx, bool connected) {
  return ErrorOf(call(ctx, "publish_agent_state",
                      connected ? R"({"connected":true})" : R"({"connected":false})", 0, "", ""));
}

base::Error stdioMobileProductLane::RequestLocalEnd(const base::Context& ctx,
                                                    std::string_view reason) {
  if (reason != "last_connection_ended" && reason != "first_connection_failed" &&
      reason != "parked_replaced")
    return ErrLocalEndReason;
  return ErrorOf(call(ctx, "request_local_end", ObjectOf({{"reason", reason}}), 0, "", ""));
}

// ---- Other callers ------------------------------------------------------------

base::Result<std::string> stdioMobileProductLane::DispatchControl(const base::Context& ctx,
                                                                  std::string_view document) {
  if (document.empty() || document.size() > 65536 || !ValidJSONValue(document))
    return base::Fail(ErrCleanupRequest);
  return call(ctx, "dispatch_cleanup", document, 0, "", "");
}

base::Result<std::string> stdioMobileProductLane::ClaimMaintenanceSource(
    const base::Context& ctx, std::string_view document) {
  if (document.size() > 4096) return base::Fail(ErrSourceProof);
  looseText doc = LooseTexts(document, {"claim_id"});
  if (!doc.ok || !ValidLaneToken(Get(doc, "claim_id"))) return base::Fail(ErrSourceProof);
  const std::string claimID = Get(doc, "claim_id");
  for (;;) {
    base::Result<std::string> result =
        call(ctx, "request_maintenance_source_claim", document, 0, "", "");
    if (!result) return result;
    looseText loose = LooseTexts(*result, {"state", "claim_id"});
    if (!loose.ok) return base::Fail(ErrSourceProof);
    if (Get(loose, "state").empty()) return result;
    claimPending pending;
    if (!Exact(*result, pending) || pending.State != "pending" ||
        !ValidLaneToken(pending.ClaimID) ||
        !base::crypto::ConstantTimeEqual(base::AsBytes(pending.ClaimID), base::AsBytes(claimID)))
      return base::Fail(ErrSourceProofWait);
    if (base::Error err = pause(ctx, std::chrono::milliseconds(100))) return base::Fail(err);
  }
}

// ---- Commands from the parent -------------------------------------------------------

base::Error stdioMobileProductLane::handleDetachControl(const mobileProductLaneCommand& command) {
  if (!command.StreamID.empty() || command.StreamSequence != 0 || !command.Data.empty() ||
      !ValidLaneIdentifier(command.CorrelationID) || command.Payload.Text.empty() ||
      command.Payload.Text.size() > 98304 || !ValidJSONValue(command.Payload.Text))
    return ErrDetachControl;
  if (!detach_.TryPut(MobileProductDetachControl{command.CorrelationID, command.Payload.Text}))
    return ErrDetachQueueFull;
  return base::Error();
}

base::Error stdioMobileProductLane::handleInvitationRequest(
    const mobileProductLaneCommand& command) {
  if (!command.StreamID.empty() || command.StreamSequence != 0 || !command.Data.empty() ||
      !command.Payload.Text.empty() || !ValidLaneIdentifier(command.CorrelationID))
    return ErrInvitationRequest;
  if (!invitationRequests_.TryPut(command.CorrelationID)) return ErrInvitationQueueFull;
  return base::Error();
}

base::Result<MobileProductDetachControl> stdioMobileProductLane::ReceiveDetachControl(
    const base::Context& ctx) {
  if (mobileDone_.ctx.Done()) return base::Fail(errMobileOwnerEnded);
  base::CancelableContext scope = base::WithCancel(ctx);
  base::ContextLink laneLink = scope.cancel.Link(done_.ctx);
  base::ContextLink ownerLink = scope.cancel.Link(mobileDone_.ctx);
  base::Result<MobileProductDetachControl> got = detach_.Take(scope.ctx);
  laneLink.Undo();
  ownerLink.Undo();
  scope.cancel();
  if (!got) {
    if (done_.ctx.Done()) return base::Fail(laneFailure());
    if (mobileDone_.ctx.Done()) return base::Fail(errMobileOwnerEnded);
    return base::Fail(ctx.Err());
  }
  if (mobileDone_.ctx.Done()) return base::Fail(errMobileOwnerEnded);
  return got;
}

base::Error stdioMobileProductLane::ReplyDetachControl(const base::Context& ctx,
                                                       std::string_view correlationID,
                                                       std::string_view response) {
  if (!ValidLaneIdentifier(correlationID) || response.empty() || response.size() > 65536 ||
      !ValidJSONValue(response))
    return ErrDetachResponse;
  std::string payload = "{\"correlation_id\":";
  cspwire::AppendJSONString(payload, correlationID);
  payload += ",\"response\":";
  payload += response;
  payload += '}';
  return ErrorOf(call(ctx, "reply_detach_control", payload, 0, "", ""));
}

base::Error stdioMobileProductLane::ReplyDirectInvitation(const base::Context& ctx,
                                                          std::string_view correlationID,
                                                          std::string_view code,
                                                          cspwormhole::Time expiry,
                                                          cspwormhole::Time now) {
  if (!ValidLaneIdentifier(correlationID) ||
      !productinvitation::validMobileInvitationReply(code, expiry, now))
    return ErrInvitationReply;
  std::int64_t atMS = 0, inMS = 0;
  if (!code.empty()) {
    atMS = expiry.UnixNanos() / 1'000'000;
    inMS = (expiry.UnixNanos() - now.UnixNanos()) / 1'000'000;
  }
  std::string payload;
  cspwire::JSONWriter w(payload);
  w.BeginObject();
  w.Key("correlation_id");
  w.String(correlationID);
  w.Key("code");
  w.String(code);
  w.Key("expires_at_unix_ms");
  w.Int(atMS);
  w.Key("expires_in_ms");
  w.Int(inMS);
  w.EndObject();
  return ErrorOf(call(ctx, "reply_direct_invitation", payload, 0, "", ""));
}

}  // namespace mobilelane
