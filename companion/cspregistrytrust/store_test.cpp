#include "companion/cspregistrytrust/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/hash.h"
#include "base/testing/manual_clock.h"
#include "companion/cspconnectioninfo/produced_fixture_testing.h"
#include "companion/cspregistrytrust/coordinator.h"
#include "companion/cspregistrytrust/store_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace cspregistrytrust {
namespace {

namespace cci = cspconnectioninfo;
using cci::AtMS;
using cci::kProducedNow;
using namespace std::chrono_literals;

base::Error E(const base::Error& e) { return e; }
template <typename T>
base::Error E(const base::Result<T>& r) {
  return ::testkit::ErrorOf(r);
}
#define EXPECT_ERROR_IS(got, want) EXPECT_TRUE(::testkit::IsError(E(got), (want)))
#define EXPECT_NO_ERROR(got) EXPECT_FALSE(E(got)) << E(got).Message()

constexpr std::string_view kPass = "correct horse battery staple";

class StoreTest : public cci::ProducedFixture {
 protected:
  void SetUp() override {
    auto created = cspvault::Store::Create(root(), kPass, AtMS(kProducedNow), {});
    ASSERT_TRUE(created) << created.error();
    vault = *created;
    store = Make(vault);
  }
  void TearDown() override { (void)vault.Close(); }

  std::string root() const { return dir.path() + "/vault"; }
  Store Make(cspvault::Store v) {
    return ASSERT_VALUE(
        Store::NewWithClocks(std::move(v), [this] { return AtMS(wallMS.load()); }, &continuous));
  }
  std::optional<cspvault::LoadedRecord> Stored(const cci::RegistryTrustScope& scope) {
    auto got = vault.GetChecked(AuthorityRecordID(scope.ID().first, scope.Audience()));
    EXPECT_TRUE(got) << got.error();
    return got ? std::move(*got) : std::nullopt;
  }
  AuthorityRecord Decoded(const cspvault::LoadedRecord& r) {
    AuthorityRecord out;
    EXPECT_FALSE(cspwire::UnmarshalExact(r.Plaintext.view(), out));
    return out;
  }
  // A bootstrap of the fixture's parts bent by `bend`, verified at now.
  cci::VerifiedRegistryBootstrapTrust Bootstrap(
      const std::function<void(testkit::TrustFactory::BootstrapParts&)>& bend) {
    auto parts = trust.ManufacturerBootstrap("qs-companion", cci::kProducedT0);
    bend(parts);
    auto s = trust.SignBootstrap(parts);
    return ASSERT_VALUE(cci::VerifyRegistryServiceArtifactsAt(s.Profile, s.Manifest, s.Update,
                                                              s.EndpointID, kProducedNow));
  }
  void PutRaw(const cspvault::RecordID& id, cspvault::Purpose purpose, std::uint64_t schema,
              base::ByteView plaintext) {
    cspvault::Transaction tx;
    tx.Puts.push_back({id, std::move(purpose), schema, base::SecretBytes(plaintext)});
    ASSERT_FALSE(vault.Commit(tx));
  }
  void DeleteRaw(const cspvault::RecordID& id) {
    cspvault::Transaction tx;
    tx.Deletes.push_back(id);
    ASSERT_FALSE(vault.Commit(tx));
  }
  std::uint64_t ManifestExpiry() const { return producer.Bootstrap.Manifest().ExpiresAtMS; }

  platform::ScratchDir dir;
  cspvault::Store vault;
  std::atomic<std::uint64_t> wallMS{kProducedNow};
  base::ManualContinuousClock continuous{
      base::ContinuousTime::FromNanos(cci::kProducedContinuous.count())};
  Store store;
};

TEST_F(StoreTest, FirstInstallWritesOneRecordThatSurvivesReopen) {
  auto connection = Issue();
  auto bundle = store.InstallVerified(connection.Trust);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->Revision, producer.Bootstrap.RegistryBundle().Revision);
  auto rec = Stored(connection.Trust.RegistryScope());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->AAD.Purpose.text(), "settings");
  EXPECT_EQ(rec->AAD.SchemaVersion, 3u);
  EXPECT_EQ(rec->AAD.RecordGeneration, 1u);
  EXPECT_EQ(Decoded(*rec).InstalledAtMS, kProducedNow);
  EXPECT_EQ(Decoded(*rec).Domain, kAuthorityDomain);

  ASSERT_FALSE(vault.Close());
  auto reopened = cspvault::Store::Open(root(), kPass, {});
  ASSERT_TRUE(reopened) << reopened.error();
  vault = *reopened;
  store = Make(vault);
  EXPECT_NO_ERROR(store.RequireCurrentVerified(connection.Trust));

  wallMS = kProducedNow + 5000;
  auto again = store.InstallVerified(connection.Trust);
  ASSERT_TRUE(again) << again.error();
  auto after = Stored(connection.Trust.RegistryScope());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->AAD.RecordGeneration, 1u);
  EXPECT_EQ(Decoded(*after).InstalledAtMS, kProducedNow);
}

