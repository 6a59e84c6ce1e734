#include "companion/accountsignin/credentials.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "companion/accountsignin/account_fakes_testing.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/accountsignin/client.h"
#include "testkit/error_assert.h"

namespace accountsignin {
namespace {

using testing::MemoryCredentialStore;

const std::string kIssuer = "https://127.0.0.1:8443/realms/telvora-stage";
const std::string kSubject = "5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a";

TEST(CredentialRecord, TheStoredFormMatchesTheIndependentWriter) {
  storedCredentials r;
  r.Version = 1;
  r.Issuer = kIssuer;
  r.ClientID = "telvora-stage-link";
  r.Subject = kSubject;
  r.Key = base::SecretBytes(base::Bytes{1, 2, 3, 4, 5, 6, 7});
  r.Access = "eyJhbGciOiJSUzI1NiJ9.a\"b\\c.sig";
  r.Refresh = "r-token_1";
  r.ID = "";
  r.LoginNonce = "n0nce";
  r.Expires = 1767225600;
  r.RefreshPending = true;
  std::string want = testing::ReadTestFile("credential_record.json");
  while (!want.empty() && want.back() == '\n') want.pop_back();
  auto json = ASSERT_VALUE(encodeStoredCredentials(r));
  EXPECT_EQ(base::AsString(json.view()), want);

  // And it reads back to the same fields.
  auto back = ASSERT_VALUE(decodeStoredCredentials(json.view()));
  EXPECT_EQ(back.Access, r.Access);
  EXPECT_EQ(back.Key.view().size(), 7u);
  EXPECT_TRUE(back.RefreshPending);
  EXPECT_EQ(back.Expires, r.Expires);
}

TEST(CredentialRecord, ARecordOverTheBoundIsNotWritten) {
  storedCredentials r;
  r.Version = 1;
  r.Access = std::string(kMaxCredentialRecord, 'a');
  EXPECT_RESULT_ERROR(encodeStoredCredentials(r), ErrAuthenticationRejected);
}

// The stored record as a restore sees it: one row per rule of the record.
TEST(CredentialRecord, WhatARestoreAcceptsAsOneTable) {
  auto key = ASSERT_VALUE(NewDPoPKey());
  auto pkcs8 = ASSERT_VALUE(key.privatePKCS8());
  const std::string key64 = base::EncodeBase64(pkcs8.view());
  const std::string good =
      "{\"version\":1,\"issuer\":\"" + kIssuer +
      "\",\"client_id\":\"telvora-stage-link\",\"subject\":\"" + kSubject + "\",\"key\":\"" +
      key64 +
      "\",\"access\":\"AT\",\"refresh\":\"RT\",\"id\":\"IDT\",\"login_nonce\":\"NONCE\","
      "\"expires\":1767225600,\"refresh_pending\":false}";
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  // A P-384 key from the DPoP key vectors.
  const std::string p384 =
      base::EncodeBase64(*base::FromHex(testing::ReadNamedLines("dpop_keys.txt")["p384"][0]));
  struct Row {
    const char* name;
    std::string json;
    base::Error want;  // no error: adopted
  };
  const Row rows[] = {
      {"the record as written", good, {}},
      {"an empty id", with("\"id\":\"IDT\"", "\"id\":\"\""), {}},
      {"a 128-character login nonce", with("NONCE", std::string(128, 'n')), {}},
      {"a 16384-character access token", with("\"AT\"", "\"" + std::string(16384, 'a') + "\""), {}},
      {"version 2", with("\"version\":1", "\"version\":2"), ErrAuthenticationRejected},
      {"another issuer", with(kIssuer, kIssuer + "x"), ErrAuthenticationRejected},
      {"another client id", with("telvora-stage-link", "telvora-stage-lin"),
       ErrAuthenticationRejected},
      {"an upper-case subject", with(kSubject, "5B0C2A4E-7F1D-4C3B-9A8E-2D6F4B1C3E5A"),
       ErrAuthenticationRejected},
      {"a subject that is no UUID", with(kSubject, "5b0c2a4e07f1d-4c3b-9a8e-2d6f4b1c3e5a"),
       ErrAuthenticationRejected},
      {"a 129-character login nonce", with("NONCE", std::string(129, 'n')),
       ErrAuthenticationRejected},
      {"an empty login nonce", with("NONCE", ""), ErrAuthenticationRejected},
      {"a space inside a token", with("\"AT\"", "\"A T\""), ErrAuthenticationRejected},
      {"an empty refresh token", with("\"RT\"", "\"\""), ErrAuthenticationRejected},
      {"a 16385-character access token", with("\"AT\"", "\"" + std::string(16385, 'a') + "\""),
       ErrAuthenticationRejected},
      {"expires 0", with("1767225600", "0"), ErrAuthenticationRejected},
      {"expires as a string", with("1767225600", "\"1767225600\""), ErrAuthenticationRejected},
      {"a twelfth key", with("}", ",\"extra\":1}"), ErrAuthenticationRejected},
      {"a member missing", with(",\"id\":\"IDT\"", ""), ErrAuthenticationRejected},
      {"a null member", with("\"IDT\"", "null"), ErrAuthenticationRejected},
      {"a member name in another case", with("\"version\"", "\"Version\""),
       ErrAuthenticationRejected},
      {"something after the object", good + "{}", ErrAuthenticationRejected},
      {"a key one character short", with(key64, key64.substr(0, key64.size() - 1)),
       ErrAuthenticationRejected},
      {"a key that is not base64", with(key64, "!!!!"), ErrAuthenticationRejected},
      {"a P-384 key", with(key64, p384), ErrAuthenticationRejected},
      {"the refresh fence up", with("\"refresh_pending\":false", "\"refresh_pending\":true"),
       ErrRenewalUncertain},
  };
  for (const Row& row : rows) {
    auto store = std::make_shared<MemoryCredentialStore>();
    store->Set(row.json);
    clientSettings settings;
    settings.profile.issuer = kIssuer;
    settings.store = store;
    auto client = ASSERT_VALUE(Client::make(std::move(settings)));
    base::Error got = client->Restore();
    auto view = client->CurrentAccountView(base::Context::Background());
    if (row.want) {
      EXPECT_ERROR(got, row.want) << row.name;
      EXPECT_RESULT_ERROR(view, ErrServiceUnavailable) << row.name;  // undetermined
    } else {
      EXPECT_FALSE(got) << row.name << ": " << got.Message();
      ASSERT_TRUE(view) << row.name;
      EXPECT_EQ(*view, AccountViewState::AccountViewSignedIn) << row.name;
    }
  }
}

TEST(CredentialRecord, SecretBearingTypesPrintRedacted) {
  storedCredentials record;
  record.Access = "SECRET-ACCESS";
  nativeTokens tokens;
  tokens.access = "SECRET-ACCESS";
  SignedOutSelection signedOut;
  DPoPKey key = ASSERT_VALUE(NewDPoPKey());
  auto print = [](const auto& v) {
    std::ostringstream os;
    os << v;
    return os.str();
  };
  EXPECT_EQ(print(record), "Telvora account credentials [redacted]");
  EXPECT_EQ(::testing::PrintToString(record), "Telvora account credentials [redacted]");
  EXPECT_EQ(print(tokens), "Telvora account tokens [redacted]");
  EXPECT_EQ(::testing::PrintToString(tokens), "Telvora account tokens [redacted]");
  EXPECT_EQ(print(signedOut), "Telvora confirmed signed-out selection [redacted]");
  EXPECT_EQ(::testing::PrintToString(signedOut),
            "Telvora confirmed signed-out selection [redacted]");
  lentTokens lent;
  lent.tokens.access = "SECRET-ACCESS";
  EXPECT_EQ(print(lent), "Telvora account tokens [redacted]");
  EXPECT_EQ(::testing::PrintToString(lent), "Telvora account tokens [redacted]");
  EXPECT_EQ(print(key), "Telvora account key [redacted]");
  EXPECT_EQ(::testing::PrintToString(key), "Telvora account key [redacted]");
}

TEST(CredentialDeleteStatus, TheStatusIsFoundThroughWrapping) {
  base::Error status = newCredentialDeleteStatus(5, accountnative::ErrCredentialStoreUnavailable);
  EXPECT_EQ(status.Message(), "system credential store delete failed (OSStatus 5)");
  EXPECT_TRUE(base::Is(status, accountnative::ErrCredentialStoreUnavailable));
  EXPECT_TRUE(base::Is(status, ErrServiceUnavailable));
  EXPECT_EQ(CredentialStoreDeleteStatus(base::Wrap(status, "sign-out")),
            std::make_pair(std::int32_t{5}, true));
  EXPECT_EQ(CredentialStoreDeleteStatus(ErrServiceUnavailable),
            std::make_pair(std::int32_t{0}, false));
  EXPECT_EQ(CredentialStoreDeleteStatus(base::Error()), std::make_pair(std::int32_t{0}, false));
}

// ---- the login persistence store ----

std::shared_ptr<loginPersistenceStore> SessionStore(std::shared_ptr<MemoryCredentialStore> under,
                                                    int* opened = nullptr) {
  return loginPersistenceStore::sessionStart(
      [under, opened]() -> base::Result<std::shared_ptr<CredentialStore>> {
        if (opened) ++*opened;
        return std::shared_ptr<CredentialStore>(under);
      });
}

TEST(LoginPersistenceStore, SizesAreBoundedBeforeAnythingElse) {
  auto under = std::make_shared<MemoryCredentialStore>();
  auto store = loginPersistenceStore::remembering(under);
  EXPECT_ERROR(store->Save(base::Bytes(kMaxCredentialRecord + 1, 'x')), ErrAuthenticationRejected);
  EXPECT_ERROR(store->Save(base::ByteView()), ErrAuthenticationRejected);
  EXPECT_EQ(under->saves, 0);
  EXPECT_FALSE(store->Save(base::Bytes(kMaxCredentialRecord, 'x')));
  EXPECT_EQ(under->Stored()->size(), kMaxCredentialRecord);
}

TEST(LoginPersistenceStore, ASessionStartStoreBeginsCleanAndEmptyWithoutOpeningTheProtectedStore) {
  auto under = std::make_shared<MemoryCredentialStore>();
  under->Set("an earlier remembered record");
  int opened = 0;
  auto store = SessionStore(under, &opened);
  EXPECT_RESULT_ERROR(store->Load(), ErrNoCredentialsStored);
  // A sign-in that is not remembered: memory only; the earlier record stays.
  EXPECT_FALSE(store->Delete());
  store->setRemember(false);
  EXPECT_FALSE(store->Save(base::AsBytes(std::string_view("memory"))));
  EXPECT_EQ(base::AsString(ASSERT_VALUE(store->Load()).view()), "memory");
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(under->Stored(), "an earlier remembered record");
}

TEST(LoginPersistenceStore, ARememberedSessionSignInWritesBothCopies) {
  auto under = std::make_shared<MemoryCredentialStore>();
  int opened = 0;
  auto store = SessionStore(under, &opened);
  store->beginProtectedChange();
  // Neither clean nor remembering: nothing may be kept.
  EXPECT_ERROR(store->Save(base::AsBytes(std::string_view("early"))), ErrServiceUnavailable);
  EXPECT_RESULT_ERROR(store->Load(), ErrServiceUnavailable);
  EXPECT_FALSE(store->PrepareForLogin(base::Context::Background()));
  EXPECT_FALSE(store->PrepareForLogin(base::Context::Background()));
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(store->Delete());
  store->setRemember(true);
  EXPECT_FALSE(store->Save(base::AsBytes(std::string_view("both"))));
  EXPECT_EQ(under->Stored(), "both");
  EXPECT_EQ(base::AsString(ASSERT_VALUE(store->Load()).view()), "both");
  EXPECT_EQ(under->loads, 0);  // reads come from memory in session-start mode

  // A failed protected write leaves the memory copy untrusted.
  under->FailSaves(accountnative::ErrCredentialStoreLocked);
  EXPECT_ERROR(store->Save(base::AsBytes(std::string_view("later"))),
               accountnative::ErrCredentialStoreLocked);
  EXPECT_RESULT_ERROR(store->Load(), ErrServiceUnavailable);
}

TEST(LoginPersistenceStore, AFailedProtectedDeletionOnSignOutKeepsRemembering) {
  auto under = std::make_shared<MemoryCredentialStore>();
  auto store = SessionStore(under);
  ASSERT_FALSE(store->PrepareForLogin(base::Context::Background()));
  store->finishSavedRestore(base::AsBytes(std::string_view("restored")), true);
  under->deleteError = accountnative::ErrCredentialStoreUnavailable;
  EXPECT_ERROR(store->logout(), accountnative::ErrCredentialStoreUnavailable);
  EXPECT_RESULT_ERROR(store->Load(), ErrServiceUnavailable);  // the memory copy is gone
  // remember stayed set: the next write still goes to the protected store.
  EXPECT_FALSE(store->Save(base::AsBytes(std::string_view("again"))));
  EXPECT_EQ(under->Stored(), "again");

  under->deleteError = base::Error();
  EXPECT_FALSE(store->logout());
  EXPECT_EQ(under->Stored(), std::nullopt);
  EXPECT_RESULT_ERROR(store->Load(), ErrNoCredentialsStored);
}

TEST(LoginPersistenceStore, AChangeDuringAProtectedLoadWinsOverItsResult) {
  auto under = std::make_shared<MemoryCredentialStore>();
  under->Set("remembered");
  auto store = loginPersistenceStore::remembering(under);
  EXPECT_EQ(base::AsString(ASSERT_VALUE(store->Load()).view()), "remembered");
  under->onLoad = [&] { store->setRemember(false); };
  EXPECT_RESULT_ERROR(store->Load(), ErrContextChanged);
}

TEST(LoginPersistenceStore, TheProtectedStoreIsOpenedOnceByConcurrentCallers) {
  auto under = std::make_shared<MemoryCredentialStore>();
  std::atomic<int> opened = 0;
  auto store =
      loginPersistenceStore::sessionStart([&]() -> base::Result<std::shared_ptr<CredentialStore>> {
        ++opened;
        return std::shared_ptr<CredentialStore>(under);
      });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { EXPECT_TRUE(store->protectedFor(base::Context::Background())); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 1);
}

TEST(LoginPersistenceStore, AClosedStoreRefusesAndDeletesNothing) {
  auto under = std::make_shared<MemoryCredentialStore>();
  under->Set("remembered");
  auto store = loginPersistenceStore::remembering(under);
  store->close();
  EXPECT_RESULT_ERROR(store->Load(), ErrServiceUnavailable);
  EXPECT_ERROR(store->Save(base::AsBytes(std::string_view("x"))), ErrServiceUnavailable);
  EXPECT_ERROR(store->Delete(), ErrServiceUnavailable);
  EXPECT_ERROR(store->PrepareForLogin(base::Context::Background()), ErrServiceUnavailable);
  EXPECT_EQ(under->Stored(), "remembered");
}

}  // namespace
}  // namespace accountsignin
