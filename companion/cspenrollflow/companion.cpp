#include "companion/cspenrollflow/companion.h"

#include <algorithm>

#include "base/ct.h"
#include "companion/cspopaque/binding.h"

namespace cspenrollflow {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::NullableBytes;
using base::Result;

namespace {

bool Same(ByteView a, ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

// Every check of the configuration but the server setup's.
bool ConfigurationOK(CompanionConfig& c) {
  if (c.Supervisor == nullptr) return false;
  if (c.PostJoin &&
      (c.PostJoin->Authority == nullptr || !c.PostJoin->Register || !c.PostJoin->ActivationNow))
    return false;
  auto [attachment, found] = c.Supervisor->Attachment(c.AttachmentID);
  if (!found || !Same(attachment.BootGeneration, c.Supervisor->BootGeneration())) return false;
  const auto& ctx = c.Context;
  if (!ctx.Transport || ctx.T0.empty() || base::crypto::IsAllZero(ctx.TranscriptHash) ||
      ctx.AgentConfirmation.size() != 32 || base::crypto::IsAllZero(ctx.AgentConfirmation.view()))
    return false;
  if (!cspidentity::ValidAgentCompanionPair(c.Agent, c.Companion)) return false;
  // A seed that does not derive the binding's key would fail only at the
  // receipt signature, after the supervisor committed the consent and credential.
  if (!c.Companion.MatchesPrivateKey(c.CompanionPrivate.view())) return false;
  if (c.ServerSetup.SecretBytes.empty() || base::crypto::IsAllZero(c.ServerSetup.ID)) return false;
  if (c.CredentialGeneration == 0) return false;
  const auto& offer = ctx.Offer;
  return offer.AgentPublicID == c.Agent.PublicID && offer.AgentDisplayName == c.Agent.DisplayName &&
         Same(c.Agent.Fingerprint, offer.AgentFingerprint) &&
         offer.CompanionPublicID == c.Companion.PublicID &&
         offer.CompanionDisplayName == c.Companion.DisplayName &&
         Same(c.Companion.Fingerprint, offer.CompanionFingerprint);
}

// Exactly 32 bytes from the source. base::Random never returns short, so this
// cannot fail today; the check stays for sources that might.
Result<std::array<std::uint8_t, 32>> random32(base::Random& source) {
  std::array<std::uint8_t, 32> out{};
  source.Fill(out);
  return out;
}

NullableBytes Copy(ByteView v) { return NullableBytes(v); }

}  // namespace

void PrintTo(const CompanionConfig&, std::ostream* os) {
  *os << "cspenrollflow::CompanionConfig [redacted]";
}
void PrintTo(const Companion&, std::ostream* os) { *os << "cspenrollflow::Companion [redacted]"; }

Result<std::unique_ptr<Companion>> Companion::New(CompanionConfig config) {
  // The transport is ours from here on: every refusal closes it.
  auto refuse = [&](const Error& err) -> Result<std::unique_ptr<Companion>> {
    if (config.Context.Transport) config.Context.Transport->Close();
    return base::Fail(err);
  };
  if (!ConfigurationOK(config)) return refuse(ErrConfiguration);
  auto loaded = cspopaque::LoadServerSetupPublic(config.ServerSetup.SecretBytes.view());
  if (!loaded || !Same(loaded->ID, config.ServerSetup.ID) || loaded->Public.Generation == 0 ||
      !Same(loaded->Public.CompanionFingerprint, config.Companion.Fingerprint))
    return refuse(ErrServerSetup);
  const std::uint64_t generation = loaded->Public.Generation;
  if (config.Random == nullptr) config.Random = &base::SystemRandom();
  std::unique_ptr<Companion> c(new Companion(std::move(config)));
  c->serverSetupGeneration_ = generation;
  return c;
}

Companion::Companion(CompanionConfig config)
    : config_(std::move(config)), routeSetRequired_(config_.PostJoin.has_value()) {}

Companion::~Companion() { Close(); }

bool Companion::usable(std::initializer_list<CompanionState> states, base::WallTime now) const {
  if (closed_ || now.IsZero()) return false;
  return std::find(states.begin(), states.end(), state_) != states.end();
}

Error Companion::fail(const Error& text) {
  if (config_.Context.Transport) config_.Context.Transport->Close();
  base::Wipe(config_.Context.AgentConfirmation.mutable_view());
  state_ = kStateFailedClosed;
  return text;
}

Error Companion::atCommitTime(base::WallTime now,
                              const std::function<Error(base::WallTime)>& step) {
  if (!config_.PostJoin) return step(now);
  return config_.PostJoin->Authority->WithCurrentRouteSet(now, step, consent_, config_.Agent,
                                                          config_.Companion);
}

Result<Bytes> Companion::Begin(base::WallTime now, const ConsentRequest& request) {
  std::lock_guard lock(mu_);
  if (!usable({kStateReady}, now)) return base::Fail(fail(ErrBegin));

  auto binding = cspopaque::BuildBinding(
      config_.Companion.Realm.text(), config_.Agent.Fingerprint, config_.Companion.Fingerprint,
      config_.CredentialGeneration, config_.Context.TranscriptHash, serverSetupGeneration_,
      config_.ServerSetup.ID);
  if (!binding) return base::Fail(fail(ErrOpaqueBinding));

  auto enrollmentID = random32(*config_.Random);
  if (!enrollmentID) return base::Fail(fail(ErrRandomness));
  auto loginHandle = random32(*config_.Random);
  if (!loginHandle) return base::Fail(fail(ErrRandomness));

  const BootGenerationBytes boot = config_.Supervisor->BootGeneration();
  cspenroll::EnrollmentConsent t;
  cspenroll::SetHeader(t, cspenroll::kKindConsent);
  t.TranscriptHash = Copy(config_.Context.TranscriptHash);
  t.OfferID = Copy(config_.Context.Offer.OfferID);
  t.EnrollmentID = Copy(*enrollmentID);
  t.CredentialGeneration = config_.CredentialGeneration;
  t.CredentialIdentifier = Copy(binding->CredentialIdentifier);
  t.ClientIdentity = NullableBytes(binding->ClientIdentity);
  t.ServerIdentity = NullableBytes(binding->ServerIdentity);
  t.Context = NullableBytes(binding->Context);
  t.EffectiveGrantDigest = Copy(config_.Context.Offer.EffectiveGrantDigest);
  t.BootGeneration = Copy(boot);
  t.LoginHandle = Copy(*loginHandle);
  t.ServerSetupGeneration = serverSetupGeneration_;
  t.ServerSetupID = Copy(config_.ServerSetup.ID);

  Result<PreparedEnrollment> prepared = base::Fail(ErrConsentPersistence);
  if (!config_.PostJoin) {
    prepared = config_.Supervisor->PrepareEnrollment(config_.AttachmentID, request, t);
  } else {
    base::WallTime activation = config_.PostJoin->ActivationNow();
    if (activation.IsZero()) return base::Fail(fail(ErrActivationClock));
    prepared = config_.Supervisor->PrepareEnrollmentWithRouteSet(
        activation, now, *config_.PostJoin->Authority, config_.PostJoin->Register,
        config_.AttachmentID, request, t, config_.Agent, config_.Companion);
  }
  if (!prepared) return base::Fail(fail(ErrConsentPersistence));

  auto encoded = cspwire::Marshal(prepared->Consent);
  if (!encoded) return base::Fail(fail(ErrConsentEncoding));
  auto sealed = config_.Context.Transport->Encrypt(*encoded, config_.Context.T0);
  if (!sealed) return base::Fail(fail(ErrConsentTransport));

  prepared_ = std::move(prepared->Prepared);
  consent_ = std::move(prepared->Consent);
  state_ = kStateConsentSent;
  return sealed;
}

Result<Bytes> Companion::ReceiveRegistrationRequest(ByteView sealedRequest, base::WallTime now) {
  std::lock_guard lock(mu_);
  if (!usable({kStateConsentSent, kStateResponseSent}, now)) return base::Fail(fail(ErrRequest));
  auto plain = config_.Context.Transport->Decrypt(sealedRequest, config_.Context.T0);
  if (!plain) return base::Fail(fail(ErrRequestTransport));
  cspenroll::RegistrationRequest request;
  if (cspwire::UnmarshalExact(plain->view(), request) || request.Validate(consent_) ||
      consent_.ValidateRouteSetProfile(routeSetRequired_))
    return base::Fail(fail(ErrRequest));

  RegistrationAnswer answer;
  Error err = atCommitTime(now, [&](base::WallTime at) -> Error {
    auto r = config_.Supervisor->PrepareRegistrationResponse(config_.ServerSetup.SecretBytes.view(),
                                                             at, config_.AttachmentID, prepared_,
                                                             consent_, request);
    if (!r) return r.error();
    answer = std::move(*r);
    return Error();
  });
  if (err) return base::Fail(fail(ErrResponsePersistence));

  auto encoded = cspwire::Marshal(answer.Response);
  if (!encoded) return base::Fail(fail(ErrResponseEncoding));
  auto sealed = config_.Context.Transport->Encrypt(*encoded, config_.Context.T0);
  if (!sealed) return base::Fail(fail(ErrResponseTransport));
  request_ = std::move(request);
  response_ = std::move(answer.Response);
  state_ = kStateResponseSent;
  return sealed;
}

Result<Bytes> Companion::ReceiveRegistrationUpload(ByteView sealedUpload, base::WallTime now) {
  std::lock_guard lock(mu_);
  if (!usable({kStateResponseSent, kStateAwaitingAgentAck}, now))
    return base::Fail(fail(ErrUpload));
  auto plain = config_.Context.Transport->Decrypt(sealedUpload, config_.Context.T0);
  if (!plain) return base::Fail(fail(ErrUploadTransport));
  cspenroll::RegistrationUpload upload;
  if (cspwire::UnmarshalExact(plain->view(), upload)) return base::Fail(fail(ErrUploadEncoding));
  cspenroll::OpaqueBindingRecord record;
  if (cspwire::UnmarshalExact(upload.BindingRecord, record) ||
      upload.ValidateRouteSetProfile(consent_, record, routeSetRequired_))
    return base::Fail(fail(ErrUploadRouteSet));

  CommittedEnrollment committed;
  Error err = atCommitTime(now, [&](base::WallTime at) -> Error {
    auto r = config_.Supervisor->CommitEnrollment(config_.CompanionPrivate.view(), at,
                                                  config_.AttachmentID, prepared_, consent_,
                                                  request_, response_, upload);
    if (!r) return r.error();
    committed = std::move(*r);
    return Error();
  });
  if (err) return base::Fail(fail(ErrUpload));

  auto sealed = config_.Context.Transport->Encrypt(committed.Receipt, config_.Context.T0);
  if (!sealed) return base::Fail(fail(ErrReceiptTransport));
  state_ = kStateAwaitingAgentAck;
  return sealed;
}

Error Companion::ReceiveAuthorizedAck(ByteView sealedAck, base::WallTime now) {
  std::lock_guard lock(mu_);
  if (!usable({kStateAwaitingAgentAck}, now)) return fail(ErrAck);
  auto plain = config_.Context.Transport->Decrypt(sealedAck, config_.Context.T0);
  if (!plain) return fail(ErrAckTransport);
  // Outside WithCurrentRouteSet also with a post-join step.
  if (config_.Supervisor->ConfirmEnrollmentAck(consent_.EnrollmentID, plain->view(),
                                               config_.AttachmentID,
                                               config_.Context.AgentConfirmation.view(), now))
    return fail(ErrAck);
  state_ = kStateAwaitingChannel;
  return Error();
}

void Companion::Close() {
  std::lock_guard lock(mu_);
  if (config_.Context.Transport) {
    config_.Context.Transport->Close();
    config_.Context.Transport.reset();
  }
  base::Wipe(config_.Context.T0);
  config_.Context.T0.clear();
  config_.CompanionPrivate.Clear();
  base::Wipe(config_.ServerSetup.PublicBytes);
  config_.ServerSetup.PublicBytes.clear();
  config_.ServerSetup.SecretBytes.Clear();
  base::Wipe(config_.Context.AgentConfirmation.mutable_view());
  closed_ = true;
}

CompanionState Companion::State() {
  std::lock_guard lock(mu_);
  return state_;
}

bool Companion::AgentConfirmationWiped() {
  std::lock_guard lock(mu_);
  return base::crypto::IsAllZero(config_.Context.AgentConfirmation.view());
}

}  // namespace cspenrollflow
