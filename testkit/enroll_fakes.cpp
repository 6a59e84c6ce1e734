#include "testkit/enroll_fakes.h"

#include <chrono>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspcredentialhead/head.h"
#include "companion/cspopaque/login_server.h"
#include "testkit/enroll_copy.h"

namespace testkit {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::NullableBytes;
using base::Result;
using cspenrollflow::AttachmentContext;
using cspenrollflow::BootGenerationBytes;
using cspenrollflow::CommittedEnrollment;
using cspenrollflow::PreparedEnrollment;
using cspenrollflow::RegistrationAnswer;

namespace {

const Error ErrPersistence = Error::Fixed("enrollment persistence unavailable");
const Error ErrAttachment = Error::Fixed("attachment or boot generation rejected");
const Error ErrSubstitution = Error::Fixed("enrollment consent substitution rejected");
const Error ErrPostJoinSubstitution =
    Error::Fixed("post-Join enrollment consent substitution rejected");
const Error ErrPostJoinPersistence = Error::Fixed("post-Join enrollment persistence unavailable");
const Error ErrRouteSetPreparation = Error::Fixed("post-Join RouteSet preparation rejected");
const Error ErrRouteSetPersistence = Error::Fixed("post-Join RouteSet persistence rejected");
const Error ErrRegistration = Error::Fixed("post-Join primary endpoint registration rejected");
const Error ErrConsentExists = Error::Fixed("pending enrollment consent already exists");
const Error ErrResponseUnavailable = Error::Fixed("registration response unavailable");
const Error ErrRetryMismatch = Error::Fixed("registration response retry mismatch");
const Error ErrDuplicate = Error::Fixed("enrollment duplicate rejected");
const Error ErrConsentGraph = Error::Fixed("enrollment consent graph rejected");
const Error ErrCredentialHead = Error::Fixed("enrollment credential head rejected");
const Error ErrAckPersistence = Error::Fixed("enrollment ack persistence rejected");
const Error ErrAckState = Error::Fixed("enrollment ack state rejected");

constexpr std::string_view kPending = "CONSENT_CONFIRMED_PENDING_ENROLMENT";
constexpr std::string_view kAwaitingAck = "AUTHORIZED_AWAITING_AGENT_ACK";
constexpr std::string_view kAwaitingChannel = "AUTHORIZED_AWAITING_CHANNEL";

bool Same(ByteView a, ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

// An empty template field takes the value; a filled one must already hold it.
bool Complete(NullableBytes& field, ByteView value) {
  if (field.empty()) {
    field = NullableBytes(value);
    return true;
  }
  return Same(field, value);
}

cspopaque::Binding BindingOf(const cspenroll::EnrollmentConsent& c) {
  cspopaque::Binding b;
  b.ClientIdentity = base::ToBytes(c.ClientIdentity.view());
  b.ServerIdentity = base::ToBytes(c.ServerIdentity.view());
  b.Context = base::ToBytes(c.Context.view());
  if (c.CredentialIdentifier.size() == 32)
    std::copy(c.CredentialIdentifier.begin(), c.CredentialIdentifier.end(),
              b.CredentialIdentifier.begin());
  return b;
}

Bytes Encode(const auto& record) { return cspwire::Marshal(record).value_or(Bytes{}); }

}  // namespace

void EnrollLog::Add(std::string entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

std::vector<std::string> EnrollLog::Entries() {
  std::lock_guard lock(mu_);
  return entries_;
}

int EnrollLog::IndexOf(const std::string& entry) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i] == entry) return static_cast<int>(i);
  return -1;
}

FakeSupervisor::FakeSupervisor(EnrollLog& log, cspenrollflow::AttachmentID attachmentID,
                               BootGenerationBytes boot, cspidentity::Binding agent,
                               cspidentity::Binding companion,
                               std::array<std::uint8_t, 32> effectiveGrantHash,
                               base::WallTime consentAt)
    : log_(log),
      attachmentID_(attachmentID),
      boot_(boot),
      attachmentBoot_(boot),
      agent_(std::move(agent)),
      companion_(std::move(companion)),
      effectiveGrantHash_(effectiveGrantHash),
      consentAt_(consentAt) {}

