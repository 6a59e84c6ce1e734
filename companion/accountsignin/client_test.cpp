// The account client without the network: construction, restore, sign-out,
// the account view and Close.
#include "companion/accountsignin/client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/encoding.h"
#include "companion/accountsignin/account_fakes_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

using testing::MemoryCredentialStore;

const std::string kSubject = "5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a";
const base::Context kBg = base::Context::Background();

std::string GoodRecord(const oidcProfile& profile) {
  auto key = ASSERT_VALUE(NewDPoPKey());
  storedCredentials r;
  r.Version = 1;
  r.Issuer = profile.issuer;
  r.ClientID = profile.clientID;
  r.Subject = kSubject;
  r.Key = ASSERT_VALUE(key.privatePKCS8());
  r.Access = "AT";
  r.Refresh = "RT";
  r.LoginNonce = "N";
  r.Expires = 1767225600;
  auto json = ASSERT_VALUE(encodeStoredCredentials(r));
  return std::string(base::AsString(json.view()));
}

std::shared_ptr<Client> ClientOver(std::shared_ptr<CredentialStore> store) {
  clientSettings settings;
  settings.store = std::move(store);
  return ASSERT_VALUE(Client::make(std::move(settings)));
}

base::Error ViewError(Client& c) { return testkit::ErrorOf(c.CurrentAccountView(kBg)); }
bool ViewIs(Client& c, AccountViewState s) {
  auto v = c.CurrentAccountView(kBg);
  return v && *v == s;
}

TEST(AccountClient, ConstructionRefusals) {
  EXPECT_RESULT_ERROR(NewStageSessionClient("com.telvora companion", {}),
                      ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(NewStageSessionClient(std::string(129, 'a'), {}), ErrAuthenticationRejected);
  EXPECT_RESULT_ERROR(NewStageSessionClient("", {}), ErrAuthenticationRejected);
  auto store = std::make_shared<MemoryCredentialStore>();
  EXPECT_RESULT_ERROR(NewStageClient(store, {nullptr}), ErrServiceUnavailable);
  // Never used: two sources are refused before either is looked at.
  static int placeholder;
  std::shared_ptr<cspregistryv2::PublicTimeClient> registry(
      std::shared_ptr<void>(), reinterpret_cast<cspregistryv2::PublicTimeClient*>(&placeholder));
  EXPECT_RESULT_ERROR(NewStageClient(store, {registry, registry}), ErrServiceUnavailable);
  EXPECT_RESULT_ERROR(NewStageClient(nullptr, {}), ErrServiceUnavailable);
  auto client = ASSERT_VALUE(NewStageClient(store, {}));
  // Without a time source the account clock is the device clock.
  EXPECT_FALSE(TimeForAccountChecks(client).IsZero());
  EXPECT_TRUE(TimeForAccountChecks(nullptr).IsZero());
  // New: nothing confirmed yet.
  EXPECT_ERROR(ViewError(*client), ErrServiceUnavailable);
}

class SessionClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((scratch_.path() + "/keys").c_str(), 0700), 0);
    records_.dataFolder = scratch_.path() + "/data";
    records_.keyFile = scratch_.path() + "/keys/wrapping.key";
  }
  std::shared_ptr<Client> Make() {
    return ASSERT_VALUE(newSessionClient("com.telvora.companion", clientSettings(), records_));
  }
  platform::ScratchDir scratch_;
  accountnative::StoreSettings records_;
};

TEST_F(SessionClient, StartsSignedOutWithoutTouchingTheProtectedStore) {
  auto client = Make();
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedOut));
  EXPECT_FALSE(client->RestoreIfUninitialized(kBg));  // generation 1: nothing done
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedOut));
  struct stat st{};
  EXPECT_NE(::lstat(records_.dataFolder.c_str(), &st), 0);

  // An explicit saved restore with nothing stored confirms the signed-out state again.
  EXPECT_ERROR(client->RestoreSaved(kBg), ErrNoCredentialsStored);
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedOut));
}

