// For this package's mobile detach tests only: a vault with ready attachment
// streams (companion and mobile available, one authoritative detach-ready
// confirmation each), raw record writers and a stand-in for the return side,
// which lives elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "companion/cspendpointcatalog/mobile_detach.h"
#include "companion/cspendpointcatalog/mobile_detach_errors.h"
#include "companion/cspendpointcatalog/vault_testing.h"

namespace cspendpointcatalog::testing_util {

inline MobileDetachAttemptID Attempt(std::uint8_t b) {
  MobileDetachAttemptID a{};
  a.fill(b);
  return a;
}

// A confirmation of the stream's current catalog made authoritative: the
// detach authority ResolveMobileDetachTarget and the effect read. It names
// channel slot `slot` (all bytes) at generation 1, as a controller on that
// direct channel makes it.
inline std::uint64_t MakeDetachReady(VaultStream& stream, base::WallTime now,
                                     std::uint8_t slot = 0x0C) {
  auto snapshot = TESTKIT_MUST(stream.Snapshot());
  auto reserved = TESTKIT_MUST(stream.ReserveConfirmationSequence(now, snapshot));
  ConfirmationRequest r;
  r.AttachmentID = stream.attachment();
  r.BootGeneration = stream.boot();
  r.ChannelSlotID.fill(slot);
  r.ChannelGeneration = 1;
  r.CatalogVersion = snapshot.CatalogVersion;
  r.CatalogDigest = snapshot.CatalogDigest;
  r.ConfirmationEpoch = reserved.Epoch;
  r.ConfirmationSequence = reserved.Sequence;
  r.ReceiptKeyDigest = ConfirmationReceiptKeyDigest(ConfirmationIdempotencyKey(
      stream.attachment(), stream.boot(), reserved.Epoch, reserved.Sequence));
  r.OperationDigest.fill(0x0D);
  r.MobileDetachReady = true;
  r.CanonicalResult = base::ToBytes("{\"sequence\":" + std::to_string(reserved.Sequence) + "}");
  r.Now = now;
  EXPECT_TRUE(stream.Confirm(r));
  EXPECT_FALSE(stream.FinalizeConfirmation(r));
  return reserved.Sequence;
}

inline std::unique_ptr<VaultStream> ReadyStream(const cspvault::Store& store,
                                                const AttachmentID& attachment,
                                                const BootGeneration& boot, base::WallTime now,
                                                std::string_view mobileState = kStateAvailable,
                                                std::string_view companionState = kStateAvailable) {
  auto stream = TESTKIT_MUST(NewVaultStream(store, attachment, boot, now));
  EXPECT_TRUE(stream->Publish("companion", kStateAvailable, kReasonTransportRestored, now));
  EXPECT_TRUE(stream->Publish("mobile", mobileState, kReasonTransportRestored, now));
  MakeDetachReady(*stream, now);
  if (companionState != kStateAvailable) {
    EXPECT_TRUE(stream->Publish("companion", companionState, kReasonTransportLost, now));
  }
  return stream;
}

template <typename R>
base::Result<cspvault::Put> RawPut(const cspvault::RecordID& id, std::string_view purpose,
                                   std::uint64_t schema, const R& record) {
  auto bytes = cspwire::Marshal(record);
  if (!bytes) return base::Fail(bytes.error());
  return cspvault::Put{id, cspvault::Purpose(purpose), schema, base::SecretBytes(*bytes)};
}

// What the return side leaves behind once a return has completed: the phone
// available again on each stream and the state OPEN under a return attempt
// with both of its audits committed. `extraReserved` adds reserved entries of
// made-up attempts, to fill the index.
inline void CompleteReturn(cspvault::Store store, std::span<VaultStream* const> streams,
                           const MobileDetachAttemptID& attempt, std::uint64_t atMS,
                           std::size_t extraReserved = 0) {
  for (VaultStream* s : streams)
    ASSERT_TRUE(s->Publish("mobile", kStateAvailable, kReasonTransportRestored, At(atMS)));
  auto snapshot = TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
  MobileDetachStateRecord state{
      std::string(kMobileDetachStateDomain),
      std::string(kMobileDetachOpen),
      snapshot.StateRecord ? snapshot.StateRecord->BootGeneration : Boot(0xB1),
      attempt,
      {},
      TESTKIT_MUST(MobileDetachTargetDigest({})),
      snapshot.StateRecord ? snapshot.StateLoaded.AAD.RecordGeneration + 1 : 1,
      atMS,
      1,
      0};
  MobileDetachAuditIndex index = snapshot.AuditIndex.value_or(
      MobileDetachAuditIndex{std::string(kMobileDetachAuditIndexDomain), 0, {}});
  index.IndexGeneration =
      snapshot.AuditIndex ? snapshot.AuditIndexLoaded.AAD.RecordGeneration + 1 : 1;
  cspvault::Transaction tx;
  for (std::string_view t : {kReturnCommitted, kReturnOpened}) {
    const auto id = MobileDetachAuditRecordID(attempt, t);
    MobileDetachAuditRecord audit{std::string(kMobileDetachAuditDomain),
                                  attempt,
                                  state.BootGeneration,
                                  std::string(t),
                                  state.TargetDigest,
                                  atMS};
    tx.Puts.push_back(TESTKIT_MUST(RawPut(id, kPurposeAuditLog, 1, audit)));
    index.Entries.push_back({id, attempt, std::string(t), std::string(kAuditCommitted), atMS,
                             atMS + kMobileDetachRetentionMS});
  }
  for (std::size_t i = 0; i < extraReserved; ++i) {
    MobileDetachAttemptID other = Attempt(0xE0);
    other[0] = static_cast<std::uint8_t>(i);
    index.Entries.push_back({MobileDetachAuditRecordID(other, kCleanupCompleted), other,
                             std::string(kCleanupCompleted), std::string(kAuditReserved), 0, 0});
  }
  SortMobileDetachAuditEntries(index.Entries);
  tx.Puts.push_back(
      TESTKIT_MUST(RawPut(MobileDetachAuditIndexRecordID(), kPurposeAuditLog, 2, index)));
  tx.Puts.push_back(
      TESTKIT_MUST(RawPut(MobileDetachStateRecordID(), kPurposeMobileDetachState, 1, state)));
  ASSERT_FALSE(store.Commit(tx));
}

// A fixture over a fresh in-memory vault in boot 0xB1.
// Members are public so that tables of cases can drive the fixture.
class MobileDetachTest : public ::testing::Test {
 public:
  void SetUp() override { store = TESTKIT_MUST(CreateVault(root, io)); }
  void TearDown() override {
    streams.clear();
    (void)store.Close();
  }