TEST_F(StoreTest, BootstrapProducerAndConnectionShareOneRecord) {
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  auto connection = Issue();
  EXPECT_NO_ERROR(store.RequireCurrentVerified(connection.Trust));
  EXPECT_NO_ERROR(store.RequireCurrentProducerVerified(producer.Trust));
  ASSERT_TRUE(store.InstallProducerVerified(producer.Trust));
  EXPECT_EQ(Stored(producer.Trust.RegistryScope())->AAD.RecordGeneration, 1u);

  // A bootstrap with a higher bundle revision advances; the producer trust,
  // one revision lower, is then a rollback.
  auto newer = Bootstrap([](auto& p) { p.Bundle.Revision = 6; });
  ASSERT_TRUE(store.InstallBootstrapVerified(newer));
  EXPECT_EQ(Stored(newer.RegistryScope())->AAD.RecordGeneration, 2u);
  EXPECT_ERROR_IS(store.InstallProducerVerified(producer.Trust), ErrRollback);
  EXPECT_ERROR_IS(store.RequireCurrentProducerVerified(producer.Trust),
                  ErrChangedDuringAuthorization);
  // Same three numbers, other bundle bytes: refused.
  auto bent = Bootstrap([](auto& p) {
    p.Bundle.Revision = 6;
    p.Bundle.Keys[0].NotAfterMS -= 1;
  });
  EXPECT_ERROR_IS(store.InstallBootstrapVerified(bent), ErrRollback);
  EXPECT_EQ(Stored(newer.RegistryScope())->AAD.RecordGeneration, 2u);
}

TEST_F(StoreTest, AdvanceAndSubstitutionTable) {
  auto base = AuthorityFromMaterial(AtMS(kProducedNow), MaterialOf(producer.Bootstrap));
  ASSERT_TRUE(base) << base.error();
  const AuthorityRecord stored = base->Record;
  const base::Bytes other(32, 0xEE);
  struct Case {
    const char* name;
    std::function<void(AuthorityRecord&)> bend;
    base::Error want;
  } cases[] = {
      {"same", [](AuthorityRecord&) {}, {}},
      {"higher bundle revision alone",
       [&](AuthorityRecord& r) {
         r.BundleRevision++;
         r.BundleSHA256 = other;
         r.Bundle = other;
       },
       {}},
      {"higher root epoch, other root",
       [&](AuthorityRecord& r) {
         r.RootEpoch++;
         r.RootSHA256 = other;
       },
       {}},
      {"higher epoch, lower manifest",
       [](AuthorityRecord& r) {
         r.RootEpoch++;
         r.ManifestRevision--;
       },
       ErrRollback},
      {"lower bundle", [](AuthorityRecord& r) { r.BundleRevision--; }, ErrRollback},
      {"lower epoch", [](AuthorityRecord& r) { r.RootEpoch--; }, ErrRollback},
      {"other audience", [](AuthorityRecord& r) { r.Audience = "other.test"; }, ErrRollback},
      {"other scope", [&](AuthorityRecord& r) { r.TrustScopeID = other; }, ErrRollback},
      {"other domain", [](AuthorityRecord& r) { r.Domain = std::string("x"); }, ErrRollback},
      {"root key", [&](AuthorityRecord& r) { r.RootKeyID = other; }, ErrRootSubstitution},
      {"root digest", [&](AuthorityRecord& r) { r.RootSHA256 = other; }, ErrRootSubstitution},
      {"manifest", [&](AuthorityRecord& r) { r.ManifestSHA256 = other; }, ErrManifestSubstitution},
      {"bundle digest", [&](AuthorityRecord& r) { r.BundleSHA256 = other; }, ErrBundleSubstitution},
      {"bundle bytes", [&](AuthorityRecord& r) { r.Bundle = other; }, ErrBundleSubstitution},
      {"windows and install time are not compared",
       [](AuthorityRecord& r) {
         r.InstalledAtMS++;
         r.ManifestExpiresAtMS++;
       },
       {}},
  };
  for (const Case& c : cases) {
    AuthorityRecord candidate = stored;
    c.bend(candidate);
    base::Error got = ValidateAuthorityAdvance(stored, candidate);
    if (c.want) {
      EXPECT_ERROR_IS(got, c.want) << c.name;
    } else {
      EXPECT_NO_ERROR(got) << c.name;
    }
  }
  AuthorityRecord later = stored;
  later.InstalledAtMS++;
  EXPECT_TRUE(SameAuthority(stored, later));
}

