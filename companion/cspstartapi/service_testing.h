// Test support for the start service and the packages over it (tests and
// benchmarks only): an authorizer whose attachments the test edits, and a
// fixture with a real vault, broker and service.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "companion/cspstartapi/service.h"
#include "companion/cspstartrequest/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspstartapi::testing_util {

using cspstartrequest::testing_util::At;
using cspstartrequest::testing_util::Filled;
using cspstartrequest::testing_util::kIssuedMS;

// The authority of agent `owner`: capabilities {"exec.run", "fs.read",
// "net.open"}, grant version 7, consent record hash 0x44 * 32.
inline AuthContext AgentContext(std::uint8_t owner) {
  AuthContext c;
  c.AttachmentID = Filled<32>(owner);
  c.PublicID = cspidentity::PublicID(123456789);
  c.DisplayName = "Agent One";
  c.Fingerprint = Filled<32>(0x22);
  c.Profile = "maintenance";
  c.GrantVersion = 7;
  c.ConsentRecordHash = Filled<32>(0x44);
  c.AllowedCapabilities = {"exec.run", "fs.read", "net.open"};
  return c;
}

inline AttachmentHandle HandleOf(std::uint8_t owner) { return Filled<32>(owner ^ 0xA5); }

// Resolves HandleOf(owner) to the owner's context; ExpiresAt is now + 300 s
// unless the stored context sets one.
class FakeAuthorizer final : public Authorizer {
 public:
  void Set(const AuthContext& c) {
    std::lock_guard lock(mu_);
    agents_[c.AttachmentID] = c;
  }
  void Remove(std::uint8_t owner) {
    std::lock_guard lock(mu_);
    agents_.erase(Filled<32>(owner));
  }
  // Runs at the start of every Resolve (each agent-side read); set it before
  // any call is made.
  std::function<void()> OnResolve;

  base::Result<AuthContext> Resolve(const AttachmentHandle& handle, base::WallTime now) override {
    if (OnResolve) OnResolve();
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : agents_) {
      if (HandleOf(id[0]) == handle) return fill(c, now);
    }
    return base::Fail("unknown handle");
  }
  base::Result<AuthContext> Revalidate(const std::array<std::uint8_t, 32>& attachment,
                                       std::uint64_t grantVersion,
                                       const std::array<std::uint8_t, 32>& consentRecordHash,
                                       base::WallTime now) override {
    std::lock_guard lock(mu_);
    auto it = agents_.find(attachment);
    if (it == agents_.end() || it->second.GrantVersion != grantVersion ||
        it->second.ConsentRecordHash != consentRecordHash) {
      return base::Fail("attachment authorization changed");
    }
    return fill(it->second, now);
  }

 private:
  static AuthContext fill(AuthContext c, base::WallTime now) {
    if (c.ExpiresAt.IsZero()) c.ExpiresAt = *now.Add(kAuthorityWindow);
    return c;
  }
  std::mutex mu_;
  std::map<std::array<std::uint8_t, 32>, AuthContext> agents_;
};

// Requested options within AgentContext's capabilities.
inline Options StartOptions() {
  Options o = cspstartrequest::testing_util::SampleOptions();
  o.Capabilities = std::vector<std::string>{"fs.read", "exec.run"};
  return o;
}

class ServiceTest : public cspstartrequest::testing_util::VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    if (HasFatalFailure()) return;
    auto b = cspstartrequest::NewAt(persistence.get(), 2, t0);
    ASSERT_TRUE(b) << b.error();
    broker = std::move(*b);
    auto s = New(broker.get(), &authorizer);
    ASSERT_TRUE(s) << s.error();
    service = std::move(*s);
    authorizer.Set(AgentContext(1));
    authorizer.Set(AgentContext(2));
  }
  static cspstartrequest::IdempotencyKey Key(std::uint8_t k) { return Filled<32>(k); }
  // A new request of agent `owner` at t0, no deadline.
  Accepted Requested(std::uint8_t owner = 1, std::uint8_t key = 1) {
    auto a = service->RequestStart(HandleOf(owner), Key(key), StartOptions(), t0);
    EXPECT_TRUE(a) << testkit::ErrorOf(a);
    return a ? *a : Accepted{};
  }
  base::WallTime T(std::int64_t plusMS) const { return *t0.Add(std::chrono::milliseconds(plusMS)); }

  const base::WallTime t0 = At(kIssuedMS);
  FakeAuthorizer authorizer;
  std::unique_ptr<cspstartrequest::Broker> broker;
  std::unique_ptr<Service> service;
};

}  // namespace cspstartapi::testing_util
