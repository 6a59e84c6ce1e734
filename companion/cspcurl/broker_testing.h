// A broker over a real scratch vault, and a persistence that lets a test act
// between the broker's read and its write (tests only).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

#include "companion/cspcurl/broker.h"
#include "companion/cspcurl/curl_testing.h"
#include "companion/cspvault/scratch_vault_testing.h"

namespace cspcurl::testing {

// Passes everything to `inner`; `beforeCAS` runs first and may answer in its
// place (a non-empty error is returned without writing).
class HookedPersistence : public Persistence {
 public:
  explicit HookedPersistence(std::shared_ptr<Persistence> inner) : inner_(std::move(inner)) {}
  std::function<base::Error(std::uint64_t, const Record&)> beforeCAS;
  // When set, LoadAll answers these records instead of the stored ones.
  std::optional<std::vector<Record>> loadAll;
  int casCalls = 0;

  base::Error Create(const Record& r) override { return inner_->Create(r); }
  base::Error CompareAndSwap(std::uint64_t expected, const Record& next) override {
    ++casCalls;
    if (beforeCAS)
      if (base::Error err = beforeCAS(expected, next)) return err;
    return inner_->CompareAndSwap(expected, next);
  }
  base::Result<LoadedCurlRecord> Load(const AttachmentID& id) override { return inner_->Load(id); }
  base::Result<std::vector<Record>> LoadAll() override {
    if (loadAll) return *loadAll;
    return inner_->LoadAll();
  }
  base::Error DeleteTerminal(std::span<const Record> records, base::WallTime now) override {
    return inner_->DeleteTerminal(records, now);
  }
  base::Error CollectTombstones(base::WallTime now) override {
    return inner_->CollectTombstones(now);
  }

 private:
  std::shared_ptr<Persistence> inner_;
};

class BrokerTest : public cspvault::ScratchVaultTest {
 protected:
  static constexpr std::uint64_t kStartMS = kIssuedMS;

  void SetUp() override {
    CreateStore();
    vault = std::make_shared<VaultPersistence>(store);
    hooked = std::make_shared<HookedPersistence>(vault);
    Build(AtMS(kStartMS));
  }

  void Build(Instant now, const BootGeneration& boot = Boot(0x10)) {
    auto b = Broker::NewAt(hooked, now, boot);
    ASSERT_TRUE(b) << b.error();
    broker = std::move(*b);
  }

  IssueRequest Request(Instant now) const {
    IssueRequest r;
    r.Binding = ServingBinding();
    r.RequestedCapabilities = {"companion.exec", "companion.desktop.read"};
    r.CapabilityCeiling = {"companion.files", "companion.exec", "companion.desktop.read"};
    r.RedeemBy = now + std::chrono::seconds(300);
    r.AbsoluteExpiresAt = now + std::chrono::hours(8);
    return r;
  }

  LocalGrant Grant() const {
    LocalGrant g;
    g.Capabilities = {"companion.exec", "companion.files"};
    g.GrantVersion = 7;
    g.ConsentRecordHash.fill(0x44);
    return g;
  }

  Descriptor IssueAt(std::uint64_t ms) {
    auto d = broker->Issue(Request(AtMS(ms)), AtMS(ms));
    EXPECT_TRUE(d) << d.error();
    return d ? *d : Descriptor{};
  }

  // Issued and redeemed; the descriptor's identifier.
  AttachmentID RedeemedAt(std::uint64_t ms) {
    const Descriptor d = IssueAt(ms);
    auto id = broker->Redeem(d, ServingBinding(), AtMS(ms + 1));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : AttachmentID{};
  }

  // Issued, redeemed and authorised; its bearer.
  AttachmentBearer AuthorizedAt(std::uint64_t ms) {
    const AttachmentID id = RedeemedAt(ms);
    auto b = broker->AuthorizeLocal(id, Grant(), AtMS(ms + 2));
    EXPECT_TRUE(b) << b.error();
    return b ? *b : AttachmentBearer{};
  }

  Record Stored(const AttachmentID& id) {
    auto loaded = vault->Load(id);
    EXPECT_TRUE(loaded && loaded->Found);
    return loaded && loaded->Found ? loaded->Record : Record{};
  }

  std::uint64_t Generation(const AttachmentID& id) {
    return store.Get(rawCurlRecordID(id)).first.AAD.RecordGeneration;
  }

  std::shared_ptr<VaultPersistence> vault;
  std::shared_ptr<HookedPersistence> hooked;
  std::unique_ptr<Broker> broker;
};

inline AttachmentID IDOf(const AttachmentBearer& b) {
  auto id = decode32(b.AttachmentID);
  return id ? *id : AttachmentID{};
}

inline AttachmentID IDOf(const Descriptor& d) {
  auto id = DescriptorAttachmentID(d);
  return id ? *id : AttachmentID{};
}

}  // namespace cspcurl::testing