TEST_F(StoreTest, RecordDecoder) {
  auto c = AuthorityFromMaterial(AtMS(kProducedNow), MaterialOf(producer.Bootstrap));
  ASSERT_TRUE(c);
  const auto [scopeID, valid] = producer.Bootstrap.RegistryScope().ID();
  ASSERT_TRUE(valid);
  const std::string audience = c->Record.Audience;
  const auto loaded = [&](const AuthorityRecord& r) {
    cspvault::LoadedRecord l;
    l.AAD.Purpose = "settings";
    l.AAD.SchemaVersion = 3;
    const auto id = AuthorityRecordID(scopeID, audience);
    l.AAD.RecordID = base::Bytes(id.begin(), id.end());
    l.Plaintext = base::SecretBytes(ASSERT_VALUE(cspwire::Marshal(r)));
    return l;
  };
  EXPECT_NO_ERROR(DecodeAuthorityRecord(scopeID, audience, loaded(c->Record)));
  struct Case {
    const char* name;
    std::function<void(AuthorityRecord&)> bend;
    base::Error want;
  } cases[] = {
      {"bundle of 4097 bytes", [](AuthorityRecord& r) { r.Bundle = base::Bytes(4097, 1); },
       ErrAuthorityRecord},
      {"empty bundle", [](AuthorityRecord& r) { r.Bundle = base::Bytes{}; }, ErrAuthorityRecord},
      {"other domain", [](AuthorityRecord& r) { r.Domain = std::string("x"); }, ErrAuthorityRecord},
      {"zero install time", [](AuthorityRecord& r) { r.InstalledAtMS = 0; }, ErrAuthorityRecord},
      {"empty root window", [](AuthorityRecord& r) { r.RootNotAfterMS = r.RootNotBeforeMS; },
       ErrAuthorityRecord},
      {"bundle not a bundle", [](AuthorityRecord& r) { r.Bundle = base::Bytes{0x01}; },
       ErrBundleRecord},
      {"bundle revision", [](AuthorityRecord& r) { r.BundleRevision++; }, ErrBundleRecord},
      {"bundle digest", [](AuthorityRecord& r) { r.BundleSHA256 = base::Bytes(32, 0xEE); },
       ErrBundleDigest},
  };
  for (const Case& k : cases) {
    AuthorityRecord r = c->Record;
    k.bend(r);
    EXPECT_ERROR_IS(DecodeAuthorityRecord(scopeID, audience, loaded(r)), k.want) << k.name;
  }
  EXPECT_ERROR_IS(DecodeAuthorityRecord(scopeID, "other.test", loaded(c->Record)),
                  ErrAuthorityMetadata);
  EXPECT_ERROR_IS(DecodeAuthority(AtMS(ManifestExpiry() + 1), scopeID, audience, loaded(c->Record)),
                  ErrAuthorityExpired);
}

TEST_F(StoreTest, LegacyRecordsBlock) {
  auto connection = Issue();
  const std::uint8_t one[1] = {1};
  PutRaw(LegacyV2RecordID("another.audience"), "settings", 2, one);
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));  // other audience: no effect
  // The checks that passed here stand for this state of the vault only.
  ASSERT_FALSE(store.RequireCurrentVerified(connection.Trust));
  ASSERT_FALSE(store.RequireCurrentProducerVerified(producer.Trust));

  PutRaw(LegacyV2RecordID("registry.test"), "settings", 2, one);
  EXPECT_ERROR_IS(store.InstallBootstrapVerified(producer.Bootstrap), ErrTrustReset);
  EXPECT_ERROR_IS(store.RequireCurrentVerified(connection.Trust), ErrTrustReset);
  EXPECT_ERROR_IS(store.WithCurrentProducerVerified(producer.Trust,
                                                    [](base::WallTime) { return base::Error(); }),
                  ErrTrustReset);
}

TEST_F(StoreTest, LegacyV1BlocksEveryScope) {
  const std::uint8_t one[1] = {1};
  PutRaw(LegacyV1RecordID(), "settings", 1, one);
  EXPECT_ERROR_IS(store.InstallBootstrapVerified(producer.Bootstrap), ErrTrustReset);
  EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(producer.Bootstrap), ErrTrustReset);
  EXPECT_FALSE(Stored(producer.Bootstrap.RegistryScope()));
}

// A check that passed stands for that state of the vault only: a legacy
// record written after it, or the record's removal, is met by the next.
TEST_F(StoreTest, AChangeAfterAPassingCheckIsMetByTheNext) {
  const std::uint8_t one[1] = {1};
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(store.RequireCurrentBootstrapVerified(producer.Bootstrap));
    ASSERT_FALSE(store.RequireCurrentProducerVerified(producer.Trust));
  }
  PutRaw(LegacyV1RecordID(), "settings", 1, one);
  EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(producer.Bootstrap), ErrTrustReset);
  EXPECT_ERROR_IS(store.RequireCurrentProducerVerified(producer.Trust), ErrTrustReset);
  DeleteRaw(LegacyV1RecordID());
  ASSERT_FALSE(store.RequireCurrentBootstrapVerified(producer.Bootstrap));
  auto stored = Stored(producer.Bootstrap.RegistryScope());
  ASSERT_TRUE(stored);
  const AuthorityRecord decoded = Decoded(*stored);
  DeleteRaw(AuthorityRecordID(decoded.TrustScopeID, decoded.Audience));
  EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(producer.Bootstrap), ErrCurrentUnavailable);
  EXPECT_ERROR_IS(store.RequireCurrentProducerVerified(producer.Trust), ErrCurrentUnavailable);
}