TEST_F(SessionClient, CloseTwiceAndEverythingAfterIsRefused) {
  auto client = Make();
  EXPECT_FALSE(client->Close());
  EXPECT_FALSE(client->Close());
  EXPECT_ERROR(ViewError(*client), ErrServiceUnavailable);
  EXPECT_ERROR(client->Logout(), ErrServiceUnavailable);
  EXPECT_ERROR(client->RestoreSaved(kBg), ErrServiceUnavailable);
  EXPECT_RESULT_ERROR(client->validatedAccountTokens(kBg), ErrServiceUnavailable);
  EXPECT_ERROR(client->Login(kBg, [](const std::string&) { return base::Error(); }),
               ErrServiceUnavailable);
}

TEST(AccountClient, RestoreAdoptsAndSignOutConfirms) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = ClientOver(store);
  store->Set(GoodRecord(client->profile()));
  ASSERT_FALSE(client->Restore());
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedIn));
  EXPECT_FALSE(client->Logout());
  EXPECT_EQ(store->Stored(), std::nullopt);
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedOut));
  // A later restore finds nothing: still signed out, in a new generation.
  EXPECT_ERROR(client->Restore(), ErrNoCredentialsStored);
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedOut));
}

TEST(AccountClient, ASignOutWithAStaleSnapshotChangesNothing) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = ClientOver(store);
  store->Set(GoodRecord(client->profile()));
  ASSERT_FALSE(client->Restore());
  accountSnapshot stale{1, {client->profile().issuer, kSubject, "not the key"}};
  EXPECT_ERROR(client->logoutCurrent(stale), ErrContextChanged);
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedIn));
  EXPECT_TRUE(store->Stored().has_value());
}

// A store whose deletion fails, with or without a platform status.
class FailingDelete : public MemoryCredentialStore {
 public:
  base::Error Delete() override { return failure; }
  base::Error failure;
};

TEST(AccountClient, AFailedSignOutLeavesTheAccountUndetermined) {
  struct Row {
    const char* name;
    base::Error storeError;
    std::optional<std::int32_t> status;
    base::Error cause;
  };
  const Row rows[] = {
      {"no status", accountnative::ErrCredentialStoreLocked, std::nullopt, {}},
      {"a status", newCredentialDeleteStatus(-25300, accountnative::ErrCredentialStoreLocked),
       -25300, accountnative::ErrCredentialStoreUnavailable},
      {"a cancelled status",
       newCredentialDeleteStatus(7, accountnative::ErrCredentialStoreCancelled), 7,
       accountnative::ErrCredentialStoreCancelled},
  };
  for (const Row& row : rows) {
    auto store = std::make_shared<FailingDelete>();
    store->failure = row.storeError;
    auto client = ClientOver(store);
    store->Set(GoodRecord(client->profile()));
    ASSERT_FALSE(client->Restore()) << row.name;
    base::Error err = client->Logout();
    auto [status, has] = CredentialStoreDeleteStatus(err);
    if (row.status) {
      EXPECT_TRUE(has) << row.name;
      EXPECT_EQ(status, *row.status) << row.name;
      EXPECT_TRUE(base::Is(err, row.cause)) << row.name;
    } else {
      EXPECT_FALSE(has) << row.name;
      EXPECT_ERROR(err, ErrServiceUnavailable) << row.name;
    }
    // Gone from memory, but not confirmed signed out.
    EXPECT_ERROR(ViewError(*client), ErrServiceUnavailable) << row.name;
  }
}

TEST(AccountClient, ASavedRestoreNeedsASessionStore) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = ClientOver(store);
  store->Set(GoodRecord(client->profile()));
  EXPECT_ERROR(client->RestoreSaved(kBg), ErrServiceUnavailable);
  EXPECT_EQ(store->loads, 0);
}

