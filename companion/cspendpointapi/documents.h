// The JSON documents of the endpoint catalog operations: the strict readers
// of their arguments and the writers of their results (members in the order
// listed here, optional members left out when empty, "[]" for an empty array,
// the general writer's string escapes). Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/cspendpointcatalog/catalog.h"

namespace cspendpointapi {

inline const base::FixedError ErrArgumentsRejected{"endpoint catalog operation arguments rejected"};

// ---- Arguments --------------------------------------------------------------------
// Each reader takes the call's raw arguments: one object whose members have
// exactly the operation's names, each once, of the stated types and ranges;
// anything else is ErrArgumentsRejected.

struct pollArguments {
  std::uint64_t AfterEventSequence = 0;
  int Limit = 64;  // 1 to 128; 64 when absent
};
struct confirmArguments {
  std::uint64_t CatalogVersion = 0;
  std::string CatalogDigest;  // the texts as sent
  std::string ConfirmationChallenge;
  std::string ConfirmationEpoch;
  std::uint64_t ConfirmationSequence = 0;
};
struct ackArguments {
  std::string ConfirmationEpoch;
  std::uint64_t ConfirmationSequence = 0;
};

base::Result<pollArguments> readPollArguments(std::string_view json);
base::Result<confirmArguments> readConfirmArguments(std::string_view json);
base::Result<ackArguments> readAckArguments(std::string_view json);

// ---- Results ----------------------------------------------------------------------

struct snapshotResult {
  std::string AttachmentID;
  std::string BootGeneration;
  std::uint64_t HighWatermark = 0;
  std::uint64_t CatalogVersion = 0;
  std::string CatalogDigest;
  std::vector<cspendpointcatalog::Entry> Entries;
  std::string ConfirmationChallenge;
  std::string ConfirmationEpoch;
  std::uint64_t ConfirmationSequence = 0;
};

struct eventResult {
  std::uint64_t EventVersion = 0;
  std::string Event;
  std::string AttachmentID;
  std::string BootGeneration;
  std::uint64_t EventSequence = 0;
  std::string Endpoint;
  std::string State;
  std::string Reason;
  std::uint64_t PreviousCatalogVersion = 0;
  std::uint64_t CatalogVersion = 0;
  std::string CatalogDigest;
  std::string EventDigest;
  std::uint64_t EmittedAtUnixMS = 0;
};

struct pollResult {
  std::vector<eventResult> Events;
  std::uint64_t RetainedLowWatermark = 0;
  std::uint64_t CurrentHighWatermark = 0;
  std::uint64_t CurrentCatalogVersion = 0;
  std::string CurrentCatalogDigest;
  bool SnapshotRequired = false;
  // Left out when empty (a required snapshot carries no challenge).
  std::string ConfirmationChallenge;
  std::string ConfirmationEpoch;
  std::uint64_t ConfirmationSequence = 0;
};

struct confirmResult {
  std::uint64_t CatalogVersion = 0;
  std::string CatalogDigest;
  std::uint64_t ChannelGeneration = 0;
  std::string ConfirmationEpoch;
  std::uint64_t ConfirmationSequence = 0;
  bool MobileDetachReady = false;
};

struct ackResult {
  std::string ConfirmationEpoch;
  std::uint64_t AcknowledgedConfirmationSequence = 0;
};

std::string encode32(const std::array<std::uint8_t, 32>& id);
std::string encode16(const std::array<std::uint8_t, 16>& id);

eventResult projectEvent(const cspendpointcatalog::Event& event);

std::string writeSnapshotResult(const snapshotResult& r);
std::string writePollResult(const pollResult& r);
std::string writeConfirmResult(const confirmResult& r);
std::string writeAckResult(const ackResult& r);

// The encoded size of the largest envelope the agent call service can put
// around the page: a 128-character request id, the latest observation time
// and the highest state revision, with the companion reached directly.
std::size_t completedSize(const pollResult& r);

// Drops events from the end, one at a time, while the page's envelope is
// larger than `bound`; false when the page had events and none fit.
bool cutPage(pollResult& r, std::size_t bound);

}  // namespace cspendpointapi