TEST_F(StoreTest, WrongSchemaOrPurposeUnderTheCurrentIdentifier) {
  auto c = AuthorityFromMaterial(AtMS(kProducedNow), MaterialOf(producer.Bootstrap));
  ASSERT_TRUE(c);
  auto bytes = ASSERT_VALUE(cspwire::Marshal(c->Record));
  const auto id = AuthorityRecordID(c->Record.TrustScopeID, c->Record.Audience);
  std::string otherPurpose;
  for (auto p : cspvault::RegisteredPurposes())
    if (!cspvault::Purpose(p).Reserved() && p != "settings") otherPurpose = std::string(p);
  for (auto [purpose, schema] :
       {std::pair<std::string, std::uint64_t>{"settings", 2}, {otherPurpose, 3}}) {
    PutRaw(id, purpose, schema, bytes);
    EXPECT_ERROR_IS(store.InstallBootstrapVerified(producer.Bootstrap), ErrRollback)
        << purpose << schema;
    EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(producer.Bootstrap),
                    ErrChangedDuringAuthorization);
  }
  // The right metadata reads back.
  PutRaw(id, "settings", 3, bytes);
  EXPECT_NO_ERROR(store.RequireCurrentBootstrapVerified(producer.Bootstrap));
}

TEST_F(StoreTest, GuardedWrite) {
  // A record committed after the install read it: the expectation catches it.
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  EXPECT_ERROR_IS(StoreTestPeer::CommitExpectingAbsent(
                      store, StoreTestPeer::Bootstrap(store, producer.Bootstrap)),
                  ErrCASConflict);
  EXPECT_EQ(Stored(producer.Bootstrap.RegistryScope())->AAD.RecordGeneration, 1u);
}

TEST_F(StoreTest, AGuardThatSaysNoWritesNothing) {
  // The second reading of the validation time (the guard's) is past the
  // manifest's expiry.
  std::atomic<int> calls{0};
  auto s = store.WithTimeSource(
      [&] { return AtMS(calls++ == 0 ? kProducedNow : ManifestExpiry() + 1); });
  ASSERT_TRUE(s);
  EXPECT_ERROR_IS(s->InstallBootstrapVerified(producer.Bootstrap), cspvault::ErrGateClosed);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(Stored(producer.Bootstrap.RegistryScope()));
}

TEST_F(StoreTest, ExpiryBoundsAndClosedVault) {
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  wallMS = ManifestExpiry();
  EXPECT_NO_ERROR(store.RequireCurrentBootstrapVerified(producer.Bootstrap));
  wallMS = ManifestExpiry() + 1;
  EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(producer.Bootstrap), ErrCurrentUnavailable);
  EXPECT_ERROR_IS(store.InstallBootstrapVerified(producer.Bootstrap), ErrVerifiedAuthority);
  wallMS = kProducedNow;
  ASSERT_FALSE(vault.Close());
  EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(producer.Bootstrap), ErrCurrentUnavailable);
  EXPECT_ERROR_IS(store.InstallBootstrapVerified(producer.Bootstrap), cspvault::ErrVaultClosed);
}

TEST_F(StoreTest, BoundedAttemptDeadlines) {
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  const auto ok = [](base::WallTime) { return base::Error(); };
  int runs = 0;
  const auto counted = [&](base::WallTime t) {
    ++runs;
    auto ms = t.UnixMillis();
    if (!ms) return ms.error();  // fails the EXPECT_NO_ERROR around the attempt
    EXPECT_EQ(*ms, std::int64_t(kProducedNow));
    return base::Error();
  };
  {
    auto [ctx, cancel] =
        base::WithDeadline(base::Context::Background(), continuous.Now() + 10s, continuous, {});
    EXPECT_NO_ERROR(
        store.WithCurrentBootstrapVerifiedBoundedAttempt(ctx, producer.Bootstrap, counted));
    EXPECT_EQ(runs, 1);
    cancel();
    EXPECT_ERROR_IS(store.WithCurrentBootstrapVerifiedBoundedAttempt(ctx, producer.Bootstrap, ok),
                    ErrBoundedUnavailable);
  }
  {
    auto [ctx, cancel] = base::WithDeadline(base::Context::Background(),
                                            continuous.Now() + 10s + 1ns, continuous, {});
    EXPECT_ERROR_IS(
        store.WithCurrentBootstrapVerifiedBoundedAttempt(ctx, producer.Bootstrap, counted),
        ErrBoundedUnavailable);
    cancel();
  }
  EXPECT_ERROR_IS(store.WithCurrentBootstrapVerifiedBoundedAttempt(base::Context::Background(),
                                                                   producer.Bootstrap, counted),
                  ErrBoundedUnavailable);
  EXPECT_EQ(runs, 1);
}

