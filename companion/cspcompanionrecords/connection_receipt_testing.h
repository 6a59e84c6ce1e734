// Test support for a channel's connection receipt (tests only): runtime
// ports whose local access record the test sets, and the companion's identity
// for a test signer.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "companion/cspcompanionrecords/connection_receipt_projection.h"
#include "companion/cspconnectionreceipt/receipt_testing.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/join.h"

namespace cspcompanionrecords::testing {

// The runtime's ports with one record, the supervisor's snapshot function and
// a fixed application time; records the keys and times it was asked for.
class FakeReceiptPorts final : public ConnectionReceiptPorts {
 public:
  std::optional<LocalAccessReceiptRecord> LookupLocalAccessReceipt(
      const LocalAccessKey& key, base::WallTime at) const override {
    std::lock_guard lock(mu);
    calls.push_back("lookup");
    askedKey = key;
    askedAt = at;
    return record;
  }
  std::optional<attachsupervisor::ConnectedAttachmentSnapshot> ConnectedAttachmentSnapshot(
      const attachsupervisor::AttachmentID& id) const override {
    {
      std::lock_guard lock(mu);
      calls.push_back("snapshot");
    }
    return snapshot ? snapshot(id) : std::nullopt;
  }
  base::WallTime ApplicationTime(
      const attachsupervisor::CommittedApplicationBinding&) const override {
    return now;
  }

  mutable std::mutex mu;
  mutable std::vector<std::string> calls;
  mutable LocalAccessKey askedKey;
  mutable base::WallTime askedAt;
  std::optional<LocalAccessReceiptRecord> record;
  std::function<std::optional<attachsupervisor::ConnectedAttachmentSnapshot>(
      const attachsupervisor::AttachmentID&)>
      snapshot;
  base::WallTime now;
};

// The companion's binding for `signer`'s key.
inline cspidentity::Binding CompanionBindingFor(const cspconnectionreceipt::Signer& signer,
                                                std::uint32_t publicID, std::string name,
                                                std::string realm) {
  auto b = cspidentity::NewBinding(cspidentity::Realm(std::move(realm)), "companion",
                                   cspidentity::PublicID(publicID), name, 2, signer.Public(),
                                   base::WallTime::FromUnixMillis(1700000000000));
  EXPECT_TRUE(b) << (b ? "" : b.error().Message());
  return b ? *b : cspidentity::Binding{};
}

// The sign callback of the host for `signer`, logging each purpose.
inline ConnectionReceiptSignCallback SignCallbackFor(
    std::shared_ptr<cspconnectionreceipt::Signer> signer,
    std::vector<std::string>* purposes = nullptr, std::mutex* mu = nullptr) {
  return [signer, purposes, mu](std::string_view purpose, base::ByteView message) {
    if (purposes) {
      std::lock_guard lock(*mu);
      purposes->emplace_back(purpose);
    }
    return signer->Sign(nullptr, message, {});
  };
}

}  // namespace cspcompanionrecords::testing
