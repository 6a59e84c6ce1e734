// The stored records of the vault catalog and the building blocks every
// writer of them shares (the stream, pruning and retirement, the journal, and
// later the mobile detach records, which append catalog events in their own
// transactions). Not for callers outside the endpoint catalog.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspendpointcatalog/catalog.h"
#include "companion/cspvault/store.h"
#include "companion/cspwire/cbor.h"

namespace cspendpointcatalog {

inline constexpr std::uint64_t kSchemaCatalogState = 1;
inline constexpr std::uint64_t kSchemaEventChunk = 2;
inline constexpr std::uint64_t kSchemaLifecycle = 3;
inline constexpr std::uint64_t kSchemaJournal = 7;
inline constexpr std::string_view kPurposeCatalog = "endpoint_catalog";
inline constexpr std::string_view kPurposeCursor = "endpoint_event_cursor";

inline constexpr std::string_view kStateDomain = "QS endpoint catalog vault state v1";
inline constexpr std::string_view kChunkDomain = "QS endpoint catalog vault event chunk v1";
inline constexpr std::string_view kLifecycleDomain = "QS endpoint catalog vault lifecycle v1";
inline constexpr std::string_view kJournalDomain = "QS endpoint catalog confirmation receipt v3";

// ---- Record identifiers ------------------------------------------------------------

// SHA-256 of the label, one zero byte, then each part as its 8-byte big-endian
// length and its bytes.
cspvault::RecordID endpointVaultRecordID(std::string_view label,
                                         std::initializer_list<base::ByteView> parts);
cspvault::RecordID catalogRecordID(const AttachmentID& a, const BootGeneration& b);
cspvault::RecordID chunkRecordID(const AttachmentID& a, const BootGeneration& b,
                                 std::uint64_t slot);
cspvault::RecordID lifecycleRecordID();
cspvault::RecordID journalRecordID(const AttachmentID& a, const BootGeneration& b);
cspvault::RecordID cursorRecordID(const AttachmentID& a, const BootGeneration& b);

// ---- Catalog state and chunks ------------------------------------------------------

// CBOR array [Slot, StartSequence, EndSequence, MaximumEmittedAtMS].
struct vaultChunkReference {
  std::uint64_t Slot = 0;
  std::uint64_t StartSequence = 0;
  std::uint64_t EndSequence = 0;
  std::uint64_t MaximumEmittedAtMS = 0;
  friend bool operator==(const vaultChunkReference&, const vaultChunkReference&) = default;
};

// CBOR array [Endpoint, StateCode, ReasonCode, CatalogDigest, EmittedAtUnixMS];
// the rest of an event is rebuilt from its place in the stream.
struct vaultCompactEvent {
  std::string Endpoint;
  std::uint64_t StateCode = 0;
  std::uint64_t ReasonCode = 0;
  Digest CatalogDigest{};
  std::uint64_t EmittedAtUnixMS = 0;
  friend bool operator==(const vaultCompactEvent&, const vaultCompactEvent&) = default;
};

struct vaultCatalogState {
  std::string Domain;
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::uint64_t LowWatermark = 0;
  std::uint64_t HighWatermark = 0;
  std::uint64_t CatalogVersion = 0;
  Digest CatalogDigest{};
  std::vector<Entry> Entries;
  std::vector<vaultChunkReference> Chunks;
  std::uint64_t UpdatedAtUnixMS = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using S = vaultCatalogState;
    return cspwire::CborRecord(Field<&S::Domain>(1), Field<&S::AttachmentID>(2),
                               Field<&S::BootGeneration>(3), Field<&S::LowWatermark>(4),
                               Field<&S::HighWatermark>(5), Field<&S::CatalogVersion>(6),
                               Field<&S::CatalogDigest>(7), Field<&S::Entries>(8),
                               Field<&S::Chunks>(9), Field<&S::UpdatedAtUnixMS>(10));
  }
};

struct vaultEventChunk {
  std::string Domain;
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::uint64_t Slot = 0;
  std::uint64_t StartSequence = 0;  // 0 in a retired chunk
  std::vector<std::vector<vaultCompactEvent>> EventBatches;
  // The catalog before the first event; null when that catalog was empty.
  std::optional<std::vector<Entry>> InitialEntries;
  bool Retired = false;