TEST_F(StoreTest, BoundedAttemptOutcomes) {
  auto connection = Issue();
  ASSERT_TRUE(store.InstallVerified(connection.Trust));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, continuous, {});
  const base::Error own = base::Error::Fixed("attempt's own failure");
  base::Error failed = store.WithCurrentVerifiedBoundedAttempt(ctx, connection.Trust,
                                                               [&](base::WallTime) { return own; });
  EXPECT_TRUE(base::Is(failed, ErrBoundedFailed));
  EXPECT_TRUE(base::Is(failed, own));
  EXPECT_EQ(failed.Message(), "bounded Registry authority attempt failed\nattempt's own failure");

  // The stored manifest expires while the attempt runs.
  EXPECT_ERROR_IS(store.WithCurrentBootstrapVerifiedBoundedAttempt(ctx, producer.Bootstrap,
                                                                   [&](base::WallTime) {
                                                                     wallMS = ManifestExpiry() + 1;
                                                                     return base::Error();
                                                                   }),
                  ErrChangedDuringBoundedAttempt);
  cancel();
}

TEST_F(StoreTest, ReentrantCallsFailFast) {
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  auto derived = store.WithTimeSource([this] { return AtMS(wallMS.load()); });
  ASSERT_TRUE(derived);
  Store second = Make(vault);  // another store over the same vault shares the lock
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, continuous, {});
  int ran = 0;
  EXPECT_NO_ERROR(store.WithCurrentBootstrapVerified(producer.Bootstrap, [&](base::WallTime) {
    ++ran;
    EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(producer.Bootstrap),
                    ErrCurrentUnavailable);
    EXPECT_ERROR_IS(derived->InstallBootstrapVerified(producer.Bootstrap), ErrVerifiedAuthority);
    EXPECT_ERROR_IS(second.WithCurrentBootstrapVerifiedBoundedAttempt(
                        ctx, producer.Bootstrap, [](base::WallTime) { return base::Error(); }),
                    ErrBoundedUnavailable);
    auto now = store.TimeNow().UnixMillis();  // time readers take no lock
    if (!now) return now.error();
    EXPECT_GT(*now, 0);
    return base::Error();
  }));
  EXPECT_EQ(ran, 1);
  cancel();
}

TEST_F(StoreTest, RacingInstallsSerialise) {
  auto newer = Bootstrap([](auto& p) { p.Bundle.Revision = 6; });
  std::atomic<int> casConflicts{0};
  std::thread a([&] {
    auto r = store.InstallBootstrapVerified(producer.Bootstrap);
    if (!r && base::Is(r.error(), ErrCASConflict)) ++casConflicts;
  });
  std::thread b([&] {
    auto r = store.InstallBootstrapVerified(newer);
    EXPECT_TRUE(r) << r.error();
  });
  a.join();
  b.join();
  EXPECT_EQ(casConflicts.load(), 0);
  auto rec = Stored(newer.RegistryScope());
  ASSERT_TRUE(rec);
  EXPECT_EQ(Decoded(*rec).BundleRevision, 6u);
}

// A release hands the store's lock to the call that has waited longest, ahead
// of its holder coming straight back for it, again and again.
TEST(AuthorityCoordinatorTest, AReleaseHandsTheLockToTheLongestWaiter) {
  authorityCoordinator lock;
  std::mutex mu;
  std::vector<std::string> order;
  const auto note = [&](const std::string& who) {
    std::lock_guard guard(mu);
    order.push_back(who);
  };
  lock.lock();
  std::vector<std::thread> waiters;
  for (std::string who : {"a", "b", "c"}) {
    const std::size_t before = lock.waiters();
    waiters.emplace_back([&, who] {
      lock.lock();
      note(who);
      lock.unlock();
    });
    // Queued before the next one starts.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lock.waiters() == before && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_EQ(lock.waiters(), before + 1) << who;
  }
  lock.unlock();
  for (int i = 0; i < 20; ++i) {
    lock.lock();
    note("holder");
    lock.unlock();
  }
  for (auto& t : waiters) t.join();
  ASSERT_EQ(order.size(), 23u);
  EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 3),
            (std::vector<std::string>{"a", "b", "c"}));
}

// The identifiers the lock's holder keeps for the pairs met last are the
// digests themselves, whichever pairs come and go, near ones included.
TEST(AuthorityCoordinatorTest, RecordIDsAreTheDigestsOfEachPair) {
  authorityCoordinator c;
  std::vector<std::pair<base::Bytes, std::string>> pairs;
  for (std::uint8_t k = 0; k < 6; ++k) {
    pairs.push_back(
        {base::Bytes(32, std::uint8_t(k / 2)), k % 2 ? "registry.test" : "registry.tes"});
  }
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      // A pair, then one of its neighbours at once: a kept slot answers only its own pair.
      for (std::size_t j : {i, (i + 1) % pairs.size(), i}) {
        const auto& [scope, audience] = pairs[j];
        const auto ids = c.recordIDs(scope, audience);
        EXPECT_EQ(ids.authority, AuthorityRecordID(scope, audience)) << round << " " << j;
        EXPECT_EQ(ids.legacyV2, LegacyV2RecordID(audience)) << round << " " << j;
      }
    }
  }
}

