// The endpoint catalog: which of the companion's endpoints the controllers of
// one attachment can reach within one companion boot.
//
// A catalog is a list of at most 64 entries in strictly ascending byte-wise
// order of their endpoint names, each with a state and the reason of its last
// change. Every change is one event of an ordered stream; every catalog
// version has a digest that controllers echo back when they confirm what they
// saw. This header holds the value types, their validity rules and the two
// digests; it keeps no state and does no input or output, and every function
// here is pure and safe from any thread.
//
//   Entry e{"companion", kStateAvailable, kReasonTransportRestored};
//   auto d = catalogDigest(attachment, boot, 1, {e});
//
// The vault-backed stream that stores catalogs and events is vault.h.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/cspwire/cbor.h"

namespace cspendpointcatalog {

using AttachmentID = std::array<std::uint8_t, 32>;
using BootGeneration = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

// States and reasons are texts with a closed set of values; any valid reason
// may go with any valid state.
using State = std::string;
using Reason = std::string;

inline constexpr std::string_view kStateAvailable = "available";
inline constexpr std::string_view kStateDegraded = "degraded";
inline constexpr std::string_view kStateDetached = "detached";

inline constexpr std::string_view kReasonRevoked = "revoked";
inline constexpr std::string_view kReasonUserPutAway = "user_put_away";
inline constexpr std::string_view kReasonTransportLost = "transport_lost";
inline constexpr std::string_view kReasonEndpointShutdown = "endpoint_shutdown";
inline constexpr std::string_view kReasonTransportRestored = "transport_restored";
inline constexpr std::string_view kReasonBackgroundRestricted = "background_restricted";

inline constexpr std::string_view kEventName = "endpoint_availability_changed";
inline constexpr std::size_t kMaxEntries = 64;
inline constexpr std::size_t kMaxEndpointName = 64;
// Largest emission time: 2^63 − 1 Unix milliseconds.
inline constexpr std::uint64_t kMaxUnixMS = 0x7fffffffffffffffULL;

inline const base::FixedError ErrCatalogBody{"endpoint catalog body rejected"};
inline const base::FixedError ErrEventBody{"endpoint availability event body rejected"};
inline const base::FixedError ErrEventDigest{"endpoint availability event digest rejected"};

bool ValidEndpointName(std::string_view name);
bool ValidState(std::string_view state);
bool ValidReason(std::string_view reason);

// One endpoint's current availability.
struct Entry {
  std::string Endpoint;
  std::string State;
  std::string Reason;

  bool Valid() const;
  friend bool operator==(const Entry&, const Entry&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(Field<&Entry::Endpoint>(1), Field<&Entry::State>(2),
                               Field<&Entry::Reason>(3));
  }
};

// One availability change, as hashed (keys 1 to 12 in this order).
struct EventBody {
  std::uint64_t Version = 0;  // 1
  std::string Event;          // kEventName
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::uint64_t Sequence = 0;
  std::string Endpoint;
  std::string State;
  std::string Reason;
  std::uint64_t PreviousCatalogVersion = 0;
  std::uint64_t CatalogVersion = 0;  // PreviousCatalogVersion + 1, no wrap
  cspendpointcatalog::Digest CatalogDigest{};
  std::uint64_t EmittedAtUnixMS = 0;  // 1 to 2^63 − 1

  friend bool operator==(const EventBody&, const EventBody&) = default;

  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&EventBody::Version>(1), Field<&EventBody::Event>(2),
        Field<&EventBody::AttachmentID>(3), Field<&EventBody::BootGeneration>(4),
        Field<&EventBody::Sequence>(5), Field<&EventBody::Endpoint>(6), Field<&EventBody::State>(7),
        Field<&EventBody::Reason>(8), Field<&EventBody::PreviousCatalogVersion>(9),
        Field<&EventBody::CatalogVersion>(10), Field<&EventBody::CatalogDigest>(11),
        Field<&EventBody::EmittedAtUnixMS>(12));
  }
};

// A body with its event digest; only the body is ever encoded.
struct Event {
  EventBody Body;
  cspendpointcatalog::Digest Digest{};
  friend bool operator==(const Event&, const Event&) = default;
};

// The current catalog of one stream; Entries is the caller's own copy.
struct Snapshot {
  cspendpointcatalog::AttachmentID AttachmentID{};
  cspendpointcatalog::BootGeneration BootGeneration{};
  std::uint64_t HighWatermark = 0;
  std::uint64_t CatalogVersion = 0;
  cspendpointcatalog::Digest CatalogDigest{};
  std::vector<Entry> Entries;
};

// The events after a cursor. SnapshotRequired: events the caller needs are no
// longer stored, and Events is empty.
struct PollResult {
  std::vector<Event> Events;
  std::uint64_t RetainedLowWatermark = 0;
  std::uint64_t CurrentHighWatermark = 0;
  std::uint64_t CurrentCatalogVersion = 0;
  Digest CurrentCatalogDigest{};
  bool SnapshotRequired = false;
};

// The digest of a catalog version. The version is not range-checked (0 is the
// empty catalog of a new stream); an empty list is hashed as CBOR null, not as
// an empty array. ErrCatalogBody for a zero attachment or boot or an invalid
// catalog.
base::Result<Digest> catalogDigest(const AttachmentID& attachment, const BootGeneration& boot,
                                   std::uint64_t version, const std::vector<Entry>& entries);

// The event digest of a body; ErrEventBody when the body breaks a rule.
base::Result<Digest> digestEvent(const EventBody& body);

// ErrEventDigest unless the digest of the body (valid) equals the event's.
base::Error validateEvent(const Event& event);

// Every rule of EventBody, in field order; ErrEventBody on the first failure.
base::Error validateEventBody(const EventBody& body);

// The entries in catalog order (byte-wise by name, shorter prefix first).
std::vector<Entry> sortedEntries(const std::map<std::string, Entry>& entries);

// True for a valid catalog: at most 64 valid entries, names strictly ascending.
bool sortedUniqueEntries(const std::vector<Entry>& entries);

}  // namespace cspendpointcatalog
