// A curl runtime manager over a real scratch vault and a real, started
// supervisor, the steps that take an attachment from issue to an open
// context, and a peer that reads the manager's local state (tests only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/attachsupervisor/supervisor_operations_testing.h"
#include "companion/cspcurl/curl_testing.h"
#include "companion/cspcurlruntime/manager.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"

namespace cspcurlruntime {

class ManagerTestPeer {
 public:
  static std::size_t Contexts(Manager& m) {
    std::lock_guard lock(m.mu_);
    return m.contexts_.size();
  }
  // The attachment's installed handle; all zero when there is none.
  static attachsupervisor::ChannelKey Handle(Manager& m, const AttachmentID& id) {
    std::lock_guard lock(m.mu_);
    auto it = m.bindings_.find(id);
    return it == m.bindings_.end() ? attachsupervisor::ChannelKey() : it->second;
  }
  // Files `n` contexts of attachment `id` that hold no supervisor lease, so
  // that the manager's own limit can be reached with fewer attachments than
  // a supervisor admits.
  static void FillContexts(Manager& m, const AttachmentID& id, int n) {
    std::lock_guard lock(m.mu_);
    for (int i = 0; i < n; ++i) {
      Manager::authenticatedState state;
      state.id = id;
      m.contexts_.emplace(++m.nextContext_, std::move(state));
      ++m.contextUse_[id];
    }
  }
  static void DropContexts(Manager& m, const AttachmentID& id) {
    std::lock_guard lock(m.mu_);
    m.clearAttachmentLocked(id);
  }
  // The stored bearer secret of every live context.
  static std::vector<std::string> StoredSecrets(Manager& m) {
    std::lock_guard lock(m.mu_);
    std::vector<std::string> out;
    for (const auto& [key, state] : m.contexts_) out.push_back(state.bearer.Secret);
    return out;
  }
};

namespace testing_util {

using cspcurl::testing::AtMS;
using cspcurl::testing::kIssuedMS;

inline AttachmentID IDOf(const cspcurl::AttachmentBearer& b) {
  auto id = cspcurl::decode32(b.AttachmentID);
  return id ? *id : AttachmentID{};
}

inline AttachmentID IDOf(const cspcurl::Descriptor& d) {
  auto id = cspcurl::DescriptorAttachmentID(d);
  return id ? *id : AttachmentID{};
}

inline cspcurl::BootGeneration CurlBoot(const attachsupervisor::BootGeneration& b) {
  return b.bytes();
}

// A started supervisor (keep-waiting, journal and consent on the vault), a
// broker of its boot on the same vault, and the manager over both.
class ManagerTest : public cspsupervisor::testing_util::VaultTest {
 protected:
  static constexpr std::uint64_t kStartMS = kIssuedMS;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(VaultTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(Build(1));
  }
  void TearDown() override {
    manager.reset();
    broker.reset();
    if (supervisor) (void)supervisor->EmergencyStop("test_end");
    supervisor.reset();
    VaultTest::TearDown();
  }

  void Build(int limit) {
    manager.reset();
    broker.reset();
    supervisor.reset();
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, persistence.get(),
        persistence.get(), limit, limit > 1 ? &cooperative : nullptr, &loader, {});
    ASSERT_TRUE(s) << s.error();
    supervisor = *s;
    ASSERT_FALSE(supervisor->Start());
    curlVault = std::make_shared<cspcurl::VaultPersistence>(store);
    auto b = cspcurl::Broker::NewAt(curlVault, AtMS(kStartMS), Boot());
    ASSERT_TRUE(b) << b.error();
    broker = std::move(*b);
    auto m = Manager::New(broker, supervisor, wall);
    ASSERT_TRUE(m) << m.error();
    manager = *m;
  }

  cspcurl::BootGeneration Boot() const { return CurlBoot(supervisor->BootGeneration()); }
  cspcurl::Binding Serving() const {
    cspcurl::Binding b = cspcurl::testing::ServingBinding(Boot());
    if (!servingPin.empty()) b.SPKIPin = servingPin;
    return b;
  }

