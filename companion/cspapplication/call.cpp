#include "companion/cspapplication/call.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>

#include "base/ct.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspapplication/identifiers.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/payload.h"

namespace cspapplication {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 5> kWaitOperations{
    "context_events", "operation_wait", "companion_exec_read", "mobile_observe_wait",
    "companion_desktop_wait"};

constexpr std::chrono::milliseconds kAdmissionWindow = 300s;
constexpr std::chrono::milliseconds kDefaultWait = 30s;

DeadlineKind KindFromText(std::string_view text) {
  for (DeadlineKind kind : {kDeadlineAcceptBy, kDeadlineExecuteBy, kDeadlineControllerWaitUntil})
    if (String(kind) == text) return kind;
  return DeadlineKind{0};
}

bool IsWaitOperation(std::string_view name) {
  return std::find(kWaitOperations.begin(), kWaitOperations.end(), name) != kWaitOperations.end();
}

}  // namespace

base::Error validateBindingSnapshot(base::WallTime now, const BindingSnapshot& s) {
  using base::crypto::IsAllZero;
  if (now.IsZero() || IsAllZero(s.AttachmentID) || s.GrantVersion == 0 ||
      s.GrantVersion > kMaxSafeInteger || IsAllZero(s.ConsentRecordHash) ||
      IsAllZero(s.EffectiveGrantHash) || IsAllZero(s.BootGeneration) ||
      IsAllZero(s.ChannelSlotID) || s.ChannelGeneration == 0 ||
      (!s.AuthorizationExpiry.IsZero() && !(now < s.AuthorizationExpiry))) {
    return ErrBindingSnapshot;
  }
  return {};
}

base::Error ParseDiscoveryRequest(base::ByteView payload) {
  // A record with no fields: any member at all is unknown.
  std::map<std::string, cspwire::JSONRaw> members;
  if (decodeStrictPayload(payload, &members) || !members.empty()) return ErrDiscoveryRequest;
  return {};
}

base::Error ValidateCatalogID(std::string_view id) {
  return validIdentifier(id, 1, 64) ? base::Error() : ErrCatalogID;
}

base::Result<std::string> ParseCatalogRequest(base::ByteView payload) {
  CatalogRequest request;
  if (decodeStrictPayload(payload, &request) || ValidateCatalogID(request.CatalogID))
    return base::Fail(ErrCatalogRequest);
  return std::move(request.CatalogID);
}

base::Result<ParsedCall> ParseCallRequest(base::ByteView payload) {
  CallRequest request;
  if (base::Error err = decodeStrictPayload(payload, &request, IntegerRule::kExactIntegers))
    return base::Fail(Rejected(ErrCallRequestRejected, err));
  if (!validRequestID(request.RequestID) || !validOperationName(request.Operation) ||
      !validIdempotencyKey(request.IdempotencyKey)) {
    return base::Fail(ErrCallRequestRejected);
  }
  base::Result<std::string> canonical = CanonicalizeArguments(request.Arguments.Text);
  if (!canonical) return base::Fail(ErrCallArgumentsRejected);
  if (request.Deadline) {
    if (KindFromText(request.Deadline->Kind) == 0 || request.Deadline->UnixMS == 0 ||
        request.Deadline->UnixMS > kMaxSafeInteger) {
      return base::Fail(ErrCallDeadlineRejected);
    }
  }
  return ParsedCall{std::move(request), std::move(*canonical)};
}

