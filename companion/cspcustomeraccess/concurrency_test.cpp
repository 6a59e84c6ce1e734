// Verifiers shared by several tasks: exactly one activation and one owner
// claim win, whatever the interleaving.
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/verifier.h"
#include "testkit/error_assert.h"

namespace cspcustomeraccess {
namespace {

constexpr int kTasks = 8;

template <typename Attempt>
int Winners(Attempt attempt) {
  std::latch start(kTasks);
  std::atomic<int> wins{0};
  std::vector<std::jthread> tasks;
  for (int i = 0; i < kTasks; ++i)
    tasks.emplace_back([&] {
      start.arrive_and_wait();
      if (attempt()) ++wins;
    });
  tasks.clear();
  return wins.load();
}

TEST(ConcurrencyTest, OneActivationAndOneOwnerClaimWin) {
  testing::RuntimeWorld w;
  auto admission = w.Admission();
  const std::string token = w.Reservation(w.ReservationClaims());
  auto policy = ASSERT_VALUE(admission->VerifyReservation(token, w.Bounds()));
  std::shared_ptr<Verifier> winner;
  std::mutex mu;
  EXPECT_EQ(Winners([&] {
              // Re-presenting the token meanwhile never disturbs activation.
              (void)admission->VerifyReservation(token, w.Bounds());
              auto active = admission->ActivateReservation(policy);
              if (!active) return false;
              std::lock_guard lock(mu);
              winner = *active;
              return true;
            }),
            1);
  ASSERT_TRUE(winner);
  EXPECT_EQ(Winners([&] { return !winner->claimOwner(policy.SHA256()); }), 1);

  auto joinSide = w.InstallationAdmission();
  auto reserved = ASSERT_VALUE(joinSide->VerifyReservation(
      w.InstallationReservation(w.InstallationReservationClaims()), w.Bounds()));
  EXPECT_EQ(Winners([&] { return joinSide->ActivateReservation(reserved).has_value(); }), 1);
}

TEST(ConcurrencyTest, RenewalsFromSeveralTasksKeepTheChainOrdered) {
  testing::RuntimeWorld w;
  auto joinSide = w.InstallationAdmission();
  auto reserved = ASSERT_VALUE(joinSide->VerifyReservation(
      w.InstallationReservation(w.InstallationReservationClaims()), w.Bounds()));
  auto active = ASSERT_VALUE(joinSide->ActivateReservation(reserved));
  std::vector<std::string> leases;
  for (int i = 1; i <= kTasks; ++i)
    leases.push_back(w.InstallationLease(w.InstallationLeaseClaims(testing::kT0, 60, i)));
  std::atomic<int> next{0};
  Winners([&] { return active->Verify(leases[next++], w.Bounds()).has_value(); });
  // Whatever order they came in, the highest sequence is the latest.
  auto again = ASSERT_VALUE(active->Verify(leases.back(), w.Bounds()));
  EXPECT_EQ(again.Sequence(), static_cast<std::uint64_t>(kTasks));
}

}  // namespace
}  // namespace cspcustomeraccess
