// Arbitrary bytes as a stored mobile detach record. The first byte picks the
// record: 0 state, 1 audit, 2 audit index, 3 consumption; the rest is the
// plaintext. Whatever decodes exactly must re-encode to the same bytes, and
// its checks must answer without failing.
//
// Run with -max_len=65521 (the vault's largest plaintext and the selector).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/records_fuzz_testing.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspendpointcatalog;
using fuzzsupport::Require;

MobileDetachStateRecord DetachedOver(std::size_t targets) {
  MobileDetachStateRecord s;
  s.Domain = std::string(kMobileDetachStateDomain);
  s.State = std::string(kMobileDetachDetached);
  s.BootGeneration.fill(0xB2);
  s.AttemptID.fill(0xA7);
  for (std::size_t i = 0; i < targets; ++i) {
    MobileDetachTarget t;
    t.AttachmentID.fill(static_cast<std::uint8_t>(0x10 + i));
    t.BootGeneration = s.BootGeneration;
    t.ChannelSlotID.fill(0x0C);
    t.ChannelGeneration = 1;
    t.CatalogVersion = 2;
    t.CatalogDigest.fill(0xCD);
    t.ConfirmationEpoch.fill(0xE0);
    t.ConfirmationSequence = 1;
    s.Targets.push_back(t);
  }
  // A set past the limit has no digest; the one of the allowed part stands in.
  const std::size_t digested = std::min(targets, kMaxMobileDetachTargets);
  s.TargetDigest =
      MobileDetachTargetDigest(std::span(s.Targets).first(digested)).value_or(Digest{});
  s.StateGeneration = 3;
  s.CommittedAtMS = 1767225600000;
  s.CleanupVersion = 1;
  s.CleanupBitmap = kMobileDetachCleanupDone;
  return s;
}

MobileDetachAuditIndex IndexOf(std::size_t entries) {
  MobileDetachAuditIndex index{std::string(kMobileDetachAuditIndexDomain), 5, {}};
  for (std::size_t i = 0; i < entries; ++i) {
    MobileDetachAuditIndexEntry e;
    e.AttemptID.fill(0xA0);
    e.AttemptID[31] = static_cast<std::uint8_t>(i);
    e.Transition = std::string(kDetachCommitted);
    e.RecordID = MobileDetachAuditRecordID(e.AttemptID, e.Transition);
    e.Status = std::string(kAuditReserved);
    index.Entries.push_back(e);
  }
  SortMobileDetachAuditEntries(index.Entries);
  return index;
}

template <typename T>
base::Bytes Encoded(const T& record) {
  auto bytes = cspwire::Marshal(record);
  Require(bytes.has_value(), "seed encodes");
  return *bytes;
}

// States with the most targets and one more, and audit indexes with the most
// entries and one more; each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const auto state = DetachedOver(kMaxMobileDetachTargets);
  const auto pastState = DetachedOver(kMaxMobileDetachTargets + 1);
  Require(!ValidateMobileDetachState(state) && ValidateMobileDetachState(pastState), "state seeds");
  seeds.Add("state-most-targets", 0, Encoded(state));
  seeds.Add("state-past-targets", 0, Encoded(pastState));
  const auto index = IndexOf(kMaxMobileDetachAuditEntries);
  const auto pastIndex = IndexOf(kMaxMobileDetachAuditEntries + 1);
  Require(!ValidateMobileDetachAuditIndex(index, index.IndexGeneration) &&
              ValidateMobileDetachAuditIndex(pastIndex, pastIndex.IndexGeneration),
          "index seeds");
  seeds.Add("index-most-entries", 2, Encoded(index));
  seeds.Add("index-past-entries", 2, Encoded(pastIndex));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzing::DecodeSame;
  if (size == 0) return 0;
  const base::ByteView input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      MobileDetachStateRecord s;
      if (DecodeSame(input, s)) (void)ValidateMobileDetachState(s);
      break;
    }
    case 1: {
      MobileDetachAuditRecord a;
      if (DecodeSame(input, a)) (void)ValidateMobileDetachAudit(a);
      break;
    }
    case 2: {
      MobileDetachAuditIndex i;
      if (DecodeSame(input, i)) (void)ValidateMobileDetachAuditIndex(i, i.IndexGeneration);
      break;
    }
    case 3: {
      MobileDetachConsumptionRecord c;
      if (DecodeSame(input, c)) (void)ValidateMobileDetachConsumption(c);
      break;
    }
  }
  return 0;
}