// A read decodes the record the vault holds now, whatever it decoded before:
// other bytes or other metadata under the same identifier are read afresh.
TEST_F(StoreTest, AReadDecodesWhatTheVaultHoldsNow) {
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  auto stored = Stored(producer.Bootstrap.RegistryScope());
  ASSERT_TRUE(stored);
  const base::Bytes bytes = base::ToBytes(stored->Plaintext.view());
  base::Bytes garbled = bytes;
  garbled.back() ^= 0x01;
  const AuthorityRecord decoded = Decoded(*stored);
  const cspvault::RecordID id = AuthorityRecordID(decoded.TrustScopeID, decoded.Audience);
  struct Case {
    const char* name;
    std::uint64_t schema;
    const base::Bytes& plaintext;
    bool reads;
  } cases[] = {
      {"as installed", 3, bytes, true},           {"other schema, same bytes", 2, bytes, false},
      {"as installed again", 3, bytes, true},     {"other bytes", 3, garbled, false},
      {"as installed once more", 3, bytes, true},
  };
  for (const Case& c : cases) {
    PutRaw(id, "settings", c.schema, c.plaintext);
    for (int i = 0; i < 2; ++i) {
      base::Error got = store.RequireCurrentBootstrapVerified(producer.Bootstrap);
      if (c.reads) {
        EXPECT_NO_ERROR(got) << c.name;
      } else {
        EXPECT_ERROR_IS(got, ErrChangedDuringAuthorization) << c.name;
      }
    }
  }
}

// A trust prepared once is judged afresh at every check, as the trust itself
// is: before its authority is installed, once it is, after a newer authority
// replaced it and once its time has passed, each prepared check answers what
// the check of the trust answers at that moment.
TEST_F(StoreTest, APreparedTrustIsJudgedAfreshAtEveryCheck) {
  const PreparedProducerTrust producerOnce(producer.Trust);
  const PreparedBootstrapTrust bootstrapOnce(producer.Bootstrap);
  const auto connection = Issue();
  const PreparedVerifiedTrust connectionOnce(connection.Trust);
  const auto newer =
      Bootstrap([](testkit::TrustFactory::BootstrapParts& p) { p.Manifest.ManifestRevision += 1; });
  const struct {
    const char* name;
    std::function<void()> step;
    bool current;
  } steps[] = {
      {"not installed", [] {}, false},
      {"installed", [&] { ASSERT_TRUE(store.InstallPreparedProducer(producerOnce)); }, true},
      {"checked again", [] {}, true},
      {"replaced by a newer authority", [&] { ASSERT_TRUE(store.InstallBootstrapVerified(newer)); },
       false},
  };
  for (const auto& s : steps) {
    s.step();
    const base::Error producerWant = store.RequireCurrentProducerVerified(producer.Trust);
    const base::Error bootstrapWant = store.RequireCurrentBootstrapVerified(producer.Bootstrap);
    EXPECT_EQ(!producerWant, s.current) << s.name;
    EXPECT_EQ(!bootstrapWant, s.current) << s.name;
    const base::Error producerGot = store.RequireCurrentPreparedProducer(producerOnce);
    const base::Error bootstrapGot = store.RequireCurrentPreparedBootstrap(bootstrapOnce);
    if (producerWant)
      EXPECT_ERROR_IS(producerGot, producerWant) << s.name;
    else
      EXPECT_NO_ERROR(producerGot) << s.name;
    if (bootstrapWant)
      EXPECT_ERROR_IS(bootstrapGot, bootstrapWant) << s.name;
    else
      EXPECT_NO_ERROR(bootstrapGot) << s.name;
    // The connection trust shares the producer's record: its prepared
    // checks answer as its own checks, and run the action (bounded or not)
    // exactly when those do.
    const base::Error connectionWant = store.RequireCurrentVerified(connection.Trust);
    EXPECT_EQ(!connectionWant, s.current) << s.name;
    const base::Error connectionGot = store.RequireCurrentPreparedVerified(connectionOnce);
    if (connectionWant)
      EXPECT_ERROR_IS(connectionGot, connectionWant) << s.name;
    else
      EXPECT_NO_ERROR(connectionGot) << s.name;
    {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, continuous, {});
      int ranPrepared = 0, ranPlain = 0, boundedPrepared = 0, boundedPlain = 0;
      auto count = [](int& n) {
        return [&n](base::WallTime) {
          ++n;
          return base::Error();
        };
      };
      const base::Error with =
          store.WithCurrentPreparedVerified(connectionOnce, count(ranPrepared));
      const base::Error withPlain = store.WithCurrentVerified(connection.Trust, count(ranPlain));
      const base::Error bounded = store.WithCurrentPreparedVerifiedBoundedAttempt(
          ctx, connectionOnce, count(boundedPrepared));
      const base::Error boundedPlainGot =
          store.WithCurrentVerifiedBoundedAttempt(ctx, connection.Trust, count(boundedPlain));
      EXPECT_EQ(ranPrepared, connectionWant ? 0 : 1) << s.name;
      EXPECT_EQ(ranPlain, ranPrepared) << s.name;
      EXPECT_EQ(boundedPrepared, ranPrepared) << s.name;
      EXPECT_EQ(boundedPlain, ranPrepared) << s.name;
      for (const auto& [got, want] :
           {std::pair{&with, &withPlain}, std::pair{&bounded, &boundedPlainGot}}) {
        if (*want)
          EXPECT_ERROR_IS(*got, *want) << s.name;
        else
          EXPECT_NO_ERROR(*got) << s.name;
      }
      cancel();
    }
    // Running under the prepared trust answers as running under the trust:
    // the action runs exactly when the authority is current.
    int ranOnce = 0, ranTrust = 0;
    const base::Error withGot =
        store.WithCurrentPreparedProducer(producerOnce, [&](base::WallTime) {
          ++ranOnce;
          return base::Error();
        });
    const base::Error withWant =
        store.WithCurrentProducerVerified(producer.Trust, [&](base::WallTime) {
          ++ranTrust;
          return base::Error();
        });
    EXPECT_EQ(ranOnce, s.current ? 1 : 0) << s.name;
    EXPECT_EQ(ranTrust, ranOnce) << s.name;
    if (withWant)
      EXPECT_ERROR_IS(withGot, withWant) << s.name;
    else
      EXPECT_NO_ERROR(withGot) << s.name;
  }
  // Installing the prepared trust again once its authority was replaced is
  // refused as installing the trust is.
  EXPECT_FALSE(store.InstallProducerVerified(producer.Trust));
  EXPECT_FALSE(store.InstallPreparedProducer(producerOnce));
  // The newer authority's own prepared check holds until its time has passed.
  const PreparedBootstrapTrust newerOnce(newer);
  EXPECT_NO_ERROR(store.RequireCurrentPreparedBootstrap(newerOnce));
  wallMS = newer.Manifest().ExpiresAtMS + 1;
  EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(newer), ErrCurrentUnavailable);
  EXPECT_ERROR_IS(store.RequireCurrentPreparedBootstrap(newerOnce), ErrCurrentUnavailable);
  EXPECT_ERROR_IS(store.RequireCurrentPreparedProducer(PreparedProducerTrust()),
                  ErrCurrentUnavailable);
  EXPECT_ERROR_IS(store.RequireCurrentPreparedVerified(PreparedVerifiedTrust()),
                  ErrCurrentUnavailable);
  bool ran = false;
  EXPECT_TRUE(store.WithCurrentPreparedProducer(PreparedProducerTrust(), [&](base::WallTime) {
    ran = true;
    return base::Error();
  }));
  EXPECT_FALSE(ran);
}

