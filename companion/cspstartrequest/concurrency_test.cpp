// Brokers and persistences racing on one vault.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "companion/cspstartrequest/broker.h"
#include "companion/cspstartrequest/vault_persistence_testing.h"

namespace cspstartrequest {
namespace {

using namespace testing_util;

class CountingLease : public OperationAdmission {
 public:
  void Release() override { ++releases; }
  std::atomic<int> releases{0};
};

class ConcurrencyTest : public VaultTest {};

TEST_F(ConcurrencyTest, OneRequestFromManyThreadsIsCreatedOnce) {
  auto b1 = ASSERT_VALUE(NewAt(persistence.get(), 2, At(kIssuedMS)));
  auto b2 = ASSERT_VALUE(NewAt(persistence.get(), 2, At(kIssuedMS)));
  const Request r = SampleRequest(1, 1);
  constexpr int kThreads = 8;
  std::latch go(kThreads);
  std::vector<std::shared_ptr<CountingLease>> leases;
  for (int i = 0; i < kThreads; ++i) leases.push_back(std::make_shared<CountingLease>());
  std::vector<base::Result<SubmitWithAdmissionResult>> results(kThreads, base::Fail("not run"));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = (i % 2 ? *b1 : *b2).SubmitWithAdmission(r, At(kIssuedMS + 1), leases[i]);
      });
  }
  int created = 0, kept = 0;
  for (const auto& res : results) {
    ASSERT_TRUE(res) << res.error();
    created += res->Submitted.Duplicate ? 0 : 1;
    kept += res->AdmissionKept ? 1 : 0;
    EXPECT_EQ(res->Submitted.Record.OperationID, results[0]->Submitted.Record.OperationID);
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(kept, 1);
  int released = 0;
  for (const auto& l : leases) released += l->releases;
  EXPECT_EQ(released, 0) << "the others' leases stay with their callers";
}

TEST_F(ConcurrencyTest, TransitionsWhileOthersRead) {
  auto broker = ASSERT_VALUE(NewAt(persistence.get(), 32, At(kIssuedMS)));
  constexpr int kOps = 6;
  std::vector<OperationID> ids;
  for (int i = 0; i < kOps; ++i) {
    auto s = ASSERT_VALUE(
        broker->Submit(SampleRequest(1, static_cast<std::uint16_t>(i)), At(kIssuedMS)));
    ids.push_back(*OperationID::FromBytes(s.Record.OperationID));
  }
  std::atomic<bool> done{false};
  std::latch go(3);
  std::jthread reader([&] {
    go.arrive_and_wait();
    while (!done) {
      for (const OperationID& id : ids) {
        auto r = broker->Status(Filled<32>(1), id);
        ASSERT_TRUE(r) << r.error();
      }
      (void)broker->LocalPending();
      auto blocked = broker->MobileDetachBlocked(
          Filled<16>(1), std::vector<AttachmentID>{Filled<32>(1)}, At(kIssuedMS));
      ASSERT_TRUE(blocked) << blocked.error();
    }
  });
  auto mover = [&](int from) {
    go.arrive_and_wait();
    for (int i = from; i < kOps; i += 2) {
      ASSERT_TRUE(broker->Approve(ids[i], SampleOptions(), At(kIssuedMS + 1)));
      ASSERT_TRUE(broker->MarkStarting(ids[i], At(kIssuedMS + 2)));
      ASSERT_TRUE(broker->MarkConnected(ids[i], At(kIssuedMS + 3)));
    }
  };
  {
    std::jthread a(mover, 0), b(mover, 1);
  }
  done = true;
  reader.join();
  for (const OperationID& id : ids)
    EXPECT_EQ(ASSERT_VALUE(broker->LocalStatus(id)).State, kConnected);
  EXPECT_FALSE(ASSERT_VALUE(broker->MobileDetachBlocked(
      Filled<16>(1), std::vector<AttachmentID>{Filled<32>(1)}, At(kIssuedMS))));
}

TEST_F(ConcurrencyTest, PersistencesWithoutASharedLockRetryTheirCreates) {
  // Two persistences on the vault do not share their mutex: the vault's
  // expectations make the slower one read again and retry.
  auto other = ASSERT_VALUE(NewVaultPersistence(store));
  std::latch go(2);
  base::Error e1, e2;
  {
    std::jthread t1([&] {
      go.arrive_and_wait();
      e1 = persistence->Create(NewRecord(SampleRequest(1, 1), IDOf(1, 1)), 2, At(kIssuedMS));
    });
    std::jthread t2([&] {
      go.arrive_and_wait();
      e2 = other->Create(NewRecord(SampleRequest(1, 2), IDOf(1, 2)), 2, At(kIssuedMS));
    });
  }
  EXPECT_FALSE(e1) << e1;
  EXPECT_FALSE(e2) << e2;
  EXPECT_EQ(ASSERT_VALUE(persistence->LoadAll()).size(), 2u);
  quotaRecord q;
  ASSERT_FALSE(
      cspwire::UnmarshalExact(store.Get(quotaRecordID(Filled<32>(1))).first.Plaintext.view(), q));
  EXPECT_EQ(q.Entries.size(), 2u);
}

}  // namespace
}  // namespace cspstartrequest
