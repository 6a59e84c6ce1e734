// Contexts, the display profile and a list's revocation end to end: a
// signed-in client against the fake of the account API, which checks every
// token and proof with jose, over the client's own requests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "companion/accountapi/api_testing.h"
#include "companion/accountapi/contexts.h"
#include "companion/accountapi/display_profile.h"
#include "companion/accountapi/revocation.h"

namespace accountapi {
namespace {

using testing::AccountAPITest;
using testing::kBg;

const std::string kCompanyA = "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed";
const std::string kCompanyB = "6ec0bd7f-11c0-43da-975e-2a8ad9ebae0b";

class AccountServicesAgainstTheFake : public AccountAPITest {
 protected:
  ContextList List() { return ASSERT_VALUE(Contexts(client_, kBg, requests())); }
  std::shared_ptr<ContextSelection> Select(const ContextList& list, std::string_view kind,
                                           std::string_view id) {
    return ASSERT_VALUE(SelectContext(client_, &list, kind, id));
  }

  void SetUp() override {
    AccountAPITest::SetUp();
    requests_.emplace(client_);
  }
  clientRequests& requests() { return *requests_; }

  std::optional<clientRequests> requests_;
};

TEST_F(AccountServicesAgainstTheFake, TheListRoundTrips) {
  ASSERT_TRUE(api_.Config(R"({"nonce":true})"));  // the shared nonce retry as well
  ContextList list = List();
  const std::string subject = lent_.snapshot.identity.subject;
  EXPECT_EQ(list.PrincipalID(), subject);
  EXPECT_EQ(list.Choices(),
            (std::vector<ContextChoice>{{"private", subject, "Private", true, 1},
                                        {"company", kCompanyA, "Company A", true, 3},
                                        {"company", kCompanyB, "Company B", false, 7}}));
  auto log = api_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "GET /api/native/v1/contexts refused:nonce -");
  EXPECT_TRUE(log[1].starts_with("GET /api/native/v1/contexts ok ")) << log[1];
}

// The contexts' own rules for the last answer: every server error means
// "later", unlike the POST paths' table.
TEST_F(AccountServicesAgainstTheFake, RefusedLists) {
  struct Row {
    const char* name;
    std::string fault;
    base::Error want;
  };
  const std::vector<Row> rows = {
      {"an extra member", R"({"extra":"note"})", ErrAuthenticationRejected},
      {"another principal", R"({"set":{"principal_id":"someone-else"}})",
       ErrAuthenticationRejected},
      {"502", R"({"status":502})", ErrServiceUnavailable},
      {"401 instance_revoked", R"({"status":401,"error":"instance_revoked"})", ErrRenewalUncertain},
      {"404", R"({"status":404,"error":"not_found"})", ErrAuthenticationRejected},
  };
  for (const Row& row : rows) {
    std::string fault = row.fault;
    fault.insert(1, R"("path":"/api/native/v1/contexts",)");
    ASSERT_TRUE(api_.Faults("[" + fault + "]")) << row.name;
    EXPECT_RESULT_ERROR(Contexts(client_, kBg, requests()), row.want) << row.name;
  }
  EXPECT_EQ(api_.Log().size(), rows.size());
}

TEST_F(AccountServicesAgainstTheFake, TheProfileOfASelectionRoundTrips) {
  ContextList list = List();
  auto company = Select(list, "company", kCompanyA);
  auto profile = ASSERT_VALUE(DisplayProfileFor(client_, kBg, company, requests()));
  EXPECT_TRUE(SelectionCurrent(client_, company));
  EXPECT_EQ(profile.Name, "Ada Example");
  EXPECT_EQ(profile.CompanyName, "Company A");
  EXPECT_EQ(profile.ContactEmail, "ada@example.test");
  EXPECT_TRUE(profile.ShowContact);
  EXPECT_FALSE(profile.ExportContact);
  EXPECT_TRUE(profile.EmailConfirmed);
  ASSERT_TRUE(profile.Avatar);
  EXPECT_EQ(profile.Avatar->Width, 2u);
  EXPECT_EQ(profile.Avatar->Height, 3u);
  EXPECT_FALSE(profile.CompanyLogo);
  EXPECT_FALSE(profile.SampledAt.IsZero());
  EXPECT_LT(profile.IdentityVerifiedAt, profile.SampledAt);

  auto personal = Select(list, "private", list.PrincipalID());
  profile = ASSERT_VALUE(DisplayProfileFor(client_, kBg, personal, requests()));
  EXPECT_EQ(profile.CompanyName, "");
  EXPECT_EQ(api_.Log(), (std::vector<std::string>{"GET /api/native/v1/contexts ok -",
                                                  "POST /api/native/v2/display-profile ok -",
                                                  "POST /api/native/v2/display-profile ok -"}));
}

TEST_F(AccountServicesAgainstTheFake, RefusedProfiles) {
  ContextList list = List();
  auto company = Select(list, "company", kCompanyA);
  struct Row {
    const char* name;
    std::string fault;
    base::Error want;
  };
  const std::vector<Row> rows = {
      {"another request_id", R"({"wrongId":true})", ErrAuthenticationRejected},
      {"an extra member", R"({"extra":"note"})", ErrAuthenticationRejected},
      {"version 1", R"({"set":{"version":1}})", ErrAuthenticationRejected},
      {"another company's name",
       R"({"set":{"display":{"name":"Ada Example","company_name":"Company B","contact_email":"",)"
       R"("phone":"","show_contact":false,"export_contact":false,"email_confirmed":true}}})",
       ErrContextChanged},
      {"409 revocation_pending", R"({"status":409,"error":"revocation_pending"})",
       ErrRevocationPending},
      {"502", R"({"status":502})", ErrAuthenticationRejected},
  };
  for (const Row& row : rows) {
    std::string fault = row.fault;
    fault.insert(1, R"("path":"/api/native/v2/display-profile",)");
    ASSERT_TRUE(api_.Faults("[" + fault + "]")) << row.name;
    EXPECT_RESULT_ERROR(DisplayProfileFor(client_, kBg, company, requests()), row.want) << row.name;
  }
  // The fake answers each of them; with no fault left, the profile is had.
  EXPECT_TRUE(DisplayProfileFor(client_, kBg, company, requests()));
}

// A list's revocation revokes the account the list was fetched for and
// signs that account out; a list from before a new sign-in makes none.
TEST_F(AccountServicesAgainstTheFake, ARevocationOfAListIsForItsAccount) {
  ContextList list = List();
  Revocation revocation = ASSERT_VALUE(list.NewRevocation(kBg, kRevocationScopeInstance));
  EXPECT_EQ(ASSERT_VALUE(revocation.Send(kBg)), kRevocationComplete);
  EXPECT_FALSE(revocation.FinishLocalLogout(kBg));
  EXPECT_TRUE(client_->ownerSnapshot().identity.empty());

  ASSERT_FALSE(client_->Login(kBg, Browser()));
  EXPECT_RESULT_ERROR(list.NewRevocation(kBg, kRevocationScopeInstance), ErrContextChanged);
  EXPECT_TRUE(List().NewRevocation(kBg, kRevocationScopeGlobal));
  EXPECT_EQ(api_.Log().size(), 3u);  // two lists and one revoke
}

}  // namespace
}  // namespace accountapi
