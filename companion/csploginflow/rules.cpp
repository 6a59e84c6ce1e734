#include <algorithm>
#include <array>
#include <string_view>

#include "base/ct.h"
#include "companion/csploginflow/records.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/join.h"

namespace csploginflow {

using base::ByteView;
using base::Error;

namespace {

constexpr std::uint64_t kMaxInt63 = (std::uint64_t(1) << 63) - 1;

template <std::size_t N>
bool zero(const std::array<std::uint8_t, N>& a) {
  return base::crypto::IsAllZero(ByteView(a));
}
template <std::size_t N>
bool same(const std::array<std::uint8_t, N>& a, ByteView b) {
  return b.size() == N && base::crypto::ConstantTimeEqual(ByteView(a), b);
}

// 1..512 bytes each, strictly ascending.
bool sortedTexts(const std::vector<std::string>& list, std::size_t max) {
  if (list.size() > max) return false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].empty() || list[i].size() > 512) return false;
    if (i > 0 && !(list[i - 1] < list[i])) return false;
  }
  return true;
}

bool knownClass(std::string_view c) {
  static constexpr std::array<std::string_view, 6> kClasses = {
      "attachment_internal", "workspace_structured", "host_observing",
      "host_mutating",       "free_execution",       "privileged_global"};
  return std::find(kClasses.begin(), kClasses.end(), c) != kClasses.end();
}

bool noRecoveryData(const BindingRecord& r) {
  return zero(r.RecoveryEnrollmentID) && zero(r.RecoveryCommitNonce) &&
         zero(r.RecoveryReceiptHash) && r.RecoveryAuthorizedBytes.empty();
}

bool firstChannelOfAttachment(const ChannelPlan& p) {
  return p.ExpectedChannelGeneration == 0 && p.ChannelGeneration == 1 && p.LocalYRequired;
}

// Rule 18: the plan against the kind of login the intent asks for.
Error validateKind(const csplogin::LoginIntentBody& intent, const ChannelPlan& plan) {
  if (intent.RecoveryEnrollmentID.size() == 32) {
    if (!firstChannelOfAttachment(plan) || (plan.RecoveryStatus != 1 && plan.RecoveryStatus != 2))
      return ErrRecoveryPlan;
    const bool retires = !zero(plan.RetiredAttachmentID);
    if ((plan.RecoveryStatus == 1) != retires) return ErrRecoveryRetirementPlan;
    return {};
  }
  const bool attachmentHint = intent.AttachmentHint.size() == 32;
  const bool slotHint = intent.ChannelSlotHint.size() == 32;
  if (attachmentHint && slotHint) {
    if (!same(plan.AttachmentID, intent.AttachmentHint.view()) ||
        !same(plan.ChannelSlotID, intent.ChannelSlotHint.view()) ||
        plan.ExpectedChannelGeneration < 1 || plan.RecoveryStatus != 0)
      return ErrRekeyPlan;
    return {};
  }
  if (attachmentHint) {
    if (!same(plan.AttachmentID, intent.AttachmentHint.view()) || !firstChannelOfAttachment(plan) ||
        plan.RecoveryStatus != 0)
      return ErrAdditionalChannelPlan;
    return {};
  }
  if (!firstChannelOfAttachment(plan) || plan.RecoveryStatus != 0) return ErrNewAttachmentPlan;
  return {};
}

}  // namespace

Error validateAuthorization(cspidentity::PublicID agentPublicID, const AuthorizationRecord& a) {
  const bool projection =
      a.ControllerPublicID == agentPublicID && !a.Profile.empty() && !zero(a.RequestedGrantHash) &&
      a.GrantVersion != 0 && !zero(a.EndpointIdentity) && !zero(a.CompanionIdentity) &&
      a.CompanionPublicID.Validate().ok() && !a.CompanionName.empty() &&
      a.CompanionName.size() <= 80 && !a.Workspace.empty() && !a.PrivilegeLevel.empty() &&
      (a.Lifetime == "bounded" || a.Lifetime == "until_local_revocation") &&
      (a.Lifetime != "bounded" || a.AuthorizationExpiryMS != 0) &&
      a.AuthorizationExpiryMS <= kMaxInt63 && a.IdleWindowMS <= kMaxInt63 &&
      a.ReconnectWindowMS <= kMaxInt63 && a.ResumptionWindowMS <= kMaxInt63 &&
      a.AuthorizedAtMS >= 1 && a.AuthorizedAtMS <= kMaxInt63 && !zero(a.ConsentTranscriptHash);
  if (!projection) return ErrAuthorizationProjection;
  bool lists = sortedTexts(a.EffectiveCapabilities, 256) && sortedTexts(a.AllowedRoots, 64) &&
               sortedTexts(a.SupervisorRights, 64) && sortedTexts(a.RevocationRights, 64) &&
               sortedTexts(a.GlobalResourceRights, 64) && a.Classifications.size() <= 256;
  for (std::size_t i = 0; lists && i < a.Classifications.size(); ++i) {
    const AuthorizationClassification& c = a.Classifications[i];
    lists = !c.Capability.empty() && knownClass(c.Class) &&
            (i == 0 || a.Classifications[i - 1].Capability < c.Capability);
  }
  return lists ? Error() : ErrAuthorizationLists;
}

