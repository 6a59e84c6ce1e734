// Identifiers and the catalog of the supervisor's vault records.
//
// Every supervisor record lives under
//
//   vaultRecordID(label, parts) = SHA-256(label ‖ 0x00 ‖ len64(part₁) ‖ part₁ ‖ …)
//
// with each part's length as 8 big-endian bytes, so that the parts (61 62, 63)
// and (61, 62 63) never meet and an empty part still counts.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/bytes.h"
#include "companion/cspvault/store_types.h"

namespace cspsupervisor {

cspvault::RecordID vaultRecordID(std::string_view label, std::span<const base::ByteView> parts);
cspvault::RecordID vaultRecordID(std::string_view label,
                                 std::initializer_list<base::ByteView> parts);

// One kind of supervisor record: its vault purpose and schema version, the
// label of its identifier, and the domain text in key 1 of its plaintext
// (empty for the kinds that store bytes made elsewhere or have no domain
// field).
struct RecordKind {
  std::string_view Purpose;
  std::uint64_t SchemaVersion;
  std::string_view IDLabel;
  std::string_view Domain;
};

// Identifier parts: attachment ID (32); boot generation (16).
inline constexpr RecordKind kConsentRecordKind{"consent_record", 1, "QS vault consent record id v1",
                                               "QS local consent record v1"};
// Identifier part: the audit's whole plaintext.
inline constexpr RecordKind kConsentAuditKind{"audit_log", 1, "QS vault consent audit id v1",
                                              "QS consent audit v1"};
// Identifier part: the reconciliation request digest (32).
inline constexpr RecordKind kReconciliationAuditKind{"audit_log", 1,
                                                     "QS prepared reconciliation audit id v1",
                                                     "QS prepared reconciliation audit v1"};
inline constexpr RecordKind kReconciliationCleanupKind{"prepared_reconciliation_cleanup", 1,
                                                       "QS prepared reconciliation cleanup id v1",
                                                       "QS prepared reconciliation cleanup v1"};
// Identifier parts: attachment ID (32); boot generation (16).
inline constexpr RecordKind kEnrollmentStateKind{"attachment_state", 1,
                                                 "QS vault attachment enrollment state id v1",
                                                 "QS attachment enrollment state v1"};
// Identifier part: the enrolment ID. The signed receipt's own bytes.
inline constexpr RecordKind kAuthorizedReceiptKind{"authorized_receipt", 1,
                                                   "QS vault authorized receipt id v1", ""};
// Identifier part: the credential identifier. Bytes of the enrolment upload.
inline constexpr RecordKind kOpaqueRegistrationKind{
    "opaque_registration_record", 1, "QS vault OPAQUE registration record id v1", ""};
inline constexpr RecordKind kOpaqueBindingKind{"opaque_binding_record", 1,
                                               "QS vault OPAQUE binding record id v1", ""};
// Identifier parts: "companion"; realm; controller fingerprint; companion
// fingerprint. Its own encoding (cspcredentialhead).
inline constexpr RecordKind kCredentialHeadKind{
    "credential_head", 1, "QS credential head record id v1", "QS credential head v1"};
// Identifier part: the server setup ID (32). The setup's secret bytes.
inline constexpr RecordKind kOpaqueServerSetupKind{"opaque_server_setup", 1,
                                                   "QS vault OPAQUE server setup id v1", ""};
// Identifier part: the channel slot ID (32).
inline constexpr RecordKind kChannelSlotKind{"channel_slot_state", 1, "QS vault channel slot id v1",
                                             "QS channel slot state v1"};
// Identifier part: the operation ID (16). No domain field: key 1 is the ID.
inline constexpr RecordKind kOperationJournalKind{"operation_journal", 6,
                                                  "QS vault operation journal id v1", ""};
// Identifier parts: attachment ID (32); idempotency key (32).
inline constexpr RecordKind kOperationIndexKind{"operation_idempotency_index", 1,
                                                "QS vault operation idempotency index id v1",
                                                "QS operation idempotency index v1"};
// Identifier part: attachment ID (32).
inline constexpr RecordKind kOperationQuotaKind{"operation_owner_quota", 1,
                                                "QS vault operation owner quota id v1",
                                                "QS operation owner quota v1"};

inline constexpr RecordKind kRecordCatalog[] = {
    kConsentRecordKind,         kConsentAuditKind,    kReconciliationAuditKind,
    kReconciliationCleanupKind, kEnrollmentStateKind, kAuthorizedReceiptKind,
    kOpaqueRegistrationKind,    kOpaqueBindingKind,   kCredentialHeadKind,
    kOpaqueServerSetupKind,     kChannelSlotKind,     kOperationJournalKind,
    kOperationIndexKind,        kOperationQuotaKind,
};

// The identifier of one record of a kind from its parts.
inline cspvault::RecordID RecordIDOf(const RecordKind& kind,
                                     std::initializer_list<base::ByteView> parts) {
  return vaultRecordID(kind.IDLabel, parts);
}

}  // namespace cspsupervisor