void FakeSupervisor::SetFailure(EnrollStep step, Error err) {
  std::lock_guard lock(mu_);
  failures_[step] = std::move(err);
}

void FakeSupervisor::SetRouteSet(Bytes routeSet) {
  std::lock_guard lock(mu_);
  routeSet_ = std::move(routeSet);
}

void FakeSupervisor::SetRouteSetPreparer(RouteSetPreparer preparer) {
  std::lock_guard lock(mu_);
  routeSetPreparer_ = std::move(preparer);
}

void FakeSupervisor::SetAttachmentBoot(BootGenerationBytes boot) {
  std::lock_guard lock(mu_);
  attachmentBoot_ = boot;
}

Error FakeSupervisor::Failure(EnrollStep step) {
  auto it = failures_.find(step);
  return it == failures_.end() ? Error() : it->second;
}

Error FakeSupervisor::CheckAttachment(ByteView attachmentID) {
  if (!Same(attachmentID, attachmentID_) || attachmentBoot_ != boot_) return ErrAttachment;
  return Error();
}

std::pair<AttachmentContext, bool> FakeSupervisor::Attachment(ByteView attachmentID) {
  std::lock_guard lock(mu_);
  if (!Same(attachmentID, attachmentID_)) return {AttachmentContext{}, false};
  return {AttachmentContext{attachmentBoot_}, true};
}

BootGenerationBytes FakeSupervisor::BootGeneration() {
  std::lock_guard lock(mu_);
  return boot_;
}

Result<PreparedEnrollment> FakeSupervisor::PrepareLocked(
    const cspenrollflow::ConsentRequest& request, const cspenroll::EnrollmentConsent& tmpl,
    ByteView routeSet, const Error& substitution) {
  if (!consent_.empty()) return base::Fail(ErrConsentExists);
  PreparedEnrollment out;
  // The consent record stands in as the hash of the grant, the attachment and
  // the enrollment it was given for.
  out.Prepared.Encoded = base::Concat({request.CanonicalGrant, attachmentID_, tmpl.EnrollmentID});
  out.Prepared.Hash = base::crypto::Sha256(out.Prepared.Encoded);
  out.Prepared.Effective.GrantHash = effectiveGrantHash_;
  out.Prepared.Audit.At = consentAt_;
  out.Consent = tmpl;
  if (!Complete(out.Consent.ConsentRecordHash, out.Prepared.Hash) ||
      !Complete(out.Consent.EffectiveGrantDigest, effectiveGrantHash_))
    return base::Fail(substitution);
  if (!routeSet.empty()) {
    out.Consent.RouteSet = NullableBytes(routeSet);
    auto digest = base::crypto::Sha256(routeSet);
    out.Consent.RouteSetSHA256 = NullableBytes(ByteView(digest));
    if (out.Consent.ValidateRouteSetProfile(true)) return base::Fail(ErrRouteSetPersistence);
  }
  consent_ = Encode(out.Consent);
  transcriptHash_ = base::ToBytes(out.Consent.TranscriptHash.view());
  enrollmentID_ = base::ToBytes(out.Consent.EnrollmentID.view());
  state_ = std::string(kPending);
  log_.Add("commit:consent");
  return out;
}

Result<PreparedEnrollment> FakeSupervisor::PrepareEnrollment(
    ByteView attachmentID, const cspenrollflow::ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consentTemplate) {
  std::lock_guard lock(mu_);
  if (Error err = Failure(EnrollStep::kPrepareEnrollment)) return base::Fail(err);
  if (Error err = CheckAttachment(attachmentID)) return base::Fail(err);
  return PrepareLocked(request, consentTemplate, {}, ErrSubstitution);
}

