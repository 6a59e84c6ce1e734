#include "companion/cspstartapi/service.h"

#include <algorithm>

#include "base/ct.h"
#include "base/encoding.h"

namespace cspstartapi {

namespace {

using cspstartrequest::OperationID;
using cspstartrequest::ParseOperationRef;

bool is32(const base::NullableBytes& b) { return !b.IsNull() && b.size() == 32; }

std::array<std::uint8_t, 32> array32(base::ByteView b) {
  std::array<std::uint8_t, 32> a{};
  if (b.size() == a.size()) std::copy(b.begin(), b.end(), a.begin());
  return a;
}

bool ascending(const std::vector<std::string>& list) {
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (!(list[i - 1] < list[i])) return false;
  }
  return true;
}

bool sameText(std::string_view a, std::string_view b) {
  return base::crypto::ConstantTimeEqual(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
      base::ByteView(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

base::WallTime timeOf(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
}

base::WallTime plusWindow(base::WallTime t) {
  auto r = t.Add(kAuthorityWindow);
  return r ? *r : base::WallTime();
}

}  // namespace

base::Error validateContext(const AuthContext& c, base::WallTime now) {
  if (base::crypto::IsAllZero(c.AttachmentID) || c.PublicID.Validate() || c.DisplayName.empty() ||
      c.Profile.empty() || base::crypto::IsAllZero(c.Fingerprint) ||
      base::crypto::IsAllZero(c.ConsentRecordHash) || c.GrantVersion == 0 || !(c.ExpiresAt > now) ||
      c.AllowedCapabilities.empty()) {
    return ErrContextRejected;
  }
  for (std::size_t i = 0; i < c.AllowedCapabilities.size(); ++i) {
    if (c.AllowedCapabilities[i].empty() ||
        (i > 0 && !(c.AllowedCapabilities[i - 1] < c.AllowedCapabilities[i]))) {
      return ErrContextCapabilities;
    }
  }
  return base::Error();
}

bool capabilitySubset(const std::vector<std::string>& requested,
                      const std::vector<std::string>& allowed) {
  if (requested.empty() || !ascending(allowed)) return false;
  for (std::size_t i = 1; i < requested.size(); ++i) {
    if (requested[i] < requested[i - 1]) return false;
  }
  // Both ascending: one walk in step; a repeated request matches the same entry.
  std::size_t j = 0;
  for (const auto& want : requested) {
    while (j < allowed.size() && allowed[j] < want) ++j;
    if (j == allowed.size() || !sameText(allowed[j], want)) return false;
  }
  return true;
}

base::WallTime minimumTime(base::WallTime a, base::WallTime b) {
  if (b.IsZero()) return a;
  if (a.IsZero()) return b;
  return b < a ? b : a;
}

base::Result<std::unique_ptr<Service>> New(cspstartrequest::Broker* broker,
                                           Authorizer* authorizer) {
  if (broker == nullptr || authorizer == nullptr) return base::Fail(ErrDependencies);
  return std::unique_ptr<Service>(new Service(*broker, authorizer));
}

base::Result<AuthContext> Service::resolve(const AttachmentHandle& handle, base::WallTime now) {
  auto ctx = authorizer_->Resolve(handle, now);
  if (!ctx || validateContext(*ctx, now)) return base::Fail(ErrAttachmentRequired);
  return ctx;
}

std::optional<AuthContext> Service::recheck(const Record& r, base::WallTime now) {
  const auto& req = r.Request;
  if (!is32(req.Requester.AttachmentID) || !is32(req.ConsentRecordHash)) return std::nullopt;
  auto attachment = array32(req.Requester.AttachmentID);
  auto consent = array32(req.ConsentRecordHash);
  auto ctx = authorizer_->Revalidate(attachment, req.GrantVersion, consent, now);
  if (!ctx || validateContext(*ctx, now) || !(ctx->AttachmentID == attachment) ||
      ctx->GrantVersion != req.GrantVersion ||
      !base::crypto::ConstantTimeEqual(ctx->ConsentRecordHash, consent)) {
    return std::nullopt;
  }
  return std::move(*ctx);
}

base::Result<Accepted> Service::RequestStart(const AttachmentHandle& handle,
                                             const cspstartrequest::IdempotencyKey& key,
                                             const Options& requested, base::WallTime now) {
  auto r =
      RequestStartUntilWithAdmission(handle, key, requested, base::WallTime(), false, nullptr, now);
  if (!r) return base::Fail(r.error());
  return std::move(r->Accepted);
}

base::Result<Accepted> Service::RequestStartUntil(const AttachmentHandle& handle,
                                                  const cspstartrequest::IdempotencyKey& key,
                                                  const Options& requested, base::WallTime deadline,
                                                  bool deadlineGiven, base::WallTime now) {
  auto r =
      RequestStartUntilWithAdmission(handle, key, requested, deadline, deadlineGiven, nullptr, now);
  if (!r) return base::Fail(r.error());
  return std::move(r->Accepted);
}

base::Result<AcceptedWithAdmission> Service::RequestStartUntilWithAdmission(
    const AttachmentHandle& handle, const cspstartrequest::IdempotencyKey& key,
    const Options& requested, base::WallTime deadline, bool deadlineGiven,
    cspstartrequest::AdmissionLease lease, base::WallTime now) {
  auto ctx = resolve(handle, now);
  if (!ctx) return base::Fail(ctx.error());
  Options canonical = cspstartrequest::CanonicalOptions(requested);
  static const std::vector<std::string> kNone;
  if (!capabilitySubset(canonical.Capabilities ? *canonical.Capabilities : kNone,
                        ctx->AllowedCapabilities)) {
    return base::Fail(ErrCapabilitiesNotGranted);
  }
  if (base::crypto::IsAllZero(key)) return base::Fail(ErrIdempotencyKeyRequired);
  if (deadlineGiven && deadline.IsZero()) return base::Fail(ErrDeadlineRejected);
  auto existing = broker_.LocalByIdempotencyCurrent(ctx->AttachmentID, key);
  if (!existing) return base::Fail(ErrPersistenceUnavailable);
  if (deadlineGiven && !existing->has_value() && !(deadline > now)) {
    return base::Fail(ErrDeadlineRejected);
  }

  base::WallTime issued = now;
  base::WallTime expires;
  if (!existing->has_value()) {
    expires = minimumTime(minimumTime(ctx->ExpiresAt, plusWindow(now)), deadline);
  } else {
    issued = timeOf((*existing)->Request.IssuedAtMS);
    if (deadlineGiven) {
      expires = minimumTime(minimumTime(ctx->ExpiresAt, plusWindow(issued)), deadline);
    } else {
      expires = timeOf((*existing)->Request.ExpiresAtMS);
    }
  }

  cspstartrequest::Requester requester;
  requester.AttachmentID = base::NullableBytes(base::ByteView(ctx->AttachmentID));
  requester.PublicID = ctx->PublicID.value();
  requester.DisplayName = ctx->DisplayName;
  requester.Fingerprint = base::NullableBytes(base::ByteView(ctx->Fingerprint));
  requester.Profile = ctx->Profile;
  auto request = cspstartrequest::NewRequest(requester, key, ctx->GrantVersion,
                                             ctx->ConsentRecordHash, canonical, issued, expires);
  if (!request) return base::Fail(ErrRequestRejected);

  auto submitted = broker_.SubmitWithAdmission(*request, now, std::move(lease));
  if (!submitted) return base::Fail(submitted.error());
  auto id = OperationID::FromBytes(submitted->Submitted.Record.OperationID);
  if (!id || submitted->Submitted.Record.OperationID.IsNull()) {
    return base::Fail(ErrOperationIdentity);
  }
  AcceptedWithAdmission out;
  out.Accepted.OperationRef = id->String();
  out.Accepted.State = submitted->Submitted.Record.State;
  out.Accepted.Duplicate = submitted->Submitted.Duplicate;
  out.Accepted.Current = std::move(submitted->Submitted.Record);
  out.AdmissionKept = submitted->AdmissionKept;
  return out;
}

base::Result<Record> Service::Status(const AttachmentHandle& handle, std::string_view operationRef,
                                     base::WallTime now) {
  auto ctx = resolve(handle, now);
  if (!ctx) return base::Fail(ctx.error());
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  return broker_.Status(ctx->AttachmentID, *id);
}

base::Result<std::vector<cspstartrequest::Event>> Service::Events(const AttachmentHandle& handle,
                                                                  std::string_view operationRef,
                                                                  std::uint64_t after,
                                                                  base::WallTime now) {
  auto ctx = resolve(handle, now);
  if (!ctx) return base::Fail(ctx.error());
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  return broker_.Events(ctx->AttachmentID, *id, after);
}

base::Result<Record> Service::Cancel(const AttachmentHandle& handle, std::string_view operationRef,
                                     base::WallTime now) {
  auto ctx = resolve(handle, now);
  if (!ctx) return base::Fail(ctx.error());
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  auto cancelled = broker_.Cancel(ctx->AttachmentID, *id, now);
  if (cancelled) return cancelled;
  auto current = broker_.Status(ctx->AttachmentID, *id);
  if (current) return current;
  return cancelled;
}

base::Result<std::vector<LocalPrompt>> Service::PendingLocal(base::WallTime now) {
  auto ms = now.UnixMillis();
  if (!ms || *ms <= 0) return base::Fail(ErrPromptTimeRequired);
  if (auto expired = broker_.Expire(now); !expired) return base::Fail(expired.error());
  std::vector<LocalPrompt> prompts;
  for (const Record& r : broker_.LocalPending()) {
    const auto& req = r.Request;
    if (!is32(req.Requester.AttachmentID) || !is32(req.ConsentRecordHash) ||
        !is32(req.Requester.Fingerprint)) {
      return base::Fail(ErrPromptRecordRejected);
    }
    auto id = OperationID::FromBytes(r.OperationID);
    if (!id || r.OperationID.IsNull()) return base::Fail(ErrOperationIdentity);
    auto ctx = recheck(r, now);
    if (!ctx) {
      auto rejected = broker_.Reject(*id, kCodeAuthorizationChanged, now);
      if (!rejected) return base::Fail(rejected.error());
      continue;
    }
    LocalPrompt p;
    p.OperationRef = id->String();
    p.AgentPublicID = ctx->PublicID.String();
    p.AgentDisplayName = ctx->DisplayName;
    p.Fingerprint = base::EncodeBase32(ctx->Fingerprint);
    p.Profile = ctx->Profile;
    p.Requested = cspstartrequest::CanonicalOptions(req.Requested);
    p.GrantVersion = ctx->GrantVersion;
    p.ExpiresAt = timeOf(req.ExpiresAtMS);
    prompts.push_back(std::move(p));
  }
  return prompts;
}

base::Result<Record> Service::ApproveLocal(std::string_view operationRef, const Options& effective,
                                           base::WallTime now) {
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  auto current = broker_.LocalStatus(*id);
  if (!current || !is32(current->Request.Requester.AttachmentID) ||
      !is32(current->Request.ConsentRecordHash)) {
    return base::Fail(ErrRequestUnavailable);
  }
  Options canonical = cspstartrequest::CanonicalOptions(effective);
  static const std::vector<std::string> kNone;
  auto ctx = recheck(*current, now);
  if (ctx && capabilitySubset(canonical.Capabilities ? *canonical.Capabilities : kNone,
                              ctx->AllowedCapabilities)) {
    return broker_.Approve(*id, canonical, now);
  }
  (void)broker_.Reject(*id, kCodeAuthorizationChanged, now);
  return base::Fail(ErrAuthorizationChanged);
}

base::Result<Record> Service::DenyLocal(std::string_view operationRef, std::string_view code,
                                        base::WallTime now) {
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  return broker_.Deny(*id, code, now);
}

base::Result<Record> Service::MarkStartingLocal(std::string_view operationRef, base::WallTime now) {
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  auto current = broker_.LocalStatus(*id);
  if (!current || current->State != cspstartrequest::kApproved || !current->HasEffective ||
      !is32(current->Request.Requester.AttachmentID) || !is32(current->Request.ConsentRecordHash)) {
    return base::Fail(ErrNotApproved);
  }
  static const std::vector<std::string> kNone;
  const auto& effective = current->Effective.Capabilities;
  auto ctx = recheck(*current, now);
  if (ctx && capabilitySubset(effective ? *effective : kNone, ctx->AllowedCapabilities)) {
    return broker_.MarkStarting(*id, now);
  }
  (void)broker_.CancelLocal(*id, kCodeAuthorizationChanged, now);
  return base::Fail(ErrAuthorizationChanged);
}

base::Result<Record> Service::MarkConnectedLocal(std::string_view operationRef,
                                                 base::WallTime now) {
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  return broker_.MarkConnected(*id, now);
}

base::Result<Record> Service::FailLocal(std::string_view operationRef, std::string_view code,
                                        base::WallTime now) {
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  return broker_.Fail(*id, code, now);
}

base::Result<Record> Service::OutcomeUnknownLocal(std::string_view operationRef,
                                                  std::string_view code, base::WallTime now) {
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  return broker_.OutcomeUnknown(*id, code, now);
}

base::Result<Record> Service::CancelLocal(std::string_view operationRef, std::string_view code,
                                          base::WallTime now) {
  auto id = ParseOperationRef(operationRef);
  if (!id) return base::Fail(id.error());
  return broker_.CancelLocal(*id, code, now);
}

}  // namespace cspstartapi