// What a connection trust's prepared check judges at each call: the
// connection's freshness on the continuous clock and the authority's window
// at the store's wall time. Each lapse refuses the prepared checks exactly as
// it refuses the plain ones.
TEST_F(StoreTest, APreparedConnectionTrustIsRefusedOnceFreshnessOrTheWindowLapses) {
  const auto connection = Issue();
  const PreparedVerifiedTrust once(connection.Trust);
  ASSERT_TRUE(store.InstallVerified(connection.Trust));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s, continuous, {});
  // Each row: the plain and the prepared check, and whether a bounded attempt
  // under the prepared trust runs, after the row's change.
  auto expectBoth = [&](const char* name, bool current) {
    const base::Error plain = store.RequireCurrentVerified(connection.Trust);
    const base::Error prepared = store.RequireCurrentPreparedVerified(once);
    bool ran = false;
    const base::Error bounded =
        store.WithCurrentPreparedVerifiedBoundedAttempt(ctx, once, [&](base::WallTime) {
          ran = true;
          return base::Error();
        });
    EXPECT_EQ(ran, current) << name;
    if (current) {
      EXPECT_NO_ERROR(plain) << name;
      EXPECT_NO_ERROR(prepared) << name;
      EXPECT_NO_ERROR(bounded) << name;
    } else {
      EXPECT_ERROR_IS(plain, ErrCurrentUnavailable) << name;
      EXPECT_ERROR_IS(prepared, ErrCurrentUnavailable) << name;
      EXPECT_TRUE(bounded) << name;
    }
  };
  expectBoth("installed", true);
  wallMS = ManifestExpiry() + 1;
  expectBoth("wall time past the authority's window", false);
  wallMS = kProducedNow;
  expectBoth("wall time back inside it", true);
  continuous.Advance(std::chrono::hours(1));  // far past the connection's deadline
  expectBoth("connection no longer fresh", false);
  cancel();
}

TEST_F(StoreTest, MediaReaderIgnoresConnectionFreshness) {
  auto connection = Issue();
  ASSERT_TRUE(store.InstallVerified(connection.Trust));
  continuous.Advance(std::chrono::hours(1));  // far past the connection's deadline
  EXPECT_ERROR_IS(store.RequireCurrentVerified(connection.Trust), ErrCurrentUnavailable);
  EXPECT_NO_ERROR(store.RequireCurrentRegistryAuthority(connection.Trust));
}