Result<PreparedEnrollment> FakeSupervisor::PrepareEnrollmentWithRouteSet(
    base::WallTime activation, base::WallTime now,
    cspenrollflow::CompanionRouteSetAuthority& authority,
    const cspenrollflow::RegisterPrimaryEndpoint& registerEndpoint, ByteView attachmentID,
    const cspenrollflow::ConsentRequest& request,
    const cspenroll::EnrollmentConsent& consentTemplate, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion) {
  // One lock order for both fakes: the authority's lock before this one, as
  // in the flow's steps that run under WithCurrentRouteSet. So this lock is
  // let go before the endpoint registration and the authority are called, and
  // taken again inside the authority's step.
  Bytes routeSet;
  RouteSetPreparer preparer;
  // The consent as it will be committed, whose route set the authority checks.
  cspenroll::EnrollmentConsent withRoute = consentTemplate;
  {
    std::lock_guard lock(mu_);
    if (Error err = Failure(EnrollStep::kPrepareEnrollmentWithRouteSet)) return base::Fail(err);
    if (!registerEndpoint || activation.IsZero() || now.IsZero())
      return base::Fail(ErrPostJoinPersistence);
    if (Error err = CheckAttachment(attachmentID)) return base::Fail(err);
    if (routeSet_.empty() && !routeSetPreparer_) return base::Fail(ErrRouteSetPreparation);
    routeSet = routeSet_;
    preparer = routeSetPreparer_;
    const auto hash = base::crypto::Sha256(
        base::Concat({request.CanonicalGrant, attachmentID_, consentTemplate.EnrollmentID}));
    // A template that disagrees is refused by PrepareLocked, inside the step.
    (void)Complete(withRoute.ConsentRecordHash, hash);
    (void)Complete(withRoute.EffectiveGrantDigest, effectiveGrantHash_);
    log_.Add("commit:route_set");
  }
  if (preparer) {
    auto prepared = preparer(activation, now, withRoute, agent, companion);
    if (!prepared) return base::Fail(prepared.error());
    routeSet = std::move(*prepared);
  }
  auto waiting = registerEndpoint(base::Context::Background(), routeSet);
  if (!waiting || waiting->empty()) return base::Fail(ErrRegistration);
  withRoute.RouteSet = NullableBytes(routeSet);
  auto digest = base::crypto::Sha256(routeSet);
  withRoute.RouteSetSHA256 = NullableBytes(ByteView(digest));
  Result<PreparedEnrollment> out = base::Fail(ErrPostJoinPersistence);
  Error err = authority.WithCurrentRouteSet(
      now,
      [&](base::WallTime) -> Error {
        std::lock_guard lock(mu_);
        log_.Add("commit:waiting");
        out = PrepareLocked(request, consentTemplate, routeSet, ErrPostJoinSubstitution);
        return out ? Error() : out.error();
      },
      withRoute, agent, companion);
  if (err) return base::Fail(err);
  return out;
}

Result<RegistrationAnswer> FakeSupervisor::PrepareRegistrationResponse(
    ByteView serverSetupSecret, base::WallTime at, ByteView attachmentID,
    const cspenrollflow::PreparedConsent&, const cspenroll::EnrollmentConsent& consent,
    const cspenroll::RegistrationRequest& request) {
  std::lock_guard lock(mu_);
  if (Error err = Failure(EnrollStep::kPrepareRegistrationResponse)) return base::Fail(err);
  if (CheckAttachment(attachmentID) || state_ != kPending || at.IsZero())
    return base::Fail(ErrResponseUnavailable);
  if (Encode(consent) != consent_) return base::Fail(ErrConsentGraph);
  if (Error err = request.Validate(consent)) return base::Fail(err);
  lastCommitTime_ = at;
  Bytes encoded = Encode(request);
  if (response_) {
    if (encoded != request_) return base::Fail(ErrRetryMismatch);
    log_.Add("replay:response");
    return RegistrationAnswer{true, *response_};
  }
  auto opaque = cspopaque::RegistrationResponseFor(serverSetupSecret, request.OpaqueRequest,
                                                   BindingOf(consent));
  if (!opaque) return base::Fail(opaque.error());
  cspenroll::RegistrationResponse r;
  cspenroll::SetHeader(r, cspenroll::kKindResponse);
  CopyEnrollment(r, consent);
  r.RequestHash = request.RequestHash;
  r.OpaqueResponse = NullableBytes(*opaque);
  auto hash = base::crypto::Sha512(*opaque);
  r.ResponseHash = NullableBytes(ByteView(hash));
  r.RouteSet = consent.RouteSet;
  r.RouteSetSHA256 = consent.RouteSetSHA256;
  if (Error err = r.Validate(request)) return base::Fail(err);
  request_ = std::move(encoded);
  response_ = r;
  log_.Add("commit:response");
  return RegistrationAnswer{false, std::move(r)};
}