  std::size_t EventCount() const;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using C = vaultEventChunk;
    return cspwire::CborRecord(Field<&C::Domain>(1), Field<&C::AttachmentID>(2),
                               Field<&C::BootGeneration>(3), Field<&C::Slot>(4),
                               Field<&C::StartSequence>(5), Field<&C::EventBatches>(6),
                               Field<&C::InitialEntries>(7), Field<&C::Retired>(8));
  }
};

// One slot after a graph load.
struct vaultSlot {
  bool exists = false;
  cspvault::LoadedRecord loaded;
  vaultEventChunk chunk;
  std::vector<Entry> finalEntries;  // the catalog after an active chunk
};

// A stream's whole record graph, as one coherent read found it.
struct vaultGraph {
  bool exists = false;
  vaultCatalogState state;
  cspvault::LoadedRecord stateRecord;
  std::array<vaultSlot, 16> slots;
};

std::optional<std::uint64_t> stateCode(std::string_view state);
std::optional<std::uint64_t> reasonCode(std::string_view reason);

base::Error validateVaultCatalogState(const vaultCatalogState& state);
base::Error validateVaultChunk(const vaultEventChunk& chunk, const AttachmentID& a,
                               const BootGeneration& b);
base::Result<vaultCompactEvent> compactEvent(const Event& event);
base::Result<Event> expandEvent(std::uint64_t sequence, const AttachmentID& a,
                                const BootGeneration& b, const vaultCompactEvent& compact);
bool chunkMatchesReference(const vaultChunkReference& ref, const vaultEventChunk& chunk);
base::Result<std::vector<Entry>> vaultChunkFinalEntries(const vaultEventChunk& chunk);

// The empty state of a new stream, at `nowMS`.
base::Result<vaultCatalogState> newVaultCatalogState(const AttachmentID& a, const BootGeneration& b,
                                                     std::uint64_t nowMS);
vaultEventChunk retiredChunk(const AttachmentID& a, const BootGeneration& b, std::uint64_t slot);

// Reads and checks the graph; exists false (no error) when neither state nor
// chunks are stored. Takes no lock.
base::Result<vaultGraph> loadGraph(const cspvault::Store& store, const AttachmentID& a,
                                   const BootGeneration& b);

// Applies one publication to a loaded graph in memory (every rule of Publish
// up to the commit); `slot` names the chunk written.
struct appendedEvent {
  Event event;
  std::uint64_t slot = 0;
};
base::Result<appendedEvent> appendEvent(vaultGraph& graph, std::string_view endpoint,
                                        std::string_view state, std::string_view reason,
                                        std::uint64_t nowMS);

// The expectation that a loaded record is still exactly as read.
cspvault::Expectation expectLoaded(const cspvault::RecordID& id,
                                   const cspvault::LoadedRecord& record);
cspvault::Expectation expectAbsent(const cspvault::RecordID& id);
base::Result<cspvault::Put> encodePut(const cspvault::RecordID& id, std::uint64_t schema,
                                      const auto& record) {
  auto bytes = cspwire::Marshal(record);
  if (!bytes) return base::Fail(bytes.error());
  cspvault::Put put{id, cspvault::Purpose(kPurposeCatalog), schema, base::SecretBytes(*bytes)};
  base::Wipe(*bytes);
  return put;
}

// Unix milliseconds of a set time after the epoch; nullopt otherwise.
std::optional<std::uint64_t> positiveMS(base::WallTime t);

// ---- Pruning and retirement -------------------------------------------------------

struct prunedReferences {
  std::vector<vaultChunkReference> kept;
  std::vector<vaultChunkReference> removed;
};
// From the oldest on, the references both 4096 sequences behind `high` and
// whose newest event is not later than now − 24 h; the first that fails stops.
prunedReferences pruneVaultReferences(const std::vector<vaultChunkReference>& refs,
                                      std::uint64_t high, base::WallTime now);
// The stream's 19 record ids in their fixed order (state, slots 0 to 15,
// journal, client cursor) and their tombstone eligibilities.
std::array<cspvault::RecordID, 19> allRecordIDs(const AttachmentID& a, const BootGeneration& b);
std::vector<cspvault::TombstoneEligibility> retirementEligibility(const AttachmentID& a,
                                                                  const BootGeneration& b,
                                                                  base::WallTime deadline);

