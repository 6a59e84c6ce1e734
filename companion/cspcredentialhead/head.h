// The credential head: one small record per pairing of a realm, an agent key
// fingerprint and a companion key fingerprint, naming which credential
// generation of the pairing is active, which is pending (enrolled, not yet used
// for a channel), which is retired (replaced, records not yet collected), up to
// which generation every earlier attempt is closed for good, and a chained
// archive of the audit records of past generations.
//
// Generations only ever grow: a pending graph must be exactly one above the
// highest generation the head has named or closed, and it may not reuse the
// credential identifier or login handle of the active graph it replaces.
//
// The package keeps no state and does no storage; the supervisor stores the head
// as one vault record (purpose "credential_head", schema 1) under RecordID.
// Plain values without locks: a head is changed only by the task holding it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspcredentialhead {

inline constexpr std::string_view kDomain = "QS credential head v1";
inline constexpr std::string_view kRecordIDLabel = "QS credential head record id v1";
inline constexpr std::string_view kAuditArchiveLabel = "QS credential audit archive v1";
inline constexpr std::string_view kCompanionRole = "companion";
inline constexpr std::uint64_t kMaxGeneration = (std::uint64_t(1) << 63) - 1;
inline constexpr std::size_t kMaxRecentAudits = 16;
inline constexpr std::size_t kMaxRealmBytes = 128;
// Largest encoded head a reconciliation snapshot carries.
inline constexpr std::size_t kMaxEncodedHead = 32768;

inline const base::FixedError ErrIdentity{"credential head identity rejected"};
inline const base::FixedError ErrEmptyGraph{"credential head empty graph rejected"};
inline const base::FixedError ErrGraph{"credential head graph rejected"};
inline const base::FixedError ErrRetiredGraph{"credential head retired graph rejected"};
inline const base::FixedError ErrGeneration{"credential head generation rejected"};
inline const base::FixedError ErrReplacementIdentity{
    "credential head replacement identity rejected"};
inline const base::FixedError ErrRetiredGeneration{"credential head retired generation rejected"};
inline const base::FixedError ErrAuditArchive{"credential audit archive rejected"};
inline const base::FixedError ErrAuditSequence{"credential audit sequence rejected"};
inline const base::FixedError ErrAuditReference{"credential audit reference rejected"};
inline const base::FixedError ErrAuditExhausted{"credential audit sequence exhausted"};
inline const base::FixedError ErrHead{"credential head rejected"};
inline const base::FixedError ErrGenerationUnavailable{"credential generation unavailable"};
inline const base::FixedError ErrClosure{"credential generation closure rejected"};
// What the graph rules report; Validate reports it as ErrGraph or ErrRetiredGraph.
inline const base::FixedError ErrGraphRules{"credential graph rejected"};

// One credential generation and the vault records that belong to it. An empty
// graph (Generation 0) has every field zero or empty.
struct Graph {
  std::uint64_t Generation = 0;
  base::NullableBytes CredentialIdentifier;  // 32
  base::NullableBytes LoginHandle;           // 32
  base::NullableBytes EnrollmentID;          // 32
  base::NullableBytes AttachmentID;          // 32
  base::NullableBytes BootGeneration;        // 16
  base::NullableBytes ConsentRecordID;       // empty or 32
  base::NullableBytes AuditRecordID;         // empty or 32
  base::NullableBytes BindingRecordHash;     // 32
  base::NullableBytes ChannelSlotID;         // 32 when active or retired, else empty
  base::NullableBytes RegistrationRecordID;  // empty or 32
  base::NullableBytes BindingRecordID;       // empty or 32
  base::NullableBytes ReceiptRecordID;       // empty or 32
  base::NullableBytes AttachmentStateID;     // empty or 32

  // True when every field is zero or empty (absent or present).
  bool Empty() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    using G = Graph;
    return cspwire::CborRecord(
        Field<&G::Generation>(1), Field<&G::CredentialIdentifier>(2), Field<&G::LoginHandle>(3),
        Field<&G::EnrollmentID>(4), Field<&G::AttachmentID>(5), Field<&G::BootGeneration>(6),
        Field<&G::ConsentRecordID>(7), Field<&G::AuditRecordID>(8), Field<&G::BindingRecordHash>(9),
        Field<&G::ChannelSlotID>(10, kOmitEmpty), Field<&G::RegistrationRecordID>(11, kOmitEmpty),
        Field<&G::BindingRecordID>(12, kOmitEmpty), Field<&G::ReceiptRecordID>(13, kOmitEmpty),
        Field<&G::AttachmentStateID>(14, kOmitEmpty));
  }
};

