// Login resolution: the stored records behind a login intent and the plan of
// its channel. Reads only; every failure leaves as "login unavailable".
#include "base/hash.h"
#include "companion/cspenroll/receipt.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/login_errors.h"
#include "companion/cspsupervisor/login_graph.h"
#include "companion/cspsupervisor/login_internal.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_login_store_internal.h"
#include "companion/cspwire/join.h"

namespace cspsupervisor {

using namespace login_internal;
using csplogin::Bytes32;

namespace {

bool SameGraph(const cspcredentialhead::Graph& g, const cspenroll::OpaqueBindingRecord& b,
               base::ByteView bindingHash) {
  return g.Generation != 0 && g.Generation == b.CredentialGeneration &&
         CtSame(g.CredentialIdentifier, b.CredentialIdentifier) &&
         CtSame(g.LoginHandle, b.LoginHandle) && CtSame(g.BindingRecordHash, bindingHash);
}

csplogin::AuthorizationRecord AuthorizationOf(const ConsentRecord& c) {
  csplogin::AuthorizationRecord a;
  a.ControllerPublicID = c.ControllerPublicID;
  a.Profile = c.Profile;
  a.RequestedGrantHash = Fixed<32>(c.RequestedGrantHash);
  a.EndpointIdentity = Fixed<32>(c.EndpointIdentity);
  a.CompanionIdentity = Fixed<32>(c.CompanionIdentity);
  a.CompanionPublicID = c.CompanionPublicID;
  a.CompanionName = c.CompanionName;
  a.EffectiveCapabilities = c.EffectiveCapabilities;
  a.Workspace = c.Workspace;
  a.AllowedRoots = c.AllowedRoots;
  a.Quota = {c.Quota.MaximumProcesses, c.Quota.MaximumQueuedCalls, c.Quota.MaximumOutputBytes,
             c.Quota.MaximumArtifactBytes};
  a.PrivilegeLevel = c.PrivilegeLevel;
  a.SupervisorRights = c.SupervisorRights;
  a.RevocationRights = c.RevocationRights;
  a.GlobalResourceRights = c.GlobalResourceRights;
  for (const auto& k : c.Classifications) a.Classifications.push_back({k.Capability, k.Class});
  a.GrantVersion = c.GrantVersion;
  a.Lifetime = c.Lifetime;
  a.AuthorizationExpiryMS = c.AuthorizationExpiryMS;
  a.AuthorizedAtMS = c.AuthorizedAtMS;
  a.IdleWindowMS = c.IdleWindowMS;
  a.ReconnectWindowMS = c.ReconnectWindowMS;
  a.ResumptionWindowMS = c.ResumptionWindowMS;
  a.ConsentTranscriptHash = Fixed<32>(c.TranscriptHash);
  return a;
}

}  // namespace

base::Error validateVaultLoginIdentity(base::ByteView consentBytes, base::WallTime now,
                                       const csplogin::LoginIntentBody& intent,
                                       const cspenroll::OpaqueBindingRecord& b,
                                       const ConsentRecord& c) {
  auto agent = cspwire::JoinFingerprint(intent.AgentPublicKey.view());
  auto nowMS = now.UnixMillis();
  const bool ok =
      b.ConsentRecordHash.size() == 32 &&
      CtSame(b.ConsentRecordHash, consentRecordDigest(consentBytes)) && b.Realm == intent.Realm &&
      b.AgentPublicID.Wire() == intent.AgentPublicID &&
      b.CompanionPublicID.Wire() == intent.CompanionPublicID &&
      b.AgentDisplayName == intent.AgentDisplayName && agent.has_value() &&
      CtSame(*agent, b.AgentFingerprint) && CtSame(*agent, c.ControllerIdentity) &&
      CtSame(b.CompanionFingerprint, c.CompanionIdentity) &&
      Same(b.BootGeneration, c.BootGeneration) && Same(b.TranscriptHash, c.TranscriptHash) &&
      c.Realm.text() == b.Realm && c.ControllerPublicID == b.AgentPublicID &&
      c.CompanionPublicID == b.CompanionPublicID && c.ControllerName == b.AgentDisplayName &&
      c.CompanionName == b.CompanionDisplayName && CtSame(c.GrantHash, b.EffectiveGrantDigest) &&
      CtSame(intent.RequestedGrantDigest, b.EffectiveGrantDigest) && nowMS.has_value() &&
      (c.AuthorizationExpiryMS == 0 ||
       static_cast<std::int64_t>(c.AuthorizationExpiryMS) >= *nowMS);
  return ok ? base::Error() : ErrLoginIdentity;
}

RecoveryDecision VaultLoginStore::Resolver::recoveryStatus() const {
  RecoveryDecision out;  // status 2 unless every check holds
  const cspenroll::OpaqueBindingRecord& b = binding.Record;
  auto receipt =
      ReadKind(*in.Vault, RecordIDOf(kAuthorizedReceiptKind, {intent.RecoveryEnrollmentID}),
               kAuthorizedReceiptKind);
  if (!receipt) return out;
  auto verified = cspenroll::VerifyAuthorizedReceipt(receipt->Plaintext.view(), in.CompanionPublic);
  if (!verified) return out;
  const cspenroll::AuthorizedReceiptBody& r = verified->Body;
  if (!CtSame(verified->ReceiptHash, intent.RecoveryReceiptHash) ||
      !Same(r.EnrollmentID, intent.RecoveryEnrollmentID) ||
      !Same(r.ClientCommitNonce, intent.RecoveryCommitNonce) ||
      !Same(r.LoginHandle, b.LoginHandle) || !Same(r.ConsentRecordHash, b.ConsentRecordHash) ||
      !Same(r.EffectiveGrantDigest, b.EffectiveGrantDigest) ||
      r.CredentialGeneration != b.CredentialGeneration)
    return out;
  out.RouteAttachment = Fixed<32>(r.AttachmentID);
  const cspvault::RecordID stateID = enrollmentStateID(r.AttachmentID, b.BootGeneration);
  auto s = loadEnrollmentState(*in.Vault, stateID);
  if (!s || validateEnrollmentStateGraph(in, consent.Bytes.view(), *s, b, consent.Record) ||
      s->State != kStateAwaitingAgentAck || !Same(s->EnrollmentID, intent.RecoveryEnrollmentID) ||
      !Same(s->ReceiptHash, intent.RecoveryReceiptHash))
    return out;
  auto nowMS = now.UnixMillis();
  if (now.IsZero() || !nowMS || s->AckDeadlineMS == 0 ||
      static_cast<std::int64_t>(s->AckDeadlineMS) < *nowMS)
    return out;
  out.Status = 1;
  out.RetiredAttachment = out.RouteAttachment;
  out.RouteAttachment = {};
  return out;
}

void VaultLoginStore::Resolver::newSlot(csplogin::ChannelPlan& plan) const {
  random.Fill(plan.ChannelSlotID);
  plan.ExpectedChannelGeneration = 0;
  plan.ChannelGeneration = 1;
  plan.LocalYRequired = true;
}

base::Result<csplogin::ChannelPlan> VaultLoginStore::Resolver::resolvePlan() const {
  csplogin::ChannelPlan plan;
  if (intent.RecoveryEnrollmentID.size() == 32) {
    const RecoveryDecision d = recoveryStatus();
    plan.RecoveryStatus = d.Status;
    plan.RecoveryRouteAttachmentID = d.RouteAttachment;
    if (d.Status == 1) plan.RetiredAttachmentID = d.RetiredAttachment;
    random.Fill(plan.AttachmentID);
    newSlot(plan);
    return plan;
  }
  if (intent.AttachmentHint.size() == 32) {
    plan.AttachmentID = Fixed<32>(intent.AttachmentHint);
    if (intent.ChannelSlotHint.size() == 32) {
      plan.ChannelSlotID = Fixed<32>(intent.ChannelSlotHint);
      auto slot = loadSlot(*in.Vault, intent.ChannelSlotHint);
      if (!slot || !Same(slot->AttachmentID, intent.AttachmentHint) ||
          !Same(slot->BootGeneration, boot) || slot->ChannelGeneration >= csplogin::kMaxGeneration)
        return base::Fail(ErrRekeySlot);
      plan.ExpectedChannelGeneration = slot->ChannelGeneration;
      plan.ChannelGeneration = slot->ChannelGeneration + 1;
      plan.LocalYRequired = false;
      return plan;
    }
    if (!hasCurrentAttachment(*in.Vault, intent.AttachmentHint, boot))
      return base::Fail(ErrAttachmentUnavailable);
    newSlot(plan);
    return plan;
  }
  auto found = normalLoginEnrollmentAttachment(in, consent.Bytes.view(), now, false, binding,
                                               consent.Record, boot);
  if (!found) return base::Fail(ErrEnrollmentRecoveryState);
  if (found->Found)
    plan.AttachmentID = found->AttachmentID;
  else
    random.Fill(plan.AttachmentID);
  plan.RetiredAttachmentID = found->RetiredAttachmentID;
  newSlot(plan);
  return plan;
}

base::Result<csplogin::Resolution> VaultLoginStore::Resolver::run() {
  if (intent.Validate() || boot.size() != 16 || base::crypto::IsAllZero(boot) || now.IsZero())
    return base::Fail(ErrResolveIntent);
  auto b = findBinding(*in.Vault, intent.LoginHandle);
  if (!b) return base::Fail(b.error());
  binding = std::move(*b);
  const cspenroll::OpaqueBindingRecord& rec = binding.Record;
  auto c = findConsent(*in.Vault, rec.ConsentRecordHash);
  if (!c) return base::Fail(c.error());
  consent = std::move(*c);
  if (base::Error err =
          validateVaultLoginIdentity(consent.Bytes.view(), now, intent, rec, consent.Record))
    return base::Fail(err);
  const auto bindingHash = base::crypto::Sha256(binding.Bytes);

  auto head = loadCompanionCredentialHead(*in.Vault, rec.Realm, rec.AgentFingerprint,
                                          rec.CompanionFingerprint);
  if (!head) return base::Fail(head.error());
  if (head->Exists && !SameGraph(head->Head.Active, rec, bindingHash) &&
      !SameGraph(head->Head.Pending, rec, bindingHash))
    return base::Fail(ErrResolveHead);

  auto registration =
      ReadKind(*in.Vault, RecordIDOf(kOpaqueRegistrationKind, {rec.CredentialIdentifier}),
               kOpaqueRegistrationKind);
  if (!registration || registration->Plaintext.size() != cspenroll::kOpaqueRecordSize ||
      !CtSame(base::crypto::Sha512(registration->Plaintext.view()), rec.RegistrationRecordHash))
    return base::Fail(ErrResolveRegistration);
  auto setup = ReadKind(*in.Vault, RecordIDOf(kOpaqueServerSetupKind, {rec.ServerSetupID}),
                        kOpaqueServerSetupKind);
  if (!setup) return base::Fail(ErrResolveSetup);
  cspopaque::Binding opaque;
  opaque.ClientIdentity = base::ToBytes(rec.ClientIdentity.view());
  opaque.ServerIdentity = base::ToBytes(rec.ServerIdentity.view());
  opaque.Context = base::ToBytes(rec.Context.view());
  opaque.CredentialIdentifier = Fixed<32>(rec.CredentialIdentifier);
  auto loaded = cspopaque::ValidateServerSetup(setup->Plaintext.view(), opaque);
  if (!loaded || !Same(loaded->ID, rec.ServerSetupID) ||
      loaded->Public.Generation != rec.ServerSetupGeneration)
    return base::Fail(ErrResolveSetup);

  auto plan = resolvePlan();
  if (!plan) return base::Fail(plan.error());
  if (head->Exists) {
    plan->CredentialHeadRecordGeneration = head->Loaded.AAD.RecordGeneration;
    plan->CredentialHeadCommittedDigest = head->Loaded.Digest;
  }

  csplogin::Resolution out;
  csplogin::BindingRecord& r = out.Record;
  r.LoginHandle = Fixed<32>(rec.LoginHandle);
  r.Realm = rec.Realm;
  r.AgentPublicID = rec.AgentPublicID;
  r.AgentDisplayName = rec.AgentDisplayName;
  r.AgentPublicKey = base::ToBytes(intent.AgentPublicKey.view());
  r.CompanionPublicID = rec.CompanionPublicID;
  r.CredentialGeneration = rec.CredentialGeneration;
  r.BindingRecordBytes = binding.Bytes;
  r.OpaqueBinding = std::move(opaque);
  r.RegistrationRecord = registration->Plaintext.Clone();
  r.ServerSetupSecret = setup->Plaintext.Clone();
  r.ConsentRecordHash = Fixed<32>(rec.ConsentRecordHash);
  r.EffectiveGrantDigest = Fixed<32>(rec.EffectiveGrantDigest);
  r.Authorization = AuthorizationOf(consent.Record);
  if (plan->RecoveryStatus == 1) {
    r.RecoveryEnrollmentID = Fixed<32>(intent.RecoveryEnrollmentID);
    r.RecoveryCommitNonce = Fixed<32>(intent.RecoveryCommitNonce);
    r.RecoveryReceiptHash = Fixed<32>(intent.RecoveryReceiptHash);
    auto receipt =
        ReadKind(*in.Vault, RecordIDOf(kAuthorizedReceiptKind, {intent.RecoveryEnrollmentID}),
                 kAuthorizedReceiptKind);
    if (!receipt) return base::Fail(ErrResolveReceipt);
    r.RecoveryAuthorizedBytes = base::ToBytes(receipt->Plaintext.view());
  }
  out.Plan = *plan;
  return out;
}

base::Result<csplogin::Resolution> VaultLoginStore::Resolve(const csplogin::LoginIntentBody& intent,
                                                            base::ByteView bootGeneration,
                                                            base::WallTime now) {
  auto inner = resolveDetailed(intent, bootGeneration, now);
  if (!inner) return base::Fail(ErrLoginUnavailable);
  return inner;
}

base::Result<csplogin::Resolution> VaultLoginStore::resolveDetailed(
    const csplogin::LoginIntentBody& intent, base::ByteView bootGeneration, base::WallTime now) {
  std::lock_guard lock(persistence_->mu_);
  Resolver r{graphInputs(), intent, bootGeneration, now, *random_, {}, {}};
  return r.run();
}

}  // namespace cspsupervisor