TEST_F(StoreTest, StaleBootstrapTrust) {
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  wallMS = kProducedNow + 3ull * 24 * 3600 * 1000;
  EXPECT_ERROR_IS(store.InstallBootstrapVerified(producer.Bootstrap), ErrVerifiedAuthority);
  EXPECT_ERROR_IS(store.RequireCurrentBootstrapVerified(producer.Bootstrap), ErrCurrentUnavailable);
}

TEST_F(StoreTest, TimeSources) {
  auto system = Store::New(vault);
  ASSERT_TRUE(system) << system.error();
  const std::int64_t before = ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis());
  const std::int64_t t = ASSERT_VALUE(system->TimeNow().UnixMillis());
  const std::int64_t r = ASSERT_VALUE(system->RequestTime().UnixMillis());
  const std::int64_t after = ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis());
  EXPECT_LE(before, t);
  EXPECT_LE(t, r);
  EXPECT_LE(r, after);

  const TimeSource none;
  const TimeSource src = [] { return AtMS(kProducedNow); };
  EXPECT_ERROR_IS(store.WithTimeSource(none), ErrOwnerTimeSource);
  EXPECT_ERROR_IS(store.WithTimeBounds(src, none), ErrOwnerTimeSource);
  EXPECT_ERROR_IS(store.WithTimeBounds(none, src), ErrOwnerTimeSource);
  EXPECT_ERROR_IS(Store().WithTimeSource(src), ErrOwnerTimeSource);
  EXPECT_TRUE(Store().TimeNow().IsZero());
  EXPECT_TRUE(Store().RequestTime().IsZero());

  // Validation against the validation source: the manifest expires between
  // the request time and the validation time.
  ASSERT_TRUE(store.InstallBootstrapVerified(producer.Bootstrap));
  auto bounded = store.WithTimeBounds(src, [this] { return AtMS(ManifestExpiry() + 1); });
  ASSERT_TRUE(bounded);
  EXPECT_EQ(ASSERT_VALUE(bounded->RequestTime().UnixMillis()), std::int64_t(kProducedNow));
  EXPECT_EQ(ASSERT_VALUE(bounded->RequestTimeFunc()().UnixMillis()), std::int64_t(kProducedNow));
  EXPECT_EQ(ASSERT_VALUE(bounded->TimeNowFunc()().UnixMillis()),
            std::int64_t(ManifestExpiry() + 1));
  EXPECT_ERROR_IS(bounded->RequireCurrentBootstrapVerified(producer.Bootstrap),
                  ErrCurrentUnavailable);
  EXPECT_NO_ERROR(store.RequireCurrentBootstrapVerified(producer.Bootstrap));
}

TEST(StoreOpenTest, Refusals) {
  EXPECT_ERROR_IS(Store::New(cspvault::Store()), ErrVaultRequired);
  EXPECT_ERROR_IS(Store().RequireCurrentBootstrapVerified({}), ErrCurrentUnavailable);
  EXPECT_ERROR_IS(Store().InstallProducerVerified({}), ErrVerifiedAuthority);
}

TEST(BundleDigestTest, EncodingBound) {
  // A bundle whose encoding is exactly n bytes (the domain text pads it).
  const auto sized = [](std::size_t n) {
    cspidentity::RegistryTrustBundle b;
    for (std::size_t k = 0; k <= n; ++k) {
      b.Domain = std::string(k, 'd');
      if (ASSERT_VALUE(cspwire::Marshal(b)).size() == n) return b;
    }
    ADD_FAILURE() << "no bundle of " << n << " bytes";
    return b;
  };
  auto exact = sized(kMaxBundleBytes);
  auto digest = BundleDigest(exact);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(*digest, base::crypto::Sha256(ASSERT_VALUE(cspwire::Marshal(exact))));
  EXPECT_ERROR_IS(BundleDigest(sized(kMaxBundleBytes + 1)), ErrBundleEncoding);
}

// Expected values from testdata/record_ids.py, which hashes the layout itself.
TEST(RecordIDTest, KnownAnswers) {
  base::Bytes scope;
  for (int k = 1; k <= 32; ++k) scope.push_back(std::uint8_t(k));
  EXPECT_EQ(base::ToHex(AuthorityRecordID(scope, "registry.example")),
            "741f70be7ef48fb68a8f0f7c210aef84ed940583b1ab4fd440eca598bff31caa");
  EXPECT_EQ(base::ToHex(LegacyV1RecordID()),
            "eb846f4504ae02aec42f0ebdc00332a572d88b9443f2d5eceb72217b987afd84");
  EXPECT_EQ(base::ToHex(LegacyV2RecordID("registry.example")),
            "a43428e87cbb87a206f4ca777b52f483a31c773a3bc92e6f08d2d30341b1a061");
}

}  // namespace
}  // namespace cspregistrytrust
