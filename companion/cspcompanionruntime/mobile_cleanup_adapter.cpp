// The phone-owned product's detach adapter: each clean-up step of a
// committed detach goes to the phone as one "mobile_detach_cleanup_v1"
// request, bound to the attempt, the target digest and the step by its
// idempotency key, and counts as done only when the phone answers that very
// step as applied.
#include <array>
#include <string>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspcompanionruntime/mobile_cleanup_adapter.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspwire/json_writer.h"

namespace cspcompanionruntime {
namespace {

bool allZero(const std::array<std::uint8_t, 32>& b) {
  for (std::uint8_t x : b)
    if (x != 0) return false;
  return true;
}

}  // namespace

std::optional<std::string_view> mobileDetachCleanupStepName(std::uint32_t step) {
  switch (step) {
    case 0:
      return "retire_discovery";
    case 1:
      return "stop_dispatch";
    case 2:
      return "close_via_mobile";
    case 3:
      return "publish_indicators";
    default:
      return std::nullopt;
  }
}

std::string mobileDetachCleanupIdempotencyKey(const std::array<std::uint8_t, 32>& attempt,
                                              const std::array<std::uint8_t, 32>& targetDigest,
                                              std::uint64_t cleanupVersion,
                                              std::string_view stepName) {
  std::string text(kMobileDetachCleanupLabel);
  text.push_back('\0');
  text += base::EncodeBase64url(attempt);
  text.push_back('\0');
  text += base::EncodeBase64url(targetDigest);
  text.push_back('\0');
  text += std::to_string(cleanupVersion);
  text.push_back('\0');
  text += stepName;
  return base::EncodeBase64url(base::crypto::Sha256(base::AsBytes(text)));
}

std::string mobileCompanionDetachCleanupRequest::JSON() const {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Int(Version);
  w.Key("type");
  w.String(Type);
  w.Key("session_id");
  w.String(SessionID);
  w.Key("control_epoch");
  w.String(ControlEpoch);
  w.Key("cleanup_version");
  w.Uint(CleanupVersion);
  w.Key("detach_attempt");
  w.String(DetachAttempt);
  w.Key("target_digest");
  w.String(TargetDigest);
  w.Key("step");
  w.String(Step);
  w.Key("idempotency_key");
  w.String(IdempotencyKey);
  w.EndObject();
  return out;
}

base::Error mobileCompanionDetachProductAdapter::ApplyMobileDetachCleanup(
    const base::Context* ctx, const cspendpointcatalog::MobileDetachProductCleanup& cleanup) {
  const auto step = mobileDetachCleanupStepName(cleanup.Step);
  if (!step || !control_ || !ctx || ctx->Done()) return ErrMobileDetachCleanup;
  if (allZero(cleanup.AttemptID) || allZero(cleanup.TargetDigest))
    return ErrMobileDetachCleanupAuthority;

  mobileCompanionDetachCleanupRequest request;
  request.SessionID = sessionID_;
  request.ControlEpoch = controlEpoch_;
  request.CleanupVersion = MobileDetachCleanupVersion();
  request.DetachAttempt = base::EncodeBase64url(cleanup.AttemptID);
  request.TargetDigest = base::EncodeBase64url(cleanup.TargetDigest);
  request.Step = std::string(*step);
  request.IdempotencyKey = mobileDetachCleanupIdempotencyKey(
      cleanup.AttemptID, cleanup.TargetDigest, request.CleanupVersion, *step);

  auto answer = control_->DispatchControl(*ctx, request.JSON());
  if (!answer) return answer.error();
  if (answer->empty() || answer->size() > kMaxMobileControlMessage)
    return ErrMobileDetachCleanupResponse;
  mobileCompanionDetachCleanupResponse r;
  if (decodeMobileCompanionControl(*answer, r) || r.Version != 1 ||
      r.Type != "mobile_detach_cleanup_result_v1" || r.SessionID != request.SessionID ||
      r.ControlEpoch != request.ControlEpoch || r.CleanupVersion != request.CleanupVersion ||
      r.DetachAttempt != request.DetachAttempt || r.TargetDigest != request.TargetDigest ||
      r.Step != request.Step || r.IdempotencyKey != request.IdempotencyKey || !r.Applied)
    return ErrMobileDetachCleanupBinding;
  return {};
}

base::Result<std::shared_ptr<cspendpointcatalog::MobileReturnReadinessLease>>
mobileCompanionDetachProductAdapter::StageMobileReturn(const base::Context*,
                                                       const cspendpointcatalog::BootGeneration&) {
  return base::Fail(ErrMobileReturnProductControl);
}

}  // namespace cspcompanionruntime
