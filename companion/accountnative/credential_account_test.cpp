#include "companion/accountnative/credential_account.h"

#include <gtest/gtest.h>

#include "companion/accountnative/errors.h"
#include "testkit/error_assert.h"

namespace accountnative {
namespace {

TEST(CredentialAccountTest, IsTheHexSha256OfTheKey) {
  // FIPS 180-2 example: SHA-256("abc").
  EXPECT_EQ(CredentialAccount("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CredentialAccountTest, AcceptsOnlyPrintableAsciiWithoutSpaceUpTo1024Bytes) {
  struct Case {
    std::string key;
    bool accepted;
  } cases[] = {
      {"!", true},
      {"~", true},
      {std::string(1024, 'k'), true},
      {"", false},
      {std::string(1025, 'k'), false},
      {"with space", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"nul" + std::string(1, '\0'), false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) {
    auto account = CredentialAccount(c.key);
    EXPECT_EQ(account.has_value(), c.accepted) << c.key;
    if (!c.accepted) {
      EXPECT_TRUE(base::Is(testkit::ErrorOf(account), ErrAuthenticationRejected)) << c.key;
    }
  }
}

TEST(CredentialStoreErrorsTest, EveryStoreErrorMatchesTheServiceError) {
  for (const base::Error& err : {ErrCredentialStoreUnavailable, ErrCredentialStoreLocked,
                                 ErrCredentialStoreDeadline, ErrCredentialStoreCancelled}) {
    EXPECT_TRUE(base::Is(err, ErrServiceUnavailable)) << err;
    EXPECT_TRUE(base::Is(base::Wrap(err, "account sign-in"), ErrServiceUnavailable)) << err;
  }
  EXPECT_EQ(ErrCredentialStoreLocked.Message(),
            "system credential store locked: Telvora account service unavailable");
  EXPECT_EQ(ErrCredentialStoreUnavailable.Message(),
            "system credential store unavailable: Telvora account service unavailable");
  EXPECT_FALSE(base::Is(ErrCredentialStoreLocked, ErrCredentialStoreUnavailable));
}

}  // namespace
}  // namespace accountnative
