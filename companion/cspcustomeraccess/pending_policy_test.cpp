#include "companion/cspcustomeraccess/pending_policy.h"

#include <gtest/gtest.h>

#include "companion/cspcustomeraccess/cspcustomeraccess_testing.h"
#include "testkit/error_assert.h"

namespace cspcustomeraccess {
namespace {

using testing::JSON;
using testing::RuntimeWorld;
using namespace std::chrono_literals;

class PendingPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    JSON claims = w.ReservationClaims();
    claims.Set(
        "rights",
        R"({"max_streaming_bitrate_kbps":900,"file_transfer_allowed":true,"agent_api_allowed":false})");
    registered = std::make_shared<const ReservedPolicy>(
        ASSERT_VALUE(w.Admission()->VerifyReservation(w.Reservation(claims), w.Bounds())));
    installation = std::make_shared<const InstallationReservedPolicy>(
        ASSERT_VALUE(w.InstallationAdmission()->VerifyReservation(
            w.InstallationReservation(w.InstallationReservationClaims()), w.Bounds())));
  }

  RuntimeWorld w;
  std::shared_ptr<const ReservedPolicy> registered;
  std::shared_ptr<const InstallationReservedPolicy> installation;
};

TEST_F(PendingPolicyTest, WellFormedOnlyWithExactlyThePointerOfItsKind) {
  struct Case {
    PendingPolicyKind kind;
    bool withRegistered, withInstallation;
    bool current;
  } cases[] = {
      {0, false, false, false}, {0, true, false, false},  {0, false, true, false},
      {0, true, true, false},   {1, false, false, false}, {1, true, false, true},
      {1, false, true, false},  {1, true, true, false},   {2, false, false, false},
      {2, true, false, false},  {2, false, true, true},   {2, true, true, false},
      {3, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.kind) << c.withRegistered << c.withInstallation);
    PendingPolicy p(c.kind, c.withRegistered ? registered : nullptr,
                    c.withInstallation ? installation : nullptr);
    EXPECT_EQ(!p.RequireCurrent(), c.current);
    EXPECT_EQ(p.Kind(), c.current ? c.kind : kNoPendingPolicy);
    EXPECT_EQ(p.Registered().has_value(), c.current && c.kind == 1);
    EXPECT_EQ(p.Installation().has_value(), c.current && c.kind == 2);
    EXPECT_EQ(p.Constrain(false, "view").has_value(), c.current);
    const Digest want = !c.current    ? Digest{}
                        : c.kind == 1 ? registered->SHA256()
                                      : installation->SHA256();
    EXPECT_EQ(p.SHA256(), want);
    if (!c.current) {
      EXPECT_ERROR(p.RequireCurrent(), ErrProofRejected);
      EXPECT_RESULT_ERROR(p.TargetCommitMessage(false, "view", w.Bounds(), 3s, testing::Fill(7)),
                          ErrProofRejected);
    } else {
      EXPECT_TRUE(p.TargetCommitMessage(false, "view", w.Bounds(), 3s, testing::Fill(7)));
    }
  }
}

TEST_F(PendingPolicyTest, ConstrainNarrowsWhileTheCommitRefuses) {
  PendingPolicy p = RegisteredPendingPolicy(*registered);
  EXPECT_EQ(ASSERT_VALUE(p.Constrain(true, "view")), std::tuple(false, std::string("view")));
  EXPECT_RESULT_ERROR(p.TargetCommitMessage(true, "view", w.Bounds(), 3s, testing::Fill(7)),
                      ErrProofRejected);
  EXPECT_TRUE(p.TargetCommitMessage(false, "view", w.Bounds(), 3s, testing::Fill(7)));
}

TEST_F(PendingPolicyTest, StaleReservationsReportKindZeroAndZeroDigest) {
  PendingPolicy reg = RegisteredPendingPolicy(*registered);
  PendingPolicy inst = ASSERT_VALUE(InstallationPendingPolicy(*installation));
  EXPECT_EQ(reg.Kind(), kRegisteredPendingPolicy);
  EXPECT_EQ(inst.Kind(), kInstallationPendingPolicy);
  EXPECT_EQ(inst.SHA256(), installation->SHA256());
  w.clock->Advance(113s);
  for (const PendingPolicy* p : {&reg, &inst}) {
    EXPECT_ERROR(p->RequireCurrent(), ErrLeaseEnded);
    EXPECT_EQ(p->Kind(), kNoPendingPolicy);
    EXPECT_EQ(p->SHA256(), Digest{});
    EXPECT_RESULT_ERROR(p->Constrain(false, "view"), ErrProofRejected);
    EXPECT_RESULT_ERROR(p->Registered(), ErrProofRejected);
  }
  EXPECT_RESULT_ERROR(InstallationPendingPolicy(*installation), ErrProofRejected);
}

TEST_F(PendingPolicyTest, AFailedClockPassesThroughRequireCurrent) {
  PendingPolicy p = RegisteredPendingPolicy(*registered);
  w.clock->SetFailing(true);
  EXPECT_ERROR(p.RequireCurrent(), ErrClockUnavailable);
  EXPECT_RESULT_ERROR(p.Constrain(false, "view"), ErrProofRejected);
}

TEST_F(PendingPolicyTest, PrintsRedacted) {
  EXPECT_EQ(::testing::PrintToString(RegisteredPendingPolicy(*registered)),
            "pending runtime policy [redacted]");
}

}  // namespace
}  // namespace cspcustomeraccess