TEST(AccountClient, AProtectedStoreThatCannotBeOpenedStopsARememberedSignInBeforeTheBrowser) {
  clientSettings settings;
  settings.store =
      loginPersistenceStore::sessionStart([]() -> base::Result<std::shared_ptr<CredentialStore>> {
        return base::Fail(accountnative::ErrCredentialStoreLocked);
      });
  auto client = ASSERT_VALUE(Client::make(std::move(settings)));
  bool opened = false;
  auto open = [&](const std::string&) {
    opened = true;
    return base::Error();
  };
  EXPECT_ERROR(client->LoginWithPersistence(kBg, open, true),
               accountnative::ErrCredentialStoreLocked);
  EXPECT_FALSE(opened);
  EXPECT_ERROR(ViewError(*client), ErrServiceUnavailable);  // undetermined
}

TEST(AccountClient, ARestoreThatEndsWithTheContextTakesNoLock) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = ClientOver(store);
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_ERROR(client->RestoreIfUninitialized(ctx), base::ErrCanceled);
  EXPECT_ERROR(client->RestoreSaved(ctx), base::ErrCanceled);
  EXPECT_EQ(store->loads, 0);
}

}  // namespace
}  // namespace accountsignin

namespace accountsignin {
namespace {

TEST(AccountSelections, AContextSelectionIsCurrentOnlyForItsAccountAndCounter) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = ClientOver(store);
  const std::string record = GoodRecord(client->profile());
  store->Set(record);
  ASSERT_FALSE(client->Restore());
  const accountSnapshot snap = client->ownerSnapshot();
  ASSERT_FALSE(snap.identity.empty());

  auto first = client->installSelection(snap);
  EXPECT_TRUE(client->selectionCurrent(first));
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedIn));

  auto second = client->installSelection(snap);
  EXPECT_FALSE(client->selectionCurrent(first));
  EXPECT_TRUE(first->changed.Done());
  EXPECT_TRUE(client->selectionCurrent(second));

  // A snapshot with the empty identity, or of another generation, is never current.
  EXPECT_FALSE(
      client->selectionCurrent(client->installSelection(accountSnapshot{snap.generation, {}})));
  EXPECT_FALSE(client->selectionCurrent(
      client->installSelection(accountSnapshot{snap.generation + 1, snap.identity})));

  // A restore of the same record is a new generation: the selection ends.
  auto third = client->installSelection(snap);
  store->Set(record);
  ASSERT_FALSE(client->Restore());
  EXPECT_FALSE(client->selectionCurrent(third));
  EXPECT_TRUE(third->changed.Done());
  EXPECT_EQ(client->ownerSnapshot().identity, snap.identity);
}

TEST(AccountSelections, ASignedOutConfirmationEndsWithTheNextSignIn) {
  clientSettings settings;
  settings.profile.issuer = "https://127.0.0.1:1/realms/telvora-stage";  // refuses connections
  settings.store = std::make_shared<MemoryCredentialStore>();
  auto client = ASSERT_VALUE(Client::make(std::move(settings)));
  EXPECT_ERROR(client->Restore(), ErrNoCredentialsStored);
  auto confirmed = client->signedOutSelection();
  ASSERT_TRUE(confirmed);
  EXPECT_TRUE(client->signedOutCurrent(confirmed));
  EXPECT_EQ(confirmed->generation, 1u);

  // A sign-in starts (generation 2); its issuer cannot be reached, so it
  // fails before the browser. The confirmation ended when it started.
  EXPECT_TRUE(client->Login(kBg, [](const std::string&) { return base::Error(); }));
  EXPECT_FALSE(client->signedOutCurrent(confirmed));
  EXPECT_TRUE(confirmed->changed.Done());
  EXPECT_ERROR(ViewError(*client), ErrServiceUnavailable);  // undetermined

  // A sign-out confirms again, in a new generation.
  EXPECT_FALSE(client->Logout());
  auto again = client->signedOutSelection();
  EXPECT_TRUE(client->signedOutCurrent(again));
  EXPECT_FALSE(client->signedOutCurrent(confirmed));
  EXPECT_GT(again->generation, confirmed->generation);
}

}  // namespace
}  // namespace accountsignin