Error validateResolution(const csplogin::LoginIntentBody& intent, const BindingRecord& r,
                         const ChannelPlan& plan, const cspidentity::Binding& companion) {
  // 1-4: the parties.
  if (cspidentity::Realm(r.Realm).Validate() || r.Realm != companion.Realm.text() ||
      r.Realm != intent.Realm)
    return ErrResolution;
  if (r.AgentPublicID.Validate() || r.AgentPublicID.Wire() != intent.AgentPublicID ||
      r.AgentDisplayName != intent.AgentDisplayName)
    return ErrResolution;
  if (r.CompanionPublicID != companion.PublicID || r.AgentPublicKey.size() != 32 ||
      intent.AgentPublicKey.size() != 32 ||
      !base::crypto::ConstantTimeEqual(r.AgentPublicKey, intent.AgentPublicKey.view()))
    return ErrResolution;
  if (zero(r.LoginHandle) || !same(r.LoginHandle, intent.LoginHandle.view())) return ErrResolution;
  // 5-7: the credential and the grant.
  if (r.CredentialGeneration == 0 || r.BindingRecordBytes.empty() || r.OpaqueBinding.Validate())
    return ErrResolution;
  if (r.RegistrationRecord.size() != 192 || r.ServerSetupSecret.empty() ||
      zero(r.ConsentRecordHash) || zero(r.EffectiveGrantDigest))
    return ErrResolution;
  if (validateAuthorization(r.AgentPublicID, r.Authorization)) return ErrResolution;
  // 8-9: the plan's identifiers and generations.
  if (zero(plan.AttachmentID) || zero(plan.ChannelSlotID)) return ErrResolution;
  if (plan.ChannelGeneration == 0 || plan.ChannelGeneration != plan.ExpectedChannelGeneration + 1 ||
      plan.RecoveryStatus > 2)
    return ErrResolution;
  // 10-11: identity and grant.
  auto agentFingerprint = cspwire::JoinFingerprint(r.AgentPublicKey);
  if (!agentFingerprint || !same(*agentFingerprint, intent.AgentFingerprint.view()))
    return ErrIdentityOrGrant;
  if (!same(r.EffectiveGrantDigest, intent.RequestedGrantDigest.view())) return ErrIdentityOrGrant;
  // 12-13: the OPAQUE identities.
  cspopaque::ClientIdentity client;
  cspopaque::ServerIdentity server;
  cspopaque::Context context;
  if (cspwire::UnmarshalExact(r.OpaqueBinding.ClientIdentity, client) ||
      cspwire::UnmarshalExact(r.OpaqueBinding.ServerIdentity, server) ||
      cspwire::UnmarshalExact(r.OpaqueBinding.Context, context) || client.Realm != intent.Realm ||
      server.Realm != intent.Realm || context.Realm != intent.Realm)
    return ErrOpaqueIdentityBinding;
  if (!same(*agentFingerprint, client.Fingerprint.view()) ||
      server.Fingerprint.size() != companion.Fingerprint.size() ||
      !base::crypto::ConstantTimeEqual(server.Fingerprint.view(), companion.Fingerprint.view()) ||
      context.CredentialGeneration != r.CredentialGeneration)
    return ErrOpaqueIdentityBinding;
  // 14-16: recovery data and route.
  if (plan.RecoveryStatus == 1 &&
      (zero(r.RecoveryEnrollmentID) || zero(r.RecoveryCommitNonce) || zero(r.RecoveryReceiptHash) ||
       r.RecoveryAuthorizedBytes.empty()))
    return ErrRecovery;
  if (plan.RecoveryStatus != 1 && !noRecoveryData(r)) return ErrUnexpectedRecoveryData;
  if (plan.RecoveryStatus != 2 && !zero(plan.RecoveryRouteAttachmentID))
    return ErrUnexpectedRecoveryRoute;
  // 17: a retirement.
  if (!zero(plan.RetiredAttachmentID) &&
      (base::crypto::ConstantTimeEqual(ByteView(plan.RetiredAttachmentID),
                                       ByteView(plan.AttachmentID)) ||
       !intent.AttachmentHint.empty() || !firstChannelOfAttachment(plan)))
    return ErrRetiredAttachmentPlan;
  // 18: the kind of login.
  return validateKind(intent, plan);
}

BindingRecord cloneRecord(const BindingRecord& r) {
  BindingRecord c;
  c.LoginHandle = r.LoginHandle;
  c.Realm = std::string(r.Realm);
  c.AgentPublicID = r.AgentPublicID;
  c.AgentDisplayName = std::string(r.AgentDisplayName);
  c.AgentPublicKey = base::Bytes(r.AgentPublicKey);
  c.CompanionPublicID = r.CompanionPublicID;
  c.CredentialGeneration = r.CredentialGeneration;
  c.BindingRecordBytes = base::Bytes(r.BindingRecordBytes);
  c.OpaqueBinding.ClientIdentity = base::Bytes(r.OpaqueBinding.ClientIdentity);
  c.OpaqueBinding.ServerIdentity = base::Bytes(r.OpaqueBinding.ServerIdentity);
  c.OpaqueBinding.Context = base::Bytes(r.OpaqueBinding.Context);
  c.OpaqueBinding.CredentialIdentifier = r.OpaqueBinding.CredentialIdentifier;
  c.RegistrationRecord = r.RegistrationRecord.Clone();
  c.ServerSetupSecret = r.ServerSetupSecret.Clone();
  c.ConsentRecordHash = r.ConsentRecordHash;
  c.EffectiveGrantDigest = r.EffectiveGrantDigest;
  c.Authorization = r.Authorization;  // strings and vectors copy their storage
  c.RecoveryEnrollmentID = r.RecoveryEnrollmentID;
  c.RecoveryCommitNonce = r.RecoveryCommitNonce;
  c.RecoveryReceiptHash = r.RecoveryReceiptHash;
  c.RecoveryAuthorizedBytes = base::Bytes(r.RecoveryAuthorizedBytes);
  return c;
}

}  // namespace csploginflow
