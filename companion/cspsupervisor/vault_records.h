// The plaintexts of the supervisor's own bookkeeping records: the consent
// audit, the journal's idempotency index and its per-attachment owner quota.
// Byte fields are base::NullableBytes so that a stored record of the wrong
// shape decodes and is then refused by its reader's checks.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspvault/store_types.h"
#include "companion/cspwire/cbor.h"

namespace cspsupervisor {

struct vaultConsentAudit {
  std::string Domain;              // "QS consent audit v1"
  base::NullableBytes Attachment;  // 32, not all zero
  std::string Action;              // "authorized" or "denied"
  std::string Reason;              // empty for a consent
  std::uint64_t TimestampMS = 0;
  base::NullableBytes ConsentHash;  // 32; zeros for a denial

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = vaultConsentAudit;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::Attachment>(2), Field<&R::Action>(3),
                               Field<&R::Reason>(4), Field<&R::TimestampMS>(5),
                               Field<&R::ConsentHash>(6));
  }
};

struct vaultOperationIndex {
  std::string Domain;                  // "QS operation idempotency index v1"
  base::NullableBytes AttachmentID;    // 32
  base::NullableBytes IdempotencyKey;  // 32
  base::NullableBytes OperationID;     // 16

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = vaultOperationIndex;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::AttachmentID>(2),
                               Field<&R::IdempotencyKey>(3), Field<&R::OperationID>(4));
  }
};

struct vaultOperationOwnerQuota {
  std::string Domain;                // "QS operation owner quota v1"
  base::NullableBytes AttachmentID;  // 32
  std::uint64_t Count = 0;           // journal records of the attachment, 1 to 4096

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = vaultOperationOwnerQuota;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::AttachmentID>(2),
                               Field<&R::Count>(3));
  }
};

// A stored index or quota record decoded exactly and carrying its domain, with
// the identifier its content names; the shape checks of its readers follow.
// Errors: those of cspwire::UnmarshalExact, or a bare error for a foreign
// domain (callers replace it with their own text).
base::Result<vaultOperationIndex> decodeOperationIndex(base::ByteView plaintext);
base::Result<vaultOperationOwnerQuota> decodeOperationQuota(base::ByteView plaintext);

}  // namespace cspsupervisor
