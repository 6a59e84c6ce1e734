// The first two enrollment steps: the confirmed consent and the registration
// exchange.
#include "base/hash.h"
#include "companion/cspopaque/login_server.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/enrollment_errors.h"
#include "companion/cspsupervisor/enrollment_internal.h"
#include "companion/cspsupervisor/vault_persistence.h"

namespace cspsupervisor {

using namespace enrollment_internal;

cspvault::RecordID enrollmentStateID(base::ByteView attachment, base::ByteView boot) {
  return RecordIDOf(kEnrollmentStateKind, {attachment, boot});
}

base::Result<vaultEnrollmentState> decodeEnrollmentState(const cspvault::LoadedRecord& loaded) {
  if (loaded.AAD.Purpose.text() != kEnrollmentStateKind.Purpose)
    return base::Fail("foreign enrollment state purpose");
  vaultEnrollmentState state;
  if (base::Error err = cspwire::UnmarshalExact(loaded.Plaintext.view(), state))
    return base::Fail(err);
  return state;
}

base::Result<vaultEnrollmentState> decodeEnrollmentState(
    const std::optional<cspvault::LoadedRecord>& stored) {
  if (!stored) return base::Fail("absent");
  return decodeEnrollmentState(*stored);
}

namespace {

base::Result<cspvault::Expectation> OpenGeneration(const cspvault::Store& store,
                                                   const PreparedConsent& p,
                                                   const cspenroll::EnrollmentConsent& c) {
  return requireUncommittedCredentialGeneration(store, p.Record.Realm.text(),
                                                p.Record.ControllerIdentity,
                                                p.Record.CompanionIdentity, c.CredentialGeneration);
}

// The stored record names this enrollment of this consent record.
bool NamesEnrollment(const vaultEnrollmentState& s, const PreparedConsent& p,
                     const cspenroll::EnrollmentConsent& c) {
  return s.Domain == kEnrollmentStateKind.Domain && Same(s.AttachmentID, p.Record.AttachmentID) &&
         Same(s.BootGeneration, p.Record.BootGeneration) && Same(s.EnrollmentID, c.EnrollmentID) &&
         Same(s.OfferID, c.OfferID) && Same(s.TranscriptHash, c.TranscriptHash);
}

}  // namespace

base::Error VaultPersistence::PersistPendingEnrollment(const PreparedConsent& p,
                                                       const cspenroll::EnrollmentConsent& c,
                                                       base::WallTime at) {
  std::lock_guard lock(mu_);
  const bool routeSet = HasRouteSet(c);
  if (!ConsentBinding(p, c) || p.Audit.At.IsZero() || at.IsZero() || at < p.Audit.At ||
      !Same(c.TranscriptHash, p.Effective.TranscriptHash) || !Sized(c.TranscriptHash, 32) ||
      !Same(c.BootGeneration, p.Record.BootGeneration) || c.ValidateRouteSetProfile(routeSet))
    return ErrPendingConsentBinding;
  auto head = OpenGeneration(store_, p, c);
  if (!head) return head.error();

  const cspvault::RecordID consentID =
      consentRecordID(p.Record.AttachmentID, p.Record.BootGeneration);
  auto consent = read(consentID);
  if (!consent) return consent.error();
  if (*consent) return ErrPendingConsentExists;

  const cspvault::RecordID stateID =
      enrollmentStateID(p.Record.AttachmentID, p.Record.BootGeneration);
  auto stored = read(stateID);
  if (!stored) return stored.error();
  vaultEnrollmentState next;
  cspvault::Transaction tx;
  tx.Expectations.push_back(*head);
  if (routeSet) {
    auto state = decodeEnrollmentState(*stored);
    if (!state || state->State != kStatePrimaryEndpointWaiting || !NamesEnrollment(*state, p, c) ||
        !Same(state->RouteSet, c.RouteSet) || !Same(state->RouteSetSHA256, c.RouteSetSHA256) ||
        state->WaitingObservation.empty())
      return ErrPrimaryWaitingState;
    next = std::move(*state);
    next.State = std::string(kStateConsentConfirmed);
    next.ConsentRecordHash = Blob(p.Hash);
    tx.Expectations.push_back(Unchanged(stateID, **stored));
  } else {
    if (*stored) return ErrLegacyStateCollision;
    next = FreshState(p, c, kStateConsentConfirmed);
  }
  auto encoded = Encode(next);
  if (!encoded) return encoded.error();
  auto audit = encodeVaultAudit(p.Audit, p.Hash);
  if (!audit) return audit.error();

  tx.Puts.push_back(PutOf(consentID, kConsentRecordKind, p.Encoded));
  tx.Puts.push_back(PutOf(stateID, kEnrollmentStateKind, *encoded));
  tx.Puts.push_back({audit->ID, cspvault::Purpose(kConsentAuditKind.Purpose),
                     kConsentAuditKind.SchemaVersion, std::move(audit->Plaintext)});
  tx.Timestamp = at;
  return commit_(tx);
}

base::Result<RegistrationExchange> VaultPersistence::PrepareRegistrationResponse(
    const PreparedConsent& p, const cspenroll::EnrollmentConsent& c,
    const cspenroll::RegistrationRequest& request, base::ByteView serverSetupSecret,
    base::WallTime at) {
  std::lock_guard lock(mu_);
  if (at.IsZero() || request.Validate(c) || !ConsentBinding(p, c))
    return base::Fail(ErrRegistrationResponse);
  auto head = OpenGeneration(store_, p, c);
  if (!head) return base::Fail(head.error());
  auto requestBytes = Encode(request);
  if (!requestBytes) return base::Fail(requestBytes.error());

  const cspvault::RecordID stateID =
      enrollmentStateID(p.Record.AttachmentID, p.Record.BootGeneration);
  auto stored = read(stateID);
  if (!stored) return base::Fail(stored.error());
  auto state = decodeEnrollmentState(*stored);
  if (!state || !NamesEnrollment(*state, p, c) || state->State != kStateConsentConfirmed ||
      !Same(state->ConsentRecordHash, c.ConsentRecordHash))
    return base::Fail(ErrPendingRegistrationState);
  const bool routeSet = state->HasRouteSet();
  if (c.ValidateRouteSetProfile(routeSet) || !Same(state->RouteSet, c.RouteSet) ||
      !Same(state->RouteSetSHA256, c.RouteSetSHA256))
    return base::Fail(ErrPendingRegistrationRouteSet);

  if (!state->RegistrationRequest.empty() || !state->RegistrationResponse.empty()) {
    cspenroll::RegistrationResponse earlier;
    if (!Same(state->RegistrationRequest, *requestBytes) ||
        cspwire::UnmarshalExact(state->RegistrationResponse, earlier) ||
        earlier.Validate(request) || earlier.ValidateRouteSetProfile(c, routeSet))
      return base::Fail(ErrRegistrationRetryMismatch);
    return RegistrationExchange{std::move(earlier), true};
  }

  cspopaque::Binding binding;
  binding.ClientIdentity = base::ToBytes(c.ClientIdentity.view());
  binding.ServerIdentity = base::ToBytes(c.ServerIdentity.view());
  binding.Context = base::ToBytes(c.Context.view());
  std::copy_n(c.CredentialIdentifier.begin(),
              std::min(c.CredentialIdentifier.size(), binding.CredentialIdentifier.size()),
              binding.CredentialIdentifier.begin());
  auto opaque =
      cspopaque::RegistrationResponseFor(serverSetupSecret, request.OpaqueRequest, binding);
  if (!opaque) return base::Fail(opaque.error());

  cspenroll::RegistrationResponse response;
  cspenroll::SetHeader(response, cspenroll::kKindResponse);
  response.TranscriptHash = request.TranscriptHash;
  response.OfferID = request.OfferID;
  response.EnrollmentID = request.EnrollmentID;
  response.CredentialGeneration = request.CredentialGeneration;
  response.CredentialIdentifier = request.CredentialIdentifier;
  response.RequestHash = request.RequestHash;
  auto responseHash = base::crypto::Sha512(*opaque);
  response.OpaqueResponse = base::NullableBytes(std::move(*opaque));
  response.ResponseHash = base::NullableBytes(base::ByteView(responseHash));
  response.RouteSet = base::NullableBytes(base::ByteView(state->RouteSet));
  response.RouteSetSHA256 = base::NullableBytes(base::ByteView(state->RouteSetSHA256));
  if (state->RouteSet.empty()) response.RouteSet = base::NullableBytes();
  if (state->RouteSetSHA256.empty()) response.RouteSetSHA256 = base::NullableBytes();
  if (response.Validate(request) || response.ValidateRouteSetProfile(c, routeSet))
    return base::Fail(ErrRegistrationResponse);
  auto responseBytes = Encode(response);
  if (!responseBytes) return base::Fail(responseBytes.error());

  state->RegistrationRequest = Blob(*requestBytes);
  state->RegistrationResponse = Blob(*responseBytes);
  auto encoded = Encode(*state);
  if (!encoded) return base::Fail(encoded.error());
  cspvault::Transaction tx;
  tx.Puts.push_back(PutOf(stateID, kEnrollmentStateKind, *encoded));
  tx.Expectations = {*head, Unchanged(stateID, **stored)};
  tx.Timestamp = at;
  if (base::Error err = commit_(tx)) return base::Fail(err);
  return RegistrationExchange{std::move(response), false};
}

}  // namespace cspsupervisor