// One archived audit record.
struct AuditReference {
  std::uint64_t Sequence = 0;              // 1..2^63-1, consecutive over the history
  std::uint64_t CredentialGeneration = 0;  // 1..2^63-1
  base::NullableBytes RecordID;            // 32: the audit record's vault identifier
  base::NullableBytes Digest;              // 32: its committed digest

  static constexpr auto CborFields() {
    using cspwire::Field;
    using A = AuditReference;
    return cspwire::CborRecord(Field<&A::Sequence>(1), Field<&A::CredentialGeneration>(2),
                               Field<&A::RecordID>(3), Field<&A::Digest>(4));
  }
};

struct Head {
  std::string Domain;                        // kDomain
  std::string Realm;                         // 1..128 bytes
  base::NullableBytes AgentFingerprint;      // 32
  base::NullableBytes CompanionFingerprint;  // 32
  Graph Active;
  Graph Pending;
  Graph Retired;
  base::NullableBytes AuditArchiveDigest;    // empty or 32
  std::uint64_t AuditArchiveCount = 0;       // references folded into the digest
  std::vector<AuditReference> RecentAudits;  // at most 16, oldest first
  std::uint64_t ClosedThroughGeneration = 0;

  // A head holding only the domain, the realm and the two fingerprints: where
  // a pairing without a stored head starts.
  static Head New(std::string_view realm, base::ByteView agentFingerprint,
                  base::ByteView companionFingerprint);

  // Every rule, in a fixed order; the first failing one decides: ErrIdentity,
  // ErrEmptyGraph, ErrGraph, ErrRetiredGraph, ErrGeneration,
  // ErrReplacementIdentity, ErrRetiredGeneration, ErrAuditArchive,
  // ErrAuditSequence, ErrAuditReference. No side effects.
  base::Error Validate() const;

  // The highest generation the head has ever named (active, pending, retired,
  // closed through). ErrHead when the head is not valid.
  base::Result<std::uint64_t> GenerationHighWater() const;

  // Raises ClosedThroughGeneration to `generation` (never lowers it), then
  // validates again and returns that result. ErrClosure, with the head
  // unchanged, for a generation outside 1..2^63-1, an invalid head, or a
  // generation not below the pending one.
  base::Error CloseThrough(std::uint64_t generation);

  // Appends an audit reference with the next sequence number; when more than 16
  // remain, folds the oldest into AuditArchiveDigest. ErrAuditReference for
  // generation 0 or an all-zero record identifier or digest (or one not of 32
  // bytes); ErrAuditExhausted when the sequence would pass 2^63-1. The head is
  // not validated here: the next Encode does that.
  base::Error ArchiveAudit(std::uint64_t generation, base::ByteView recordID,
                           base::ByteView digest);

  // True when the head belongs to this pairing: equal realms and fingerprints
  // (compared in constant time). Domain and graphs are not looked at.
  bool Matches(std::string_view realm, base::ByteView agentFingerprint,
               base::ByteView companionFingerprint) const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using cspwire::kOmitEmpty;
    return cspwire::CborRecord(
        Field<&Head::Domain>(1), Field<&Head::Realm>(2), Field<&Head::AgentFingerprint>(3),
        Field<&Head::CompanionFingerprint>(4), Field<&Head::Active>(5), Field<&Head::Pending>(6),
        Field<&Head::Retired>(7), Field<&Head::AuditArchiveDigest>(8, kOmitEmpty),
        Field<&Head::AuditArchiveCount>(9, kOmitEmpty), Field<&Head::RecentAudits>(10, kOmitEmpty),
        Field<&Head::ClosedThroughGeneration>(11, kOmitEmpty));
  }
};

// Validates, then writes the deterministic encoding. Errors: Validate's, the
// encoder's.
base::Result<base::Bytes> Encode(const Head& head);

// Exact decoding followed by Validate. Every failure (unknown key, trailing
// byte, non-canonical form, a broken rule) is ErrHead; no partial head is
// returned.
base::Result<Head> Decode(base::ByteView encoded);

// The generation the next enrollment must use: one above the highest of the
// active, retired and closed-through generations. ErrGenerationUnavailable for
// an invalid head, a pending graph, or no generation left.
base::Result<std::uint64_t> NextGeneration(const Head& head);

// SHA-256("QS credential head record id v1" ‖ 0x00 ‖ part(role) ‖ part(realm)
// ‖ part(agent fingerprint) ‖ part(companion fingerprint)), where part(x) is x's
// length as 8 bytes big-endian followed by x. Callers pass kCompanionRole.
std::array<std::uint8_t, 32> RecordID(std::string_view role, std::string_view realm,
                                      base::ByteView agentFingerprint,
                                      base::ByteView companionFingerprint);

}  // namespace cspcredentialhead
