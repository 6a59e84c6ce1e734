// Freed memory holds no token bytes: a stored record read, adopted, written
// and dropped again by the client leaves none of its tokens or key behind.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "companion/accountsignin/client.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"

namespace accountsignin {
namespace {

const std::string kMarker = "MarkerOfAnAccountToken-7f1d4c3b9a8e";

// Keeps the record in a buffer that the store wipes itself.
class WipingStore : public CredentialStore {
 public:
  base::Error Delete() override {
    std::lock_guard l(mu);
    value.Clear();
    return base::Error();
  }
  base::Result<base::SecretBytes> Load() override {
    std::lock_guard l(mu);
    if (value.empty()) return base::Fail(ErrNoCredentialsStored);
    return value.Clone();
  }
  base::Error Save(base::ByteView credential) override {
    std::lock_guard l(mu);
    value = base::SecretBytes(credential);
    return base::Error();
  }
  std::mutex mu;
  base::SecretBytes value;
};

TEST(CredentialWipe, ARecordRestoredAndSignedOutLeavesNoTokenBytes) {
  auto store = std::make_shared<WipingStore>();
  clientSettings settings;
  settings.store = store;
  auto client = ASSERT_VALUE(Client::make(std::move(settings)));
  {
    auto key = ASSERT_VALUE(NewDPoPKey());
    storedCredentials r;
    r.Version = 1;
    r.Issuer = client->profile().issuer;
    r.ClientID = client->profile().clientID;
    r.Subject = "5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a";
    r.Key = ASSERT_VALUE(key.privatePKCS8());
    r.Access = "access." + kMarker + std::string(600, 'a');
    r.Refresh = "refresh." + kMarker + std::string(600, 'r');
    r.ID = "id." + kMarker + std::string(600, 'i');
    r.LoginNonce = "N";
    r.Expires = 1767225600;
    auto json = ASSERT_VALUE(encodeStoredCredentials(r));
    ASSERT_FALSE(store->Save(json.view()));
  }

  testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(kMarker)));
  ASSERT_FALSE(client->Restore());
  auto view = client->CurrentAccountView(base::Context::Background());
  ASSERT_TRUE(view && *view == AccountViewState::AccountViewSignedIn);
  ASSERT_FALSE(client->Restore());  // the adopted record dropped, read again
  ASSERT_FALSE(client->Logout());
  ASSERT_FALSE(client->Close());
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

// A refresh's record replaces the one the client holds; the replaced tokens
// go with the moved-from record and are not left in freed memory.
TEST(CredentialWipe, AReplacedRecordLeavesNoTokenBytes) {
  std::optional<storedCredentials> held(std::in_place);
  held->Access = "access." + kMarker + std::string(600, 'a');
  held->Refresh = "refresh." + kMarker + std::string(600, 'r');
  held->ID = "id." + kMarker + std::string(600, 'i');
  storedCredentials renewed;
  renewed.Access = std::string(700, 'b');
  renewed.Refresh = "short";  // kept inside the string: copied into the old buffer
  renewed.ID = std::string(700, 'd');

  testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(kMarker)));
  held = std::move(renewed);
  held.reset();
  {
    storedCredentials gone = std::move(renewed);
  }  // the moved-from record ends here
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

}  // namespace
}  // namespace accountsignin