Result<CommittedEnrollment> FakeSupervisor::CommitEnrollment(
    ByteView companionPrivate, base::WallTime at, ByteView attachmentID,
    const cspenrollflow::PreparedConsent& prepared, const cspenroll::EnrollmentConsent& consent,
    const cspenroll::RegistrationRequest& request, const cspenroll::RegistrationResponse& response,
    const cspenroll::RegistrationUpload& upload) {
  std::lock_guard lock(mu_);
  if (Error err = Failure(EnrollStep::kCommitEnrollment)) return base::Fail(err);
  if (at.IsZero()) return base::Fail(ErrPersistence);
  if (Error err = CheckAttachment(attachmentID)) return base::Fail(err);
  Bytes encodedUpload = Encode(upload);
  if (state_ == kAwaitingAck) {
    if (encodedUpload != upload_ || Encode(consent) != consent_) return base::Fail(ErrDuplicate);
    log_.Add("replay:receipt");
    return CommittedEnrollment{receipt_, true, receiptHash_};
  }
  if (state_ != kPending || !response_ || Encode(request) != request_ ||
      Encode(response) != Encode(*response_) || Encode(consent) != consent_)
    return base::Fail(ErrPersistence);
  lastCommitTime_ = at;

  auto record = upload.Validate(consent, request, response);
  if (!record) return base::Fail(record.error());
  const bool required = !consent.RouteSet.empty() || !consent.RouteSetSHA256.empty();
  if (Error err = consent.ValidateRouteSetProfile(required)) return base::Fail(err);
  if (Error err = response.ValidateRouteSetProfile(consent, required)) return base::Fail(err);
  if (Error err = upload.ValidateRouteSetProfile(consent, *record, required))
    return base::Fail(err);
  bool sameParties = record->Realm == agent_.Realm.text() &&
                     record->AgentPublicID == agent_.PublicID &&
                     record->CompanionPublicID == companion_.PublicID &&
                     record->AgentDisplayName == agent_.DisplayName &&
                     record->CompanionDisplayName == companion_.DisplayName &&
                     Same(record->AgentFingerprint, agent_.Fingerprint) &&
                     Same(record->CompanionFingerprint, companion_.Fingerprint);
  if (!sameParties) return base::Fail(ErrConsentGraph);

  cspenroll::AuthorizedReceiptBody body;
  cspenroll::SetHeader(body, cspenroll::kKindReceipt);
  CopyEnrollment(body, consent);
  body.RegistrationRecordHash = upload.RegistrationRecordHash;
  body.BindingRecordHash = upload.BindingRecordHash;
  body.ConsentRecordHash = consent.ConsentRecordHash;
  body.EffectiveGrantDigest = consent.EffectiveGrantDigest;
  body.AttachmentID = NullableBytes(ByteView(attachmentID_));
  auto authorizedAt = prepared.Audit.At.UnixMillis();
  if (!authorizedAt || *authorizedAt < 0) return base::Fail(ErrPersistence);
  body.AuthorizedAtMS = static_cast<std::uint64_t>(*authorizedAt);
  body.ClientCommitNonce = upload.ClientCommitNonce;
  body.LoginHandle = consent.LoginHandle;
  body.ServerSetupGeneration = consent.ServerSetupGeneration;
  body.ServerSetupID = consent.ServerSetupID;
  body.RouteSetSHA256 = consent.RouteSetSHA256;
  if (Error err = body.ValidateRouteSetProfile(consent.RouteSetSHA256, required))
    return base::Fail(err);
  auto signed_ = cspenroll::SignAuthorizedReceipt(companionPrivate, body);
  if (!signed_) return base::Fail(signed_.error());

  // The credential head with the new credential pending.
  auto head =
      cspcredentialhead::Head::New(agent_.Realm.text(), agent_.Fingerprint, companion_.Fingerprint);
  auto next = cspcredentialhead::NextGeneration(head);
  if (!next || *next != consent.CredentialGeneration) return base::Fail(ErrCredentialHead);
  cspcredentialhead::Graph& g = head.Pending;
  g.Generation = consent.CredentialGeneration;
  g.CredentialIdentifier = consent.CredentialIdentifier;
  g.LoginHandle = consent.LoginHandle;
  g.EnrollmentID = consent.EnrollmentID;
  g.AttachmentID = NullableBytes(ByteView(attachmentID_));
  g.BootGeneration = consent.BootGeneration;
  g.ConsentRecordID = NullableBytes(ByteView(prepared.Hash));
  g.AuditRecordID = NullableBytes::Empty();
  g.BindingRecordHash = upload.BindingRecordHash;
  auto encodedHead = cspcredentialhead::Encode(head);
  if (!encodedHead) return base::Fail(ErrCredentialHead);

  auto deadline = at.Add(std::chrono::seconds(300));
  if (!deadline) return base::Fail(ErrPersistence);
  head_ = std::move(*encodedHead);
  upload_ = std::move(encodedUpload);
  receipt_ = signed_->Encoded;
  receiptHash_ = signed_->ReceiptHash;
  ackDeadline_ = *deadline;
  state_ = std::string(kAwaitingAck);
  log_.Add("commit:enrollment");
  return CommittedEnrollment{receipt_, false, receiptHash_};
}