  cspcurl::IssueRequest Request(std::uint64_t ms,
                                std::chrono::milliseconds lifetime = std::chrono::hours(8)) const {
    cspcurl::IssueRequest r;
    r.Binding = Serving();
    r.RequestedCapabilities = {"companion.exec", "companion.desktop.read"};
    r.CapabilityCeiling = {"companion.files", "companion.exec", "companion.desktop.read"};
    r.RedeemBy = AtMS(ms) + std::chrono::seconds(300);
    r.AbsoluteExpiresAt = AtMS(ms) + lifetime;
    return r;
  }

  static ControllerMetadata Controller() {
    return {"Field Laptop", cspidentity::PublicID(123456789), cspidentity::Realm("example.test"),
            std::chrono::seconds(0)};
  }

  // A bounded consent for the record's expiry.
  cspsupervisor::ConsentRequest Consent(const AttachmentID& id, std::uint64_t ms) const {
    cspsupervisor::ConsentRequest r = attachsupervisor::testing_util::CommonRequest();
    r.EffectiveCapabilities = {"companion.exec", "companion.files"};
    r.GrantVersion = 7;
    r.Lifetime = "bounded";
    auto [record, found] = broker->StatusLocal(id);
    EXPECT_TRUE(found);
    r.AuthorizationExpiry =
        base::WallTime::FromUnixMillis(static_cast<std::int64_t>(record.AbsoluteExpiresAtMS));
    r.CanonicalGrant = base::ToBytes(R"({"grant":"curl"})");
    r.AuthorizedAt = base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
    return r;
  }

  cspcurl::Descriptor IssueAt(std::uint64_t ms) {
    auto d = manager->Issue(Request(ms), Controller(), AtMS(ms));
    EXPECT_TRUE(d) << testkit::ErrorOf(d);
    return d ? *d : cspcurl::Descriptor{};
  }

  AttachmentID RedeemedAt(std::uint64_t ms) {
    const cspcurl::Descriptor d = IssueAt(ms);
    auto id = manager->Redeem(d, Serving(), AtMS(ms + 1));
    EXPECT_TRUE(id) << testkit::ErrorOf(id);
    return id ? *id : AttachmentID{};
  }

  cspcurl::AttachmentBearer AuthorizedAt(std::uint64_t ms) {
    const AttachmentID id = RedeemedAt(ms);
    auto b = manager->AuthorizeLocal(id, Consent(id, ms + 2), AtMS(ms + 2));
    EXPECT_TRUE(b) << testkit::ErrorOf(b);
    return b ? *b : cspcurl::AttachmentBearer{};
  }

  struct Open {
    AttachmentID ID{};
    cspcurl::AttachmentBearer Bearer;
    std::shared_ptr<AuthenticatedAttachment> Context;
  };
  // Authorised and authenticated once at ms + 3.
  Open OpenAt(std::uint64_t ms) {
    Open o;
    o.Bearer = AuthorizedAt(ms);
    o.ID = IDOf(o.Bearer);
    auto c = manager->Authenticate(o.Bearer, Serving(), AtMS(ms + 3));
    EXPECT_TRUE(c) << testkit::ErrorOf(c);
    if (c) o.Context = *c;
    return o;
  }

  std::string RecordState(const AttachmentID& id) {
    auto loaded = curlVault->Load(id);
    EXPECT_TRUE(loaded && loaded->Found);
    return loaded && loaded->Found ? loaded->Record.State : std::string();
  }

  std::shared_ptr<attachsupervisor::AttachmentContext> SupervisorAttachment(
      const AttachmentID& id) {
    return supervisor->Attachment(attachsupervisor::AttachmentID(id));
  }

  // The serving binding's pin when set (a front served with a real identity).
  std::string servingPin;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::FakeCooperativeAuthority cooperative;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor;
  std::shared_ptr<cspcurl::VaultPersistence> curlVault;
  std::shared_ptr<cspcurl::Broker> broker;
  std::shared_ptr<Manager> manager;
};

}  // namespace testing_util
}  // namespace cspcurlruntime