// ---- Lifecycle registry ------------------------------------------------------------

// CBOR array [AttachmentID, Retired].
struct vaultLifecycleEntry {
  cspendpointcatalog::AttachmentID AttachmentID{};
  bool Retired = false;
  friend bool operator==(const vaultLifecycleEntry&, const vaultLifecycleEntry&) = default;
};

struct vaultLifecycleRegistry {
  std::string Domain;
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::vector<vaultLifecycleEntry> Entries;
  std::uint64_t UpdatedAtUnixMS = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = vaultLifecycleRegistry;
    return cspwire::CborRecord(Field<&R::Domain>(1), Field<&R::BootGeneration>(2),
                               Field<&R::Entries>(3), Field<&R::UpdatedAtUnixMS>(4));
  }
};

struct loadedLifecycle {
  vaultLifecycleRegistry registry;
  cspvault::LoadedRecord record;
  bool found = false;
};

base::Result<loadedLifecycle> loadVaultLifecycle(const cspvault::Store& store);
base::Error validateVaultLifecycle(const vaultLifecycleRegistry& registry);
base::Error activateVaultLifecycle(const cspvault::Store& store, base::WallTime now,
                                   const AttachmentID& a, const BootGeneration& b);
base::Result<cspvault::Expectation> activeVaultLifecycleExpectation(const cspvault::Store& store,
                                                                    const AttachmentID& a,
                                                                    const BootGeneration& b);

// ---- Confirmation journal ----------------------------------------------------------

// CBOR array of twelve.
struct vaultConfirmationEntry {
  std::uint64_t Sequence = 0;
  std::array<std::uint8_t, 32> ReceiptKeyDigest{};
  std::array<std::uint8_t, 32> OperationDigest{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  std::uint64_t CatalogVersion = 0;
  Digest CatalogDigest{};
  std::string Route;
  bool MobileDetachReady = false;
  bool Authoritative = false;
  base::NullableBytes CanonicalResult;
  std::uint64_t CommittedAtUnixMS = 0;
};

// CBOR array of ten: the entry's first nine fields, then AuthoritativeAtUnixMS.
struct vaultLatestConfirmationAuthority {
  std::uint64_t Sequence = 0;
  std::array<std::uint8_t, 32> ReceiptKeyDigest{};
  std::array<std::uint8_t, 32> OperationDigest{};
  std::array<std::uint8_t, 32> ChannelSlotID{};
  std::uint64_t ChannelGeneration = 0;
  std::uint64_t CatalogVersion = 0;
  Digest CatalogDigest{};
  std::string Route;
  bool MobileDetachReady = false;
  std::uint64_t AuthoritativeAtUnixMS = 0;
};

struct vaultConfirmationJournal {
  std::string Domain;
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::array<std::uint8_t, 32> ConfirmationEpoch{};
  std::uint64_t HighestReserved = 0;
  std::uint64_t RetiredThrough = 0;
  std::vector<vaultConfirmationEntry> Current;
  std::optional<vaultLatestConfirmationAuthority> LatestAuthority;
  std::uint64_t UpdatedAtUnixMS = 0;

  static constexpr auto CborFields() {
    using cspwire::Field;
    using J = vaultConfirmationJournal;
    return cspwire::CborRecord(Field<&J::Domain>(1), Field<&J::AttachmentID>(2),
                               Field<&J::BootGeneration>(3), Field<&J::ConfirmationEpoch>(4),
                               Field<&J::HighestReserved>(5), Field<&J::RetiredThrough>(6),
                               Field<&J::Current>(7), Field<&J::LatestAuthority>(8),
                               Field<&J::UpdatedAtUnixMS>(9));
  }
};

struct loadedJournal {
  vaultConfirmationJournal journal;
  cspvault::LoadedRecord record;
  bool found = false;
};

inline constexpr std::string_view kRouteDirectCompanion = "direct_companion";

base::Error validateConfirmationJournal(const vaultConfirmationJournal& journal);
vaultConfirmationJournal newConfirmationJournal(std::uint64_t nowMS, const AttachmentID& a,
                                                const BootGeneration& b);
void advanceConfirmationJournalTime(vaultConfirmationJournal& journal, base::WallTime t);
base::Result<base::Bytes> marshalConfirmationJournal(const vaultConfirmationJournal& journal);
base::Result<loadedJournal> loadConfirmationJournal(const cspvault::Store& store,
                                                    const AttachmentID& a, const BootGeneration& b,
                                                    base::WallTime now);

}  // namespace cspendpointcatalog

