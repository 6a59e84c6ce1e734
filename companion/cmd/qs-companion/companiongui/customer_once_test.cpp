// The customer attempt's checks before any target is made: the manifest, the
// settled account state, and the target's own refusal.
#include "companion/cmd/qs-companion/companiongui/customer_once.h"

#include <gtest/gtest.h>

#include "companion/accountnative/errors.h"
#include "companion/cmd/qs-companion/companiongui/customer_attempt.h"
#include "companion/cmd/qs-companion/companiongui/customer_state.h"
#include "testkit/error_assert.h"
#include "testkit/fake_customer_account_client.h"

namespace companiongui {
namespace {

const base::Error kManifestFault = base::Error::Fixed("manifest fault");
const base::Error kTargetFault = base::Error::Fixed("local Companion account target unavailable");

class CustomerOnceTest : public testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<testkit::FakeCustomerAccountClient>();
    account_ = std::make_shared<customerAccount>(client_, "/nonexistent");
    session_.verifyManifest =
        [this]() -> base::Result<nativepackage::VerifiedProductNativePackage> {
      if (manifestFails_) return base::Fail(kManifestFault);
      return nativepackage::VerifiedProductNativePackage{};
    };
    session_.account = account_;
    session_.mu = &mu_;
    session_.admissionLimit = &limit_;
    session_.newTarget = [this](const base::Context&,
                                const std::shared_ptr<customerAccountClient>& client)
        -> base::Result<std::shared_ptr<cspsessionhosts::LocalAccountTarget>> {
      ++targets_;
      EXPECT_EQ(client, client_);
      return base::Fail(kTargetFault);
    };
    session_.runAttempt = [this](const base::Context&, const customerAttempt&) {
      ++attempts_;
      return base::Error();
    };
  }
  base::Error Run() {
    return runCustomerOnce(
        session_, base::Context::Background(), [] {}, [] { return base::Error(); });
  }

  std::shared_ptr<testkit::FakeCustomerAccountClient> client_;
  std::shared_ptr<customerAccount> account_;
  std::mutex mu_;
  std::shared_ptr<cspcontinuous::Limit> limit_;
  customerOnceSession session_;
  bool manifestFails_ = false;
  int targets_ = 0;
  int attempts_ = 0;
};

TEST_F(CustomerOnceTest, TheManifestComesFirst) {
  manifestFails_ = true;
  EXPECT_ERROR(Run(), kManifestFault);
  EXPECT_EQ(targets_, 0);
}

TEST_F(CustomerOnceTest, OnlyASettledAccountStateMakesATarget) {
  // No refresh yet, pending, failed: no target.
  EXPECT_ERROR(Run(), ErrCustomerAccountState);
  account_->pending();
  EXPECT_ERROR(Run(), ErrCustomerAccountState);
  account_->failed(accountnative::ErrServiceUnavailable);
  EXPECT_ERROR(Run(), ErrCustomerAccountState);
  EXPECT_EQ(targets_, 0);

  ASSERT_FALSE(account_->refresh(base::Context::Background()));  // signed out
  EXPECT_ERROR(Run(), kTargetFault);
  EXPECT_EQ(targets_, 1);
  EXPECT_EQ(attempts_, 0);
  EXPECT_EQ(limit_, nullptr) << "no admission limit before the target is prepared";
}

}  // namespace
}  // namespace companiongui