  VaultStream* Add(std::uint8_t a, std::string_view mobile = kStateAvailable,
                   std::string_view companion = kStateAvailable) {
    streams.push_back(ReadyStream(store, Attachment(a), boot, At(kT0), mobile, companion));
    return streams.back().get();
  }

  // The effect with an enter that records its call and runs `during` (the
  // last moment before the commit).
  base::Result<std::vector<MobileDetachTarget>> Detach(std::vector<VaultStream*> set,
                                                       const MobileDetachAttemptID& attempt,
                                                       std::int64_t atMS,
                                                       std::function<void()> during = {}) {
    return commitMobileDetachEffect(
        set, At(atMS),
        [&, during](const std::vector<attachsupervisor::MobileDetachFinalizationTarget>& t,
                    const Digest& d) {
          entered.push_back(t);
          enteredDigest = d;
          if (during) during();
          return base::Error();
        },
        attempt);
  }

  MobileDetachVaultSnapshot Snapshot() {
    return TESTKIT_MUST(LoadMobileDetachVaultSnapshot(store));
  }

  std::map<cspvault::RecordID, std::uint64_t> Generations() {
    std::map<cspvault::RecordID, std::uint64_t> out;
    for (const auto& e :
         store.Manifest().Entries.value_or(std::vector<cspvault::ManifestEntry>{})) {
      cspvault::RecordID id{};
      std::copy(e.RecordID.view().begin(), e.RecordID.view().end(), id.begin());
      out[id] = e.RecordGeneration;
    }
    return out;
  }

  std::shared_ptr<cspvault::MemoryRootIO> io = std::make_shared<cspvault::MemoryRootIO>();
  std::string root = "/memory/vault";
  cspvault::Store store;
  BootGeneration boot = Boot(0xB1);
  std::vector<std::unique_ptr<VaultStream>> streams;
  std::vector<std::vector<attachsupervisor::MobileDetachFinalizationTarget>> entered;
  Digest enteredDigest{};
};

}  // namespace cspendpointcatalog::testing_util
