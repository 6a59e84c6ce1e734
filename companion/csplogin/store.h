// Store: what the login flow asks of the companion's durable login records.
//
// When the flow accepts a verified login intent it calls Resolve with its boot
// generation and the acceptance time; the answer is the enrolled agent's login
// material (BindingRecord) and the channel the login will create or renew
// (ChannelPlan). After the agent's acknowledgement has been verified it calls
// CommitChannel with a DurableCommit filled from that record and plan, the
// intent and offer identifiers, its boot generation and the login transcript
// hash. Any error of either operation makes the flow answer
// "LOGIN_UNAVAILABLE"; a failed commit leaves the login failed closed, and a
// successful one means the commit is durable.
//
// The flow trusts nothing in a resolution: it validates record and plan
// against the intent before it makes an offer. Implementations serialise
// their own operations; the flow calls them holding none of its locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspidentity/public_id.h"
#include "companion/csplogin/login.h"
#include "companion/cspopaque/binding.h"

namespace csplogin {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;
using Bytes64 = std::array<std::uint8_t, 64>;

struct AuthorizationResourceQuota {
  std::uint64_t MaximumProcesses = 0;
  std::uint64_t MaximumQueuedCalls = 0;
  std::uint64_t MaximumOutputBytes = 0;
  std::uint64_t MaximumArtifactBytes = 0;
  friend bool operator==(const AuthorizationResourceQuota&,
                         const AuthorizationResourceQuota&) = default;
};

struct AuthorizationClassification {
  std::string Capability;
  std::string Class;
  friend bool operator==(const AuthorizationClassification&,
                         const AuthorizationClassification&) = default;
};

// The grant the agent holds, as its local consent recorded it.
struct AuthorizationRecord {
  cspidentity::PublicID ControllerPublicID;
  std::string Profile;
  Bytes32 RequestedGrantHash{};
  Bytes32 EndpointIdentity{};
  Bytes32 CompanionIdentity{};
  cspidentity::PublicID CompanionPublicID;
  std::string CompanionName;
  std::vector<std::string> EffectiveCapabilities;
  std::string Workspace;
  std::vector<std::string> AllowedRoots;
  AuthorizationResourceQuota Quota;
  std::string PrivilegeLevel;
  std::vector<std::string> SupervisorRights;
  std::vector<std::string> RevocationRights;
  std::vector<std::string> GlobalResourceRights;
  std::vector<AuthorizationClassification> Classifications;
  std::uint64_t GrantVersion = 0;
  std::string Lifetime;  // "bounded" or "until_local_revocation"
  std::uint64_t AuthorizationExpiryMS = 0;
  std::uint64_t AuthorizedAtMS = 0;
  std::uint64_t IdleWindowMS = 0;
  std::uint64_t ReconnectWindowMS = 0;
  std::uint64_t ResumptionWindowMS = 0;
  Bytes32 ConsentTranscriptHash{};
};

// The enrolled agent's login material. In memory only; the two secrets are
// the caller's copies.
struct BindingRecord {
  Bytes32 LoginHandle{};
  std::string Realm;
  cspidentity::PublicID AgentPublicID;
  std::string AgentDisplayName;
  base::Bytes AgentPublicKey;  // Ed25519, 32 bytes
  cspidentity::PublicID CompanionPublicID;
  std::uint64_t CredentialGeneration = 0;
  base::Bytes BindingRecordBytes;  // the stored OPAQUE binding record as enrolled
  cspopaque::Binding OpaqueBinding;
  base::SecretBytes RegistrationRecord;  // 192 bytes
  base::SecretBytes ServerSetupSecret;
  Bytes32 ConsentRecordHash{};
  Bytes32 EffectiveGrantDigest{};
  AuthorizationRecord Authorization;
  // Recovery status 1 only; zero or empty otherwise.
  Bytes32 RecoveryEnrollmentID{};
  Bytes32 RecoveryCommitNonce{};
  Bytes32 RecoveryReceiptHash{};
  base::Bytes RecoveryAuthorizedBytes;  // the encoded authorized receipt
};

// The channel a login will create or renew.
struct ChannelPlan {
  Bytes32 AttachmentID{};
  Bytes32 RetiredAttachmentID{};        // zero: the login retires no enrollment
  Bytes32 RecoveryRouteAttachmentID{};  // status 2 only; zero: none
  Bytes32 ChannelSlotID{};
  std::uint64_t ExpectedChannelGeneration = 0;  // 0: a new slot
  std::uint64_t ChannelGeneration = 0;          // ExpectedChannelGeneration + 1
  bool LocalYRequired = false;
  // 0 neutral, 1 committed enrollment completed by this login, 2 an enrollment
  // that cannot be confirmed (never committed).
  std::uint64_t RecoveryStatus = 0;
  std::uint64_t CredentialHeadRecordGeneration = 0;  // 0: no head at resolution
  Bytes32 CredentialHeadCommittedDigest{};
};

struct Resolution {
  BindingRecord Record;
  ChannelPlan Plan;
};

// What a finished login commits; fields in the order the flow fills them.
struct DurableCommit {
  Bytes32 LoginHandle{};
  Bytes32 LoginIntentID{};
  Bytes32 LoginOfferID{};
  Bytes32 AttachmentID{};
  Bytes32 RetiredAttachmentID{};
  std::uint64_t RecoveryStatus = 0;
  Bytes32 ChannelSlotID{};
  std::uint64_t ExpectedChannelGeneration = 0;
  std::uint64_t ChannelGeneration = 0;
  Bytes16 BootGeneration{};
  Bytes64 TranscriptHash{};
  Bytes32 ConsentRecordHash{};
  Bytes32 EffectiveGrantDigest{};
  std::uint64_t CredentialHeadRecordGeneration = 0;
  Bytes32 CredentialHeadCommittedDigest{};
};

class Store {
 public:
  virtual ~Store() = default;

  // Records the committed channel durably.
  virtual base::Error CommitChannel(const DurableCommit& commit) = 0;

  // The enrolled agent's records for a verified intent and the plan of its
  // channel. `bootGeneration` is the flow's (16 bytes), `now` the acceptance
  // time.
  virtual base::Result<Resolution> Resolve(const LoginIntentBody& intent,
                                           base::ByteView bootGeneration, base::WallTime now) = 0;
};

}  // namespace csplogin
