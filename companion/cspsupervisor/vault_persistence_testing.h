// Test support for the supervisor's vault records (tests only): a real vault
// in a scratch directory with a persistence over it, records to reserve, raw
// writes that bypass the persistence, and the peer (vault_persistence_peer.h).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/manual_clock.h"
#include "companion/cspsupervisor/record_id.h"
#include "companion/cspsupervisor/vault_persistence.h"
#include "companion/cspsupervisor/vault_persistence_peer_testing.h"
#include "companion/cspsupervisor/vault_records.h"
#include "companion/cspvault/scratch_vault_testing.h"
#include "companion/cspvault/store.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace testing_util {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

template <std::size_t N>
std::array<std::uint8_t, N> Filled(std::uint8_t b) {
  std::array<std::uint8_t, N> out{};
  out.fill(b);
  return out;
}

// A valid consent record: the one testdata/record_ids.py builds.
inline ConsentRecord SampleConsentRecord() {
  ConsentRecord r;
  r.Domain = std::string(kConsentRecordDomain);
  r.AttachmentID = base::NullableBytes(Filled<32>(0x11));
  r.BootGeneration = base::NullableBytes(Filled<16>(0x22));
  r.ControllerName = "Controller A";
  r.ControllerIdentity = base::NullableBytes(Filled<32>(0x33));
  r.EndpointIdentity = base::NullableBytes(Filled<32>(0x44));
  r.CompanionIdentity = base::NullableBytes(Filled<32>(0x55));
  r.Profile = "maintenance";
  r.RequestedGrantHash = base::NullableBytes(Filled<32>(0x66));
  r.EffectiveCapabilities = {"exec.run", "fs.read"};
  r.GrantVersion = 3;
  r.Workspace = "default";
  r.Quota = {4, 16, 1048576, 67108864};
  r.PrivilegeLevel = "standard";
  r.Lifetime = "bounded";
  r.AuthorizationExpiryMS = 1750003600000;
  r.IdleWindowMS = 600000;
  r.ReconnectWindowMS = 300000;
  r.ResumptionWindowMS = 900000;
  r.SupervisorRights = {"status"};
  r.Classifications = {{"exec.run", "free_execution"}, {"fs.read", "workspace_structured"}};
  r.GrantHash = base::NullableBytes(Filled<32>(0x77));
  r.TranscriptHash = base::NullableBytes(Filled<32>(0x88));
  r.AuthorizedAtMS = 1750000000123;
  r.Realm = cspidentity::Realm("example.test");
  r.ControllerPublicID = cspidentity::PublicID(123456789);
  r.CompanionPublicID = cspidentity::PublicID(987654321);
  r.CompanionName = "Workstation";
  return r;
}

// A valid first-version record of attachment `owner` for key number `key`.
inline OperationRecord NewRecord(std::uint8_t owner, std::uint16_t key) {
  OperationRecord r;
  r.OperationID = Filled<16>(0x40);
  r.OperationID[0] = owner;
  r.OperationID[14] = static_cast<std::uint8_t>(key >> 8);
  r.OperationID[15] = static_cast<std::uint8_t>(key);
  r.AttachmentID = Filled<32>(owner);
  r.IdempotencyKey = Filled<32>(0x50);
  r.IdempotencyKey[30] = static_cast<std::uint8_t>(key >> 8);
  r.IdempotencyKey[31] = static_cast<std::uint8_t>(key);
  r.CanonicalRequestDigest = Filled<32>(0x60);
  r.GrantVersion = 1;
  r.ConsentRecordHash = Filled<32>(0x61);
  r.EffectiveGrantHash = Filled<32>(0x62);
  r.DeadlineKind = "execute_by";
  r.DeadlineUnixMS = 1750000060000;
  r.Mutating = true;
  r.State = std::string(kStateReserved);
  r.Version = 1;
  r.EndpointDependency = "common";
  r.RegistryVersion = 1;
  r.RegistryDigest = Filled<32>(0x63);
  return r;
}

// The record moved on to `state` with one version more.
inline OperationRecord Next(OperationRecord r, std::string_view state,
                            std::string_view receipt = "", std::string_view failure = "") {
  r.State = std::string(state);
  r.Receipt = cspwire::NullWhenEmpty<base::Bytes>(base::ToBytes(receipt));
  r.FailureCode = std::string(failure);
  ++r.Version;
  return r;
}

// A fixture that sets `memoryRoot` in its constructor keeps the vault in
// memory (cspvault::MemoryRootIO): for tests of thousands of commits.
class VaultTest : public cspvault::ScratchVaultTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CreateStore());
    auto p = NewVaultPersistence(store);
    ASSERT_TRUE(p) << p.error();
    persistence = std::move(*p);
  }
  // Closes and opens the vault, with a new persistence.
  void Reopen() {
    persistence.reset();
    ASSERT_NO_FATAL_FAILURE(ReopenStore());
    auto p = NewVaultPersistence(store);
    ASSERT_TRUE(p) << p.error();
    persistence = std::move(*p);
  }

  template <typename T>
  base::Error RawPutRecord(const cspvault::RecordID& id, const RecordKind& kind, const T& value,
                           std::uint64_t schema = 0) {
    auto bytes = cspwire::Marshal(value);
    EXPECT_TRUE(bytes);
    return RawPut(id, kind.Purpose, schema ? schema : kind.SchemaVersion, *bytes);
  }
  base::Error RawDelete(const cspvault::RecordID& id) {
    cspvault::Transaction tx;
    tx.Deletes.push_back(id);
    return store.Commit(tx);
  }

  std::unique_ptr<VaultPersistence> persistence;
};

}  // namespace testing_util
}  // namespace cspsupervisor
