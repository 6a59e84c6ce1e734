// The credential store's error mapping, over record operations that fail on
// demand.
#include <cstdlib>

#include <gtest/gtest.h>

#include "companion/accountnative/errors.h"
#include "companion/accountnative/protected_store.h"
#include "testkit/error_assert.h"

namespace accountnative {
namespace {

class FailingRecords : public ProtectedRecordIO {
 public:
  explicit FailingRecords(base::Error err) : err_(std::move(err)) {}
  base::Error DeleteAccount(std::string_view) override { return err_; }
  base::Result<base::SecretBytes> Protect(const base::Context&, std::string_view,
                                          base::ByteView) override {
    return base::Fail(err_);
  }
  base::Result<bool> Publish(std::string_view, base::ByteView, bool) override {
    return base::Fail(err_);
  }
  base::Result<base::SecretBytes> Read(std::string_view) override { return base::Fail(err_); }
  base::Result<base::SecretBytes> Unprotect(const base::Context&, std::string_view,
                                            base::ByteView) override {
    return base::Fail(err_);
  }

 private:
  base::Error err_;
};

TEST(CredentialStoreTest, StoreErrorsBecomeCredentialErrorsThatMatchTheServiceError) {
  struct Case {
    base::Error store;
    base::Error credential;
  } cases[] = {
      {ErrStoreLocked, ErrCredentialStoreLocked},
      {ErrStoreDeadline, ErrCredentialStoreDeadline},
      {ErrStoreCancelled, ErrCredentialStoreCancelled},
      {ErrStoreUnavailable, ErrCredentialStoreUnavailable},
      {ErrRecordCorrupt, ErrCredentialStoreUnavailable},
      {base::Wrap(ErrStoreLocked, "wrapped"), ErrCredentialStoreLocked},
      {base::Error::New("anything else"), ErrCredentialStoreUnavailable},
  };
  for (const Case& c : cases) {
    auto store = CredentialStoreFor("key", std::make_shared<FailingRecords>(c.store));
    ASSERT_TRUE(store);
    for (const base::Error& err : {testkit::ErrorOf((*store)->Load()),
                                   (*store)->Save(base::AsBytes("x")), (*store)->Delete()}) {
      EXPECT_TRUE(base::Is(err, c.credential)) << c.store << " gave " << err;
      EXPECT_TRUE(base::Is(err, ErrServiceUnavailable)) << err;
    }
  }
  auto absent = CredentialStoreFor("key", std::make_shared<FailingRecords>(ErrRecordAbsent));
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_TRUE(base::Is(testkit::ErrorOf((*absent)->Load()), ErrNoCredentialsStored));
}

TEST(CredentialStoreTest, BindingRefusesBadKeysAndMissingRecords) {
  EXPECT_TRUE(base::Is(testkit::ErrorOf(CredentialStoreFor(
                           "a key", std::make_shared<FailingRecords>(ErrStoreUnavailable))),
                       ErrAuthenticationRejected));
  auto unbound = CredentialStoreFor("key", nullptr);
  EXPECT_TRUE(base::Is(testkit::ErrorOf(unbound), ErrCredentialStoreUnavailable));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(unbound), ErrServiceUnavailable));
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(NewInstallationProvider(nullptr)->Load(base::Context::Background())),
      ErrInstallationUnavailable));
}

TEST(StoreSettingsTest, OnlyAnExplicitSettingSelectsAKeyFile) {
  ::unsetenv(kKeyFileVariable);
  EXPECT_TRUE(StoreSettingsFromEnvironment().keyFile.empty());
  ::setenv(kKeyFileVariable, "/secure/wrapping.key", 1);
  EXPECT_EQ(StoreSettingsFromEnvironment().keyFile, "/secure/wrapping.key");
  ::unsetenv(kKeyFileVariable);
  EXPECT_TRUE(StoreSettingsFromEnvironment().dataFolder.empty());
}

}  // namespace
}  // namespace accountnative