base::Result<ValidatedCall> ValidateCall(std::string_view canonicalArguments,
                                         std::string_view effect, base::WallTime now,
                                         const CallRequest& request) {
  if (now.IsZero() || canonicalArguments.empty()) return base::Fail(ErrCallValidationContext);
  ValidatedCall out;
  out.Request = request;
  out.CanonicalArguments = std::string(canonicalArguments);
  out.Mutating = effect != "read_only" && effect != "observation";
  const bool start = request.Operation == kStartOperation;
  DeadlineKind required{0};
  if (start) {
    out.Mutating = true;
    required = kDeadlineAcceptBy;
  } else if (IsWaitOperation(request.Operation)) {
    required = kDeadlineControllerWaitUntil;
  } else if (out.Mutating) {
    required = kDeadlineExecuteBy;
  }
  if (out.Mutating && request.IdempotencyKey.empty()) return base::Fail(ErrIdempotencyKeyRequired);

  if (request.Deadline) {
    DeadlineKind kind = KindFromText(request.Deadline->Kind);
    if (kind == 0 || (required != 0 && kind != required))
      return base::Fail(ErrDeadlineKindMismatch);
    base::Result<base::WallTime> windowEnd = now.Add(kAdmissionWindow);
    if (!windowEnd) return base::Fail(ErrCallValidationContext);
    // Beyond signed milliseconds is beyond every window.
    if (request.Deadline->UnixMS > static_cast<std::uint64_t>(INT64_MAX))
      return base::Fail(ErrDeadlineBeyondWindow);
    auto instant =
        base::WallTime::FromUnixMillis(static_cast<std::int64_t>(request.Deadline->UnixMS));
    if (instant > *windowEnd) return base::Fail(ErrDeadlineBeyondWindow);
    out.Deadline = {kind, request.Deadline->UnixMS};
    out.ExplicitDeadline = true;
    if (instant > now) return out;
    if (start && kind == kDeadlineAcceptBy) {
      out.ExpiredStartRetryOnly = true;
      return out;
    }
    return base::Fail(ErrDeadlineNotCurrent);
  }
  if (required != 0) return base::Fail(ErrExplicitDeadlineRequired);
  base::Result<base::WallTime> wait = now.Add(kDefaultWait);
  base::Result<std::int64_t> waitMS = wait ? wait->UnixMillis() : base::Fail(wait.error());
  if (!waitMS || *waitMS <= 0) return base::Fail(ErrCallValidationContext);
  out.Deadline = {kDeadlineControllerWaitUntil, static_cast<std::uint64_t>(*waitMS)};
  out.ExplicitDeadline = false;
  return out;
}

base::Result<InternalCall> BindCallRequest(base::ByteView payload, Dispatcher* dispatcher,
                                           base::WallTime now, const BindingSnapshot& snapshot) {
  if (dispatcher == nullptr || now.IsZero() || validateBindingSnapshot(now, snapshot))
    return base::Fail(ErrCallBindingInvalid);
  base::Result<ParsedCall> parsed = ParseCallRequest(payload);
  if (!parsed) return base::Fail(base::Join({ErrCallRequestInvalid, parsed.error()}));
  // The lookup comes first: an unknown or withheld operation has no contract
  // to check, and the controller is told it is unavailable, not malformed.
  std::optional<OperationPolicy> policy = dispatcher->Operation(parsed->Request.Operation);
  if (!policy || !policy->Granted) return base::Fail(ErrCallOperationUnavailable);
  if (base::Error err =
          dispatcher->ValidateArguments(parsed->Request.Operation, parsed->CanonicalArguments)) {
    return base::Fail(base::Join({ErrCallArgumentsInvalid, err}));
  }
  base::Result<ValidatedCall> valid =
      ValidateCall(parsed->CanonicalArguments, policy->Effect, now, parsed->Request);
  if (!valid) return base::Fail(base::Join({ErrCallPolicyInvalid, valid.error()}));
  base::Result<base::crypto::Digest32> digest =
      CanonicalRequestDigest(valid->Request.Operation, valid->CanonicalArguments,
                             snapshot.AttachmentID, snapshot.GrantVersion, valid->Deadline);
  if (!digest) return base::Fail(base::Join({ErrCallBindingInvalid, digest.error()}));
  return InternalCall{
      .Request = std::move(valid->Request),
      .CanonicalArguments = std::move(valid->CanonicalArguments),
      .AttachmentID = snapshot.AttachmentID,
      .GrantVersion = snapshot.GrantVersion,
      .ConsentRecordHash = snapshot.ConsentRecordHash,
      .EffectiveGrantHash = snapshot.EffectiveGrantHash,
      .BootGeneration = snapshot.BootGeneration,
      .ChannelSlotID = snapshot.ChannelSlotID,
      .ChannelGeneration = snapshot.ChannelGeneration,
      .CanonicalRequestDigest = *digest,
      .Deadline = valid->Deadline,
      .ExplicitDeadline = valid->ExplicitDeadline,
      .Mutating = valid->Mutating,
      .ExpiredStartRetryOnly = valid->ExpiredStartRetryOnly,
  };
}

}  // namespace cspapplication
