// Test support for the login store (tests only): a real vault holding one
// complete enrollment made through the companion's real enrollment path
// (testkit::VaultEnrollment), the store over it, the inner causes that
// Resolve hides, and single-record rewrites that corrupt exactly one stored
// item.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/random.h"
#include "base/testing/manual_clock.h"
#include "base/testing/scripted_random.h"
#include "companion/cspsupervisor/credential_graph.h"
#include "companion/cspsupervisor/login_errors.h"
#include "companion/cspsupervisor/login_graph.h"
#include "companion/cspsupervisor/vault_login_store.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/error_assert.h"
#include "testkit/login_companion.h"
#include "testkit/vault_enrollment.h"

namespace cspsupervisor {

class VaultLoginStoreTestPeer {
 public:
  static base::Result<csplogin::Resolution> ResolveDetailed(VaultLoginStore& s,
                                                            const csplogin::LoginIntentBody& i,
                                                            base::ByteView boot,
                                                            base::WallTime now) {
    return s.resolveDetailed(i, boot, now);
  }
  static EnrollmentGraphInputs GraphInputs(const VaultLoginStore& s) { return s.graphInputs(); }
};

namespace testing_util {

// Public members: table rows of the tests reach them.
class LoginVaultTest : public VaultTest {
 public:
  using VaultTest::RawDelete;
  using VaultTest::RawPut;
  using VaultTest::store;
  using Until = testkit::VaultEnrollment::Until;

  // The enrollment, the server setup record and the store.
  void Enroll(Until until = Until::kAcknowledged) {
    shared = std::move(persistence);
    base::Error err = e.Enroll(*shared, until);
    ASSERT_FALSE(err) << err;
    auto made = NewVaultLoginStore(shared, e.fx.companionKey.privateKey.view(), random, clock);
    ASSERT_TRUE(made) << made.error();
    login = std::move(*made);
    ASSERT_FALSE(login.PersistOpaqueServerSetup(e.now, e.setup));
    clock.Set(e.now);
  }
  void TearDown() override {
    shared.reset();
    VaultTest::TearDown();
  }
  // An empty vault again, for the next row of a table (Enroll follows).
  void Fresh() {
    shared.reset();
    persistence.reset();
    ASSERT_FALSE(store.Close());
    std::filesystem::remove_all(root);
    VaultTest::SetUp();
  }

  base::ByteView Boot() const { return base::ByteView(e.boot.data(), e.boot.size()); }
  base::ByteView Attachment() const { return base::ByteView(e.attachment); }
  const cspenroll::OpaqueBindingRecord& Binding() const { return e.enrollAgent->bindingRecord(); }
  // The enrollment's acknowledgement deadline.
  base::WallTime Deadline() const {
    return base::WallTime::FromUnixMillis(ASSERT_VALUE(e.now.UnixMillis()) +
                                          kEnrollmentAckWindowMS);
  }
  base::WallTime At(std::int64_t offsetMS) const {
    return base::WallTime::FromUnixMillis(ASSERT_VALUE(e.now.UnixMillis()) + offsetMS);
  }

  cspvault::RecordID StateID() const { return enrollmentStateID(Attachment(), Boot()); }
  cspvault::RecordID ConsentID() const { return consentRecordID(Attachment(), Boot()); }
  cspvault::RecordID BindingID() const {
    return RecordIDOf(kOpaqueBindingKind, {Binding().CredentialIdentifier});
  }
  cspvault::RecordID RegistrationID() const {
    return RecordIDOf(kOpaqueRegistrationKind, {Binding().CredentialIdentifier});
  }
  cspvault::RecordID ReceiptID() const {
    return RecordIDOf(kAuthorizedReceiptKind, {Binding().EnrollmentID});
  }
  cspvault::RecordID HeadID() const {
    return companionHeadID(Binding().Realm, Binding().AgentFingerprint,
                           Binding().CompanionFingerprint);
  }

  // The stored record's plaintext and schema.
  cspvault::LoadedRecord Stored(const cspvault::RecordID& id) const {
    auto [r, found] = store.Get(id);
    EXPECT_TRUE(found);
    return std::move(r);
  }
  // Rewrites one stored record's plaintext (and optionally its schema).
  void Rewrite(const cspvault::RecordID& id, const std::function<void(base::Bytes&)>& change,
               std::uint64_t schema = 0) {
    cspvault::LoadedRecord r = Stored(id);
    base::Bytes plaintext = base::ToBytes(r.Plaintext.view());
    change(plaintext);
    ASSERT_FALSE(
        RawPut(id, r.AAD.Purpose.text(), schema ? schema : r.AAD.SchemaVersion, plaintext));
  }
  template <typename T>
  void RewriteRecord(const cspvault::RecordID& id, const std::function<void(T&)>& change) {
    Rewrite(id, [&](base::Bytes& plaintext) {
      T value;
      ASSERT_FALSE(cspwire::UnmarshalExact(plaintext, value));
      change(value);
      plaintext = ASSERT_VALUE(cspwire::Marshal(value));
    });
  }
  void RewriteState(const std::function<void(vaultEnrollmentState&)>& change) {
    RewriteRecord<vaultEnrollmentState>(StateID(), change);
  }

  // The graph check over what the vault holds now.
  base::Error ValidateStoredGraph() {
    auto state = ASSERT_VALUE(decodeEnrollmentState(Stored(StateID())));
    cspenroll::OpaqueBindingRecord binding;
    EXPECT_FALSE(cspwire::UnmarshalExact(Stored(BindingID()).Plaintext.view(), binding));
    base::Bytes consentBytes = base::ToBytes(Stored(ConsentID()).Plaintext.view());
    ConsentRecord consent;
    EXPECT_FALSE(unmarshalConsentRecordExact(consentBytes, consent));
    return validateEnrollmentStateGraph(VaultLoginStoreTestPeer::GraphInputs(login), consentBytes,
                                        state, binding, consent);
  }

  base::Result<csplogin::Resolution> Resolve(const csplogin::LoginIntentBody& intent,
                                             base::WallTime at) {
    return VaultLoginStoreTestPeer::ResolveDetailed(login, intent, Boot(), at);
  }

  // The commit the login flow builds from a resolution.
  csplogin::DurableCommit CommitFor(const csplogin::Resolution& r) const {
    return testkit::DurableCommitFor(r, Boot(), base::Bytes(32, 0x1A), base::Bytes(32, 0x2B),
                                     base::Bytes(64, 0x3C));
  }

  LoadedHead Head() const {
    return ASSERT_VALUE(loadCompanionCredentialHead(
        store, Binding().Realm, Binding().AgentFingerprint, Binding().CompanionFingerprint));
  }

  testkit::VaultEnrollment e;
  std::shared_ptr<VaultPersistence> shared;
  base::ManualWallClock clock{base::WallTime::FromUnixMillis(1)};
  base::ScriptedRandom random;
  VaultLoginStore login;
};

}  // namespace testing_util
}  // namespace cspsupervisor