Error FakeSupervisor::ConfirmEnrollmentAck(ByteView enrollmentID, ByteView ack,
                                           ByteView attachmentID, ByteView macKey,
                                           base::WallTime at) {
  std::lock_guard lock(mu_);
  if (Error err = Failure(EnrollStep::kConfirmEnrollmentAck)) return err;
  if (Error err = CheckAttachment(attachmentID)) return err;
  if (enrollmentID.size() != 32 || at.IsZero() || base::crypto::IsAllZero(attachmentID))
    return ErrAckPersistence;
  if (state_ != kAwaitingAck || !Same(enrollmentID, enrollmentID_) ||
      transcriptHash_.size() != 32 || !(ackDeadline_ >= at))
    return ErrAckState;
  if (Error err = cspenroll::VerifyAuthorizedAck(ack, transcriptHash_, receiptHash_, macKey))
    return err;
  ackDeadline_ = base::WallTime();
  state_ = std::string(kAwaitingChannel);
  log_.Add("commit:ack");
  return Error();
}

std::string FakeSupervisor::EnrollmentState() {
  std::lock_guard lock(mu_);
  return state_;
}

Bytes FakeSupervisor::CredentialHead() {
  std::lock_guard lock(mu_);
  return head_;
}

Bytes FakeSupervisor::Receipt() {
  std::lock_guard lock(mu_);
  return receipt_;
}

base::WallTime FakeSupervisor::AckDeadline() {
  std::lock_guard lock(mu_);
  return ackDeadline_;
}

base::WallTime FakeSupervisor::LastCommitTime() {
  std::lock_guard lock(mu_);
  return lastCommitTime_;
}

FakeRouteAuthority::FakeRouteAuthority(EnrollLog& log, base::WallTime trustTime)
    : log_(log), trustTime_(trustTime) {}

void FakeRouteAuthority::SetFailure(Error err) {
  std::lock_guard lock(mu_);
  failure_ = std::move(err);
}

int FakeRouteAuthority::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

Error FakeRouteAuthority::WithCurrentRouteSet(base::WallTime now, const Step& step,
                                              const cspenroll::EnrollmentConsent& consent,
                                              const cspidentity::Binding& agent,
                                              const cspidentity::Binding& companion) {
  std::lock_guard lock(mu_);  // the commit lock, for the whole call
  ++calls_;
  if (failure_ || !step || now.IsZero() || trustTime_.IsZero() ||
      consent.ValidateRouteSetProfile(true) || agent.Validate() || companion.Validate())
    return ErrFakeAuthority;
  base::WallTime authorityTime = now > trustTime_ ? now : trustTime_;
  log_.Add("authority:enter");
  Error err = step(authorityTime);
  log_.Add("authority:exit");
  return err;
}

}  // namespace testkit