// The array-shaped records: fixed element count, each element in the codec of
// its field's type.
namespace cspwire {
namespace endpointdetail {
template <typename T, auto... Members>
struct TupleCodec {
  static void Encode(CborWriter& w, const T& v) {
    w.Head(4, sizeof...(Members));
    (CborCodec<std::remove_cvref_t<decltype(v.*Members)>>::Encode(w, v.*Members), ...);
  }
  static bool Decode(CborReader& r, T& v) {
    std::size_t n;
    if (!r.BeginArray(n)) return false;
    if (n != sizeof...(Members)) return r.Fail("array record has the wrong length");
    if (!(detail::DecodeValue(r, v.*Members) && ...)) return false;
    r.EndContainer();
    return true;
  }
  static bool IsEmpty(const T&) { return false; }
};
}  // namespace endpointdetail

template <>
struct CborCodec<cspendpointcatalog::vaultChunkReference>
    : endpointdetail::TupleCodec<cspendpointcatalog::vaultChunkReference,
                                 &cspendpointcatalog::vaultChunkReference::Slot,
                                 &cspendpointcatalog::vaultChunkReference::StartSequence,
                                 &cspendpointcatalog::vaultChunkReference::EndSequence,
                                 &cspendpointcatalog::vaultChunkReference::MaximumEmittedAtMS> {};
template <>
struct CborCodec<cspendpointcatalog::vaultCompactEvent>
    : endpointdetail::TupleCodec<cspendpointcatalog::vaultCompactEvent,
                                 &cspendpointcatalog::vaultCompactEvent::Endpoint,
                                 &cspendpointcatalog::vaultCompactEvent::StateCode,
                                 &cspendpointcatalog::vaultCompactEvent::ReasonCode,
                                 &cspendpointcatalog::vaultCompactEvent::CatalogDigest,
                                 &cspendpointcatalog::vaultCompactEvent::EmittedAtUnixMS> {};
template <>
struct CborCodec<cspendpointcatalog::vaultLifecycleEntry>
    : endpointdetail::TupleCodec<cspendpointcatalog::vaultLifecycleEntry,
                                 &cspendpointcatalog::vaultLifecycleEntry::AttachmentID,
                                 &cspendpointcatalog::vaultLifecycleEntry::Retired> {};
template <>
struct CborCodec<cspendpointcatalog::vaultConfirmationEntry>
    : endpointdetail::TupleCodec<cspendpointcatalog::vaultConfirmationEntry,
                                 &cspendpointcatalog::vaultConfirmationEntry::Sequence,
                                 &cspendpointcatalog::vaultConfirmationEntry::ReceiptKeyDigest,
                                 &cspendpointcatalog::vaultConfirmationEntry::OperationDigest,
                                 &cspendpointcatalog::vaultConfirmationEntry::ChannelSlotID,
                                 &cspendpointcatalog::vaultConfirmationEntry::ChannelGeneration,
                                 &cspendpointcatalog::vaultConfirmationEntry::CatalogVersion,
                                 &cspendpointcatalog::vaultConfirmationEntry::CatalogDigest,
                                 &cspendpointcatalog::vaultConfirmationEntry::Route,
                                 &cspendpointcatalog::vaultConfirmationEntry::MobileDetachReady,
                                 &cspendpointcatalog::vaultConfirmationEntry::Authoritative,
                                 &cspendpointcatalog::vaultConfirmationEntry::CanonicalResult,
                                 &cspendpointcatalog::vaultConfirmationEntry::CommittedAtUnixMS> {};
template <>
struct CborCodec<cspendpointcatalog::vaultLatestConfirmationAuthority>
    : endpointdetail::TupleCodec<
          cspendpointcatalog::vaultLatestConfirmationAuthority,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::Sequence,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::ReceiptKeyDigest,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::OperationDigest,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::ChannelSlotID,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::ChannelGeneration,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::CatalogVersion,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::CatalogDigest,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::Route,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::MobileDetachReady,
          &cspendpointcatalog::vaultLatestConfirmationAuthority::AuthoritativeAtUnixMS> {};
}  // namespace cspwire
