// The login records as found in the vault: the channel slot record, and the
// lookups that login resolution, channel commits and reconciliation share.
// There is no index: each lookup walks the manifest and loads every record of
// its purpose, and one malformed record of a scanned purpose fails the
// lookup (and so every login). Internal to the package; every caller holds
// the VaultPersistence mutex. None of them writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspenroll/records.h"
#include "companion/cspsupervisor/consent_records.h"
#include "companion/cspsupervisor/enrollment_graph.h"
#include "companion/cspvault/store.h"
#include "companion/cspwire/cbor.h"

namespace cspsupervisor {

// One login channel's slot: purpose "channel_slot_state", schema 1, under
// vaultRecordID("QS vault channel slot id v1", ChannelSlotID).
struct vaultChannelSlot {
  std::string Domain;                        // "QS channel slot state v1"
  base::NullableBytes LoginHandle;           // 32
  base::NullableBytes AttachmentID;          // 32
  base::NullableBytes ChannelSlotID;         // 32
  std::uint64_t ChannelGeneration = 0;       // 1 for a new slot, +1 per rekey
  base::NullableBytes BootGeneration;        // 16
  base::NullableBytes TranscriptHash;        // 64
  base::NullableBytes ConsentRecordHash;     // 32
  base::NullableBytes EffectiveGrantDigest;  // 32
  base::NullableBytes LoginIntentID;         // 32
  base::NullableBytes LoginOfferID;          // 32
  std::uint64_t CommittedAtMS = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = vaultChannelSlot;
    return cspwire::CborRecord(Field<&S::Domain>(1), Field<&S::LoginHandle>(2),
                               Field<&S::AttachmentID>(3), Field<&S::ChannelSlotID>(4),
                               Field<&S::ChannelGeneration>(5), Field<&S::BootGeneration>(6),
                               Field<&S::TranscriptHash>(7), Field<&S::ConsentRecordHash>(8),
                               Field<&S::EffectiveGrantDigest>(9), Field<&S::LoginIntentID>(10),
                               Field<&S::LoginOfferID>(11), Field<&S::CommittedAtMS>(12));
  }
};

cspvault::RecordID channelSlotID(base::ByteView slot);

// The record under `id` (padded with zeros to 32 bytes) when it is live and
// of `purpose`.
std::optional<cspvault::LoadedRecord> getManifestRecord(const cspvault::Store& store,
                                                        base::ByteView id,
                                                        std::string_view purpose);

struct FoundBinding {
  base::Bytes Bytes;  // the stored plaintext
  cspenroll::OpaqueBindingRecord Record;
};

// The one binding record with this login handle. Errors: ErrBindingGraph (any
// binding record of the vault malformed, under a foreign identifier, or a
// second with this handle); ErrBindingUnavailable; ErrBindingRejected.
base::Result<FoundBinding> findBinding(const cspvault::Store& store, base::ByteView loginHandle);

struct FoundConsent {
  base::SecretBytes Bytes;  // the stored plaintext, wiped with the value
  ConsentRecord Record;
};

// The one consent record whose digest is `hash`. Errors: ErrConsentGraph;
// ErrConsentUnavailable; ErrConsentRejected.
base::Result<FoundConsent> findConsent(const cspvault::Store& store, base::ByteView hash);

// The enrollment state of the binding's enrollment, if any.
struct EnrollmentAttachment {
  bool Found = false;  // awaiting its channel in the current boot
  std::array<std::uint8_t, 32> AttachmentID{};
  std::array<std::uint8_t, 32> RetiredAttachmentID{};  // acknowledgement window passed
};

// `admitLiveWindow` lets an enrollment still inside its acknowledgement
// window count as retired. The enrollment's authorized receipt, when stored
// and nothing was retired, is ErrRetainedReceipt unless the enrollment's
// state awaits a channel of an earlier boot and the credential head's active
// graph (this binding's, on a channel) still names that state and receipt:
// such an enrollment had its first channel before a restart, and its login
// in a later boot gets a new attachment. Errors: ErrAttachmentQuery;
// ErrAttachmentGraph; ErrDuplicateAttachment; ErrAckDeadlineUnavailable;
// ErrAckWindowLive; ErrAttachmentState; ErrRetainedReceipt.
base::Result<EnrollmentAttachment> normalLoginEnrollmentAttachment(
    const EnrollmentGraphInputs& in, base::ByteView consentBytes, base::WallTime now,
    bool admitLiveWindow, const FoundBinding& binding, const ConsentRecord& consent,
    base::ByteView boot);

// Exactly one well-formed state of this attachment and boot awaits its
// channel, or (when none) a channel slot of this attachment and boot exists.
bool hasCurrentAttachment(const cspvault::Store& store, base::ByteView attachment,
                          base::ByteView boot);

// Error: ErrSlotUnavailable.
base::Result<vaultChannelSlot> loadSlot(const cspvault::Store& store, base::ByteView slot);

// The stored state under `id` when it is live with purpose "attachment_state",
// schema 1, `id` in its authenticated data, decodes exactly and passes its
// metadata check.
std::optional<vaultEnrollmentState> loadEnrollmentState(const cspvault::Store& store,
                                                        const cspvault::RecordID& id);

}  // namespace cspsupervisor
