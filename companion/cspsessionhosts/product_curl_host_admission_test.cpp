#include <chrono>
#include <future>

#include "companion/cspcompanionrecords/product_curl_admissions_testing.h"
#include "companion/cspsessionhosts/product_curl_host_fixture_testing.h"
#include "testkit/error_assert.h"

namespace cspsessionhosts {
namespace {

using namespace std::chrono_literals;
using namespace product_curl_host_test;

// A relay route needs the product admission, built from the packaged
// release: a release the package cannot read and one no admission can be
// built from fail with texts of their own, and start nothing.
TEST_P(ProductCurlHostTest, ARelayRouteNeedsThePackagedReleaseAndAnAdmissionFromIt) {
  cspcompanionrecords::testing_util::ProductAdmissions admissions;
  struct Case {
    const char* what;
    cspproductrelease::Verified release;
    std::vector<base::Bytes> roots;
    base::Error readError;
    base::Error want;
  } cases[] = {
      {"the release cannot be read",
       {},
       {},
       base::Error::Fixed("embedded Companion package trust unavailable"),
       ErrProductRelease},
      {"no statement", {}, admissions.Roots, {}, ErrProductAdmission},
      {"no roots", admissions.CompanionRelease, {}, {}, ErrProductAdmission},
      {"a root of 31 bytes",
       admissions.CompanionRelease,
       {base::Bytes(31, 1)},
       {},
       ErrProductAdmission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetRelease(c.release, c.roots, c.readError);
    auto started = Start(Config("relay", "127.0.0.1:9"));
    EXPECT_RESULT_ERROR(started, c.want);
    if (!started) {
      EXPECT_EQ(started.error().Message(), c.want.Message());
    }
    EXPECT_TRUE(NothingRegistered());
  }
  EXPECT_EQ(ErrProductRelease.Message(), "portable Companion product release unavailable");
}

// A relay route needs the product admission, built from the packaged
// release: a release the package cannot read and one no admission can be
// built from fail with texts of their own, and start nothing.
TEST_P(ProductCurlHostTest, ASecondControllerNeedsThePersonsConfirmation) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ASSERT_NO_FATAL_FAILURE(AttachFirstController(*host));
  const auto issuedBefore = host->Issued().size();
  gui.SetAutoAnswer(false);
  auto refused = host->Issue(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), cspcurlruntime::ErrReviewRejected)) << refused.error();
  EXPECT_EQ(host->Issued().size(), issuedBefore);
  ASSERT_EQ(gui.CooperativePrompts().size(), 1u);
  EXPECT_TRUE(gui.CooperativePrompts()[0].Candidate.ControllerName.starts_with("Curl Agent "));

  gui.SetAutoAnswer(true);
  auto admitted = host->Issue(base::Context::Background());
  ASSERT_TRUE(admitted) << testkit::ErrorOf(admitted);
  if (fake) {
    std::lock_guard lock(fake->Mu);
    EXPECT_EQ(fake->Confirmed, 1);
  } else {
    // The real supervisor took the second controller on the confirmation.
    EXPECT_EQ(supervisor->ActiveAttachmentOverviews().size(), 2u);
  }
}

// A relay route needs the product admission, built from the packaged
// release: a release the package cannot read and one no admission can be
// built from fail with texts of their own, and start nothing.
TEST_P(ProductCurlHostTest, CloseEndsAnOpenCooperativeQuestionAndWaitsForTheIssue) {
  auto host = MustStart(Config());
  ASSERT_NE(host, nullptr);
  ASSERT_NO_FATAL_FAILURE(AttachFirstController(*host));
  auto asked = gui.AskedCooperative();
  auto issue =
      std::async(std::launch::async, [&] { return host->Issue(base::Context::Background()); });
  ASSERT_FALSE(asked->Wait(base::Context::Background()));
  EXPECT_FALSE(host->Close());
  auto refused = issue.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), cspcurlruntime::ErrReviewRejected)) << refused.error();
  (void)gui.AnswerCooperative(true);  // too late: nobody waits for it
  for (const auto& [id, state] : host->Issued()) {
    auto a = supervisor->Attachment(attachsupervisor::AttachmentID(id));
    EXPECT_TRUE(a == nullptr || attachsupervisor::Terminal(a->State()));
  }
}

// A relay route needs the product admission, built from the packaged
// release: a release the package cannot read and one no admission can be
// built from fail with texts of their own, and start nothing.
TEST_P(ProductCurlHostTest, WithoutCooperativeCallbackASecondControllerIsRefused) {
  auto c = NewMaintenanceProductCurlConfig(builders, Now(), Now() + 1h, "lan", gui.Consent(),
                                           "127.0.0.1:0", "192.168.1.20", "", "", nullptr,
                                           callers.Factory());
  ASSERT_TRUE(c) << testkit::ErrorOf(c);
  auto host = MustStart(*c);
  ASSERT_NE(host, nullptr);
  ASSERT_NO_FATAL_FAILURE(AttachFirstController(*host));
  const auto issuedBefore = host->Issued().size();
  auto refused = host->Issue(base::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), cspcurlruntime::ErrReviewRejected)) << refused.error();
  EXPECT_EQ(host->Issued().size(), issuedBefore);
}

}  // namespace
}  // namespace cspsessionhosts
