#include "companion/accountapi/contexts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companion/accountapi/account_testing.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/phase_timings.h"
#include "testkit/error_assert.h"

namespace accountapi {
namespace {

using accountsignin::ErrAuthenticationRejected;
using accountsignin::ErrContextChanged;
using accountsignin::ErrServiceUnavailable;
using namespace accountapi::testing;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<ContextChoice> WithCompanies(int n) {
  std::vector<ContextChoice> list{Private()};
  for (int i = 1; i <= n; ++i) list.push_back(Company(i));
  return list;
}

ContextChoice Labelled(std::string label) {
  ContextChoice c = Company(1);
  c.Label = std::move(label);
  return c;
}

TEST(ContextValidation, Table) {
  struct Row {
    const char* name;
    std::vector<ContextChoice> list;
    bool ok;
  };
  ContextChoice upper = Company(10);
  upper.ID[upper.ID.size() - 1] = 'A';
  ContextChoice noHyphens = Company(1);
  std::erase(noHyphens.ID, '-');
  ContextChoice movedHyphen = Company(1);
  std::swap(movedHyphen.ID[8], movedHyphen.ID[9]);
  ContextChoice longer = Company(1);
  longer.ID += "0";
  ContextChoice maxRevision = Company(1);
  maxRevision.Revision = 9007199254740991u;
  ContextChoice overRevision = Company(1);
  overRevision.Revision = 9007199254740992u;
  ContextChoice privateRevision = Private();
  privateRevision.Revision = 9007199254740992u;
  ContextChoice secondPrivate = Private();
  const std::vector<Row> rows = {
      {"private and two companies in order", {Private(), Company(1), Company(2)}, true},
      {"private alone", {Private()}, true},
      {"128 entries", WithCompanies(127), true},
      {"129 entries", WithCompanies(128), false},
      {"no entries", {}, false},
      {"first entry a company", {Company(1), Company(2)}, false},
      {"private id other than the principal", {Private("someone-else")}, false},
      {"a second private entry", {Private(), secondPrivate}, false},
      {"companies out of order", {Private(), Company(2), Company(1)}, false},
      {"equal company ids", {Private(), Company(3), Company(3)}, false},
      {"upper-case hex in an id", {Private(), upper}, false},
      {"id without hyphens", {Private(), noHyphens}, false},
      {"hyphen out of place", {Private(), movedHyphen}, false},
      {"id of 37 characters", {Private(), longer}, false},
      {"label of 140 two-byte characters", {Private(), Labelled(Repeat("\u00e9", 140))}, true},
      {"label of 140 four-byte characters", {Private(), Labelled(Repeat("\U0001F600", 140))}, true},
      {"label of 141 characters", {Private(), Labelled(Repeat("\u00e9", 141))}, false},
      {"empty label", {Private(), Labelled("")}, false},
      {"label with a tab", {Private(), Labelled("Acme\tGmbH")}, false},
      {"label with U+0085", {Private(), Labelled("Acme\u0085GmbH")}, false},
      {"label with U+007F", {Private(), Labelled("Acme\x7f")}, false},
      {"label with U+009F", {Private(), Labelled("Acme\u009f")}, false},
      {"label with U+00A0 (not a control)", {Private(), Labelled("Acme\u00a0GmbH")}, true},
      {"label with a zero-width joiner (not a control)",
       {Private(), Labelled("Acme\u200dGmbH")},
       true},
      {"label that is not UTF-8", {Private(), Labelled("Acme\xc3")}, false},
      {"revision 2^53 - 1", {Private(), maxRevision}, true},
      {"revision 2^53", {Private(), overRevision}, false},
      {"private revision 2^53", {privateRevision}, false},
  };
  for (const Row& row : rows) {
    base::Error err = validateContexts(row.list, kSubject);
    if (row.ok)
      EXPECT_FALSE(err) << row.name << ": " << err;
    else
      EXPECT_ERROR(err, ErrAuthenticationRejected) << row.name;
  }
}

TEST(ContextAnswer, Table) {
  const accountsignin::accountSnapshot snapshot{3, {"https://issuer", kSubject, "jkt"}};
  const std::string priv = ContextJSON(Private());
  const std::string company = ContextJSON(Company(1));
  auto answer = [&](const std::vector<std::string>& contexts) {
    return ContextsAnswer(kSubject, "jkt", contexts);
  };
  auto padded = [&](std::size_t total) {
    std::string body = answer({priv});
    body.insert(body.size() - 1, std::string(total - body.size(), ' '));
    return body;
  };
  struct Row {
    const char* name;
    std::string body;
    bool ok;
  };
  std::string objectOver = company;
  objectOver.insert(objectOver.size() - 1, std::string(4097 - objectOver.size(), ' '));
  std::string objectAt = company;
  objectAt.insert(objectAt.size() - 1, std::string(4096 - objectAt.size(), ' '));
  const std::vector<Row> rows = {
      {"valid", answer({priv, company}), true},
      {"65536 bytes", padded(65536), true},
      {"65537 bytes", padded(65537), false},
      {"a context of 4096 bytes", answer({priv, objectAt}), true},
      {"a context of 4097 bytes", answer({priv, objectOver}), false},
      {"a sixth member in a context",
       answer({priv, company.substr(0, company.size() - 1) + ",\"extra\":1}"}), false},
      {"a missing member in a context",
       answer(
           {priv,
            R"({"kind":"company","id":"1a2b3c4d-0000-4000-8000-000000000001","label":"C","revision":1})"}),
       false},
      {"null registry_available",
       answer(
           {priv,
            R"({"kind":"company","id":"1a2b3c4d-0000-4000-8000-000000000001","label":"C","registry_available":null,"revision":1})"}),
       false},
      {"a member name in another case",
       answer(
           {priv,
            R"({"kind":"company","ID":"1a2b3c4d-0000-4000-8000-000000000001","label":"C","registry_available":true,"revision":1})"}),
       false},
      {"a revision beyond 64 bits",
       answer(
           {priv,
            R"({"kind":"company","id":"1a2b3c4d-0000-4000-8000-000000000001","label":"C","registry_available":true,"revision":18446744073709551616})"}),
       false},
      {"a negative revision",
       answer(
           {priv,
            R"({"kind":"company","id":"1a2b3c4d-0000-4000-8000-000000000001","label":"C","registry_available":true,"revision":-1})"}),
       false},
      {"a label with an escaped tab",
       answer(
           {priv,
            R"({"kind":"company","id":"1a2b3c4d-0000-4000-8000-000000000001","label":"A\tB","registry_available":true,"revision":1})"}),
       false},
      {"a label with an escaped U+0085",
       answer(
           {priv,
            R"({"kind":"company","id":"1a2b3c4d-0000-4000-8000-000000000001","label":"A\u0085B","registry_available":true,"revision":1})"}),
       false},
      {"version 2",
       R"({"version":2,"principal_id":")" + kSubject + R"(","instance_jkt":"jkt","contexts":[)" +
           priv + "]}",
       false},
      {"another principal", ContextsAnswer("other", "jkt", {ContextJSON(Private("other"))}), false},
      {"another key", ContextsAnswer(kSubject, "other-jkt", {priv}), false},
      {"no contexts", answer({}), false},
      {"contexts null",
       R"({"version":1,"principal_id":")" + kSubject + R"(","instance_jkt":"jkt","contexts":null})",
       false},
      {"a fifth member", answer({priv}).insert(1, "\"more\":true,"), false},
      {"a duplicate member", answer({priv}).insert(1, "\"version\":1,"), false},
      {"trailing data", answer({priv}) + "{}", false},
      {"first entry a company", answer({company}), false},
  };
  for (const Row& row : rows) {
    auto got = decodeContextsResponse(base::AsBytes(row.body), snapshot);
    if (row.ok) {
      EXPECT_TRUE(got) << row.name << ": " << testkit::ErrorOf(got);
    } else {
      EXPECT_RESULT_ERROR(got, ErrAuthenticationRejected) << row.name;
    }
  }
  auto got = ASSERT_VALUE(decodeContextsResponse(base::AsBytes(answer({priv, company})), snapshot));
  EXPECT_EQ(got, (std::vector<ContextChoice>{Private(), Company(1)}));
}

class ContextsTest : public ::testing::Test {
 protected:
  void SetUp() override { requests.contextsBody = Answer(WithCompanies(2)); }
  std::string Answer(const std::vector<ContextChoice>& list) const {
    std::vector<std::string> objects;
    for (const ContextChoice& c : list) objects.push_back(ContextJSON(c));
    return ContextsAnswer(kSubject, account.key.Thumbprint(), objects);
  }
  ContextList List() { return ASSERT_VALUE(Contexts(account.client, kBg, requests)); }

  SignedIn account;
  FakeRequests requests{account};
};

TEST_F(ContextsTest, AListIsFetchedValidatedAndSelectedFrom) {
  auto timings = accountsignin::PhaseTimings::StartNow();
  auto list = ASSERT_VALUE(
      Contexts(account.client, accountsignin::WithPhaseTimings(kBg, timings), requests));
  EXPECT_EQ(list.Choices(), WithCompanies(2));
  EXPECT_EQ(list.PrincipalID(), kSubject);
  auto records = timings->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Phase, "account.contexts");
  EXPECT_TRUE(records[0].Succeeded);

  auto sel = ASSERT_VALUE(SelectContext(account.client, &list, "company", Company(2).ID));
  EXPECT_TRUE(SelectionCurrent(account.client, sel));
  EXPECT_EQ(Choice(sel), Company(2));
  EXPECT_EQ(ASSERT_VALUE(CurrentSelection(account.client, kBg)), sel);
  EXPECT_EQ(Choice(nullptr), ContextChoice{});

  // A second pick replaces the first.
  auto again = ASSERT_VALUE(SelectContext(account.client, &list, "private", kSubject));
  EXPECT_FALSE(SelectionCurrent(account.client, sel));
  EXPECT_TRUE(sel->changed.Done());
  EXPECT_TRUE(SelectionCurrent(account.client, again));
}

TEST_F(ContextsTest, ARefusedAnswerChangesNoSelection) {
  ContextList list = List();
  auto sel = ASSERT_VALUE(SelectContext(account.client, &list, "private", kSubject));
  requests.contextsBody = Answer({Company(1)});
  EXPECT_RESULT_ERROR(Contexts(account.client, kBg, requests), ErrAuthenticationRejected);
  EXPECT_TRUE(SelectionCurrent(account.client, sel));
  // The failed call still began a new fetch: the older list is stale now.
  EXPECT_RESULT_ERROR(SelectContext(account.client, &list, "private", kSubject), ErrContextChanged);
  EXPECT_TRUE(SelectionCurrent(account.client, sel));
}

TEST_F(ContextsTest, ASuccessfulFetchEndsTheSelection) {
  ContextList first = List();
  auto sel = ASSERT_VALUE(SelectContext(account.client, &first, "private", kSubject));
  ContextList second = List();
  EXPECT_FALSE(SelectionCurrent(account.client, sel));
  EXPECT_TRUE(sel->changed.Done());
  EXPECT_RESULT_ERROR(CurrentSelection(account.client, kBg), ErrContextChanged);
  // A list from before the latest fetch is stale; the latest one is not.
  EXPECT_RESULT_ERROR(SelectContext(account.client, &first, "private", kSubject),
                      ErrContextChanged);
  EXPECT_TRUE(SelectContext(account.client, &second, "private", kSubject));
}

TEST_F(ContextsTest, AChoiceTheListDoesNotHoldIsRefusedAndTheSelectionStays) {
  ContextList list = List();
  auto sel = ASSERT_VALUE(SelectContext(account.client, &list, "company", Company(1).ID));
  struct Row {
    const char* kind;
    std::string id;
  };
  for (const Row& row : std::vector<Row>{{"company", Company(9).ID},
                                         {"private", Company(1).ID},
                                         {"company", kSubject},
                                         {"Company", Company(1).ID},
                                         {"", ""}}) {
    EXPECT_RESULT_ERROR(SelectContext(account.client, &list, row.kind, row.id),
                        ErrAuthenticationRejected)
        << row.kind << " " << row.id;
    EXPECT_TRUE(SelectionCurrent(account.client, sel));
  }
}

TEST_F(ContextsTest, AListOfAnotherClientOrNoneIsStale) {
  ContextList list = List();
  SignedIn other;
  EXPECT_RESULT_ERROR(SelectContext(other.client, &list, "private", kSubject), ErrContextChanged);
  EXPECT_RESULT_ERROR(SelectContext(account.client, nullptr, "private", kSubject),
                      ErrContextChanged);
  ContextList absent;
  EXPECT_RESULT_ERROR(SelectContext(account.client, &absent, "private", kSubject),
                      ErrContextChanged);
  EXPECT_RESULT_ERROR(SelectContext(nullptr, &list, "private", kSubject), ErrContextChanged);
  EXPECT_TRUE(absent.Choices().empty());
  EXPECT_EQ(absent.PrincipalID(), "");
  EXPECT_EQ(absent.InitialContext(std::nullopt), ContextRef{});
}

TEST_F(ContextsTest, OverlappingFetchesLeaveOnlyTheLaterOne) {
  // The first fetch's answer arrives after a second fetch has begun and
  // finished; either way round the first one loses.
  std::optional<base::Result<ContextList>> second;
  requests.onGet = [&] { second = Contexts(account.client, kBg, requests); };
  EXPECT_RESULT_ERROR(Contexts(account.client, kBg, requests), ErrContextChanged);
  ASSERT_TRUE(second.has_value());
  ContextList later = ASSERT_VALUE(std::move(*second));
  EXPECT_TRUE(SelectContext(account.client, &later, "private", kSubject));
  EXPECT_EQ(requests.gets, 2);
}

TEST_F(ContextsTest, AnEarlierFetchWhoseAnswerComesFirstStillLoses) {
  // The second fetch has begun (and waits on the network) when the first
  // one's answer arrives: the first one fails all the same.
  struct Gated : FakeRequests {
    using FakeRequests::FakeRequests;
    base::Result<base::SecretBytes> getContexts(const base::Context& ctx,
                                                const accountsignin::lentTokens& lent) override {
      if (++calls == 1) {
        later = std::thread([this] { second = Contexts(client, kBg, *this); });
        entered.get_future().wait();
      } else {
        entered.set_value();
        release.get_future().wait();
      }
      return FakeRequests::getContexts(ctx, lent);
    }
    std::shared_ptr<accountsignin::Client> client;
    std::atomic<int> calls{0};
    std::promise<void> entered, release;
    std::thread later;
    std::optional<base::Result<ContextList>> second;
  } gated(account);
  gated.client = account.client;
  gated.contextsBody = requests.contextsBody;
  EXPECT_RESULT_ERROR(Contexts(account.client, kBg, gated), ErrContextChanged);
  gated.release.set_value();
  gated.later.join();
  ASSERT_TRUE(gated.second.has_value());
  ContextList later = ASSERT_VALUE(std::move(*gated.second));
  EXPECT_TRUE(SelectContext(account.client, &later, "private", kSubject));
}

TEST_F(ContextsTest, ASignOutEndsListsAndSelections) {
  ContextList list = List();
  auto sel = ASSERT_VALUE(SelectContext(account.client, &list, "private", kSubject));
  ASSERT_FALSE(account.client->Logout());
  EXPECT_FALSE(SelectionCurrent(account.client, sel));
  EXPECT_TRUE(sel->changed.Done());
  EXPECT_RESULT_ERROR(CurrentSelection(account.client, kBg), ErrContextChanged);
  EXPECT_RESULT_ERROR(SelectContext(account.client, &list, "private", kSubject), ErrContextChanged);
}

// A revocation of a list is made only for the account the list was fetched
// for: not for the absent list, not once its client is gone, and not once
// that account is signed out.
TEST_F(ContextsTest, ARevocationOfAListIsForItsAccountOnly) {
  EXPECT_RESULT_ERROR(ContextList().NewRevocation(kBg, kRevocationScopeInstance),
                      ErrContextChanged);
  ContextList orphan;
  {
    SignedIn gone;
    FakeRequests goneRequests{gone};
    goneRequests.contextsBody =
        ContextsAnswer(kSubject, gone.key.Thumbprint(), {ContextJSON(Private())});
    orphan = ASSERT_VALUE(Contexts(gone.client, kBg, goneRequests));
  }
  ASSERT_EQ(orphan.client(), nullptr);
  EXPECT_RESULT_ERROR(orphan.NewRevocation(kBg, kRevocationScopeInstance), ErrContextChanged);

  // Refused before any tokens are lent (those need the account service; the
  // revocations that are made are shown against its fake).
  ContextList list = List();
  EXPECT_RESULT_ERROR(list.NewRevocation(kBg, "everything"), ErrAuthenticationRejected);
  ASSERT_FALSE(account.client->Logout());
  EXPECT_RESULT_ERROR(list.NewRevocation(kBg, kRevocationScopeInstance), ErrContextChanged);
}

TEST_F(ContextsTest, ASignOutDuringTheFetchDropsTheAnswer) {
  requests.onGet = [&] { ASSERT_FALSE(account.client->Logout()); };
  EXPECT_RESULT_ERROR(Contexts(account.client, kBg, requests), ErrContextChanged);
}

TEST_F(ContextsTest, ErrorsOfTheStepsBeforeAndOfTheExchangeArePassedOn) {
  requests.tokensError = accountsignin::ErrTimeUnavailable;
  EXPECT_RESULT_ERROR(Contexts(account.client, kBg, requests), accountsignin::ErrTimeUnavailable);
  requests.tokensError = base::Error();
  requests.getError = ErrServiceUnavailable;
  EXPECT_RESULT_ERROR(Contexts(account.client, kBg, requests), ErrServiceUnavailable);
  EXPECT_RESULT_ERROR(Contexts(nullptr, kBg, requests), ErrServiceUnavailable);
  ASSERT_FALSE(account.client->Close());
  requests.getError = base::Error();
  EXPECT_RESULT_ERROR(Contexts(account.client, kBg, requests), ErrServiceUnavailable);
  EXPECT_EQ(requests.gets, 1);
}

TEST_F(ContextsTest, TokensOfAnotherKeyAreRefusedBeforeTheRequest) {
  struct OtherKey : FakeRequests {
    using FakeRequests::FakeRequests;
    base::Result<accountsignin::lentTokens> tokens(const base::Context& ctx) override {
      auto lent = FakeRequests::tokens(ctx);
      if (lent) lent->key = ASSERT_VALUE(accountsignin::NewDPoPKey());
      return lent;
    }
  } other(account);
  other.contextsBody = requests.contextsBody;
  EXPECT_RESULT_ERROR(Contexts(account.client, kBg, other), ErrAuthenticationRejected);
  EXPECT_EQ(other.gets, 0);
}

TEST_F(ContextsTest, CurrentSelectionWaitsNoLongerThanItsContext) {
  ContextList list = List();
  ASSERT_TRUE(SelectContext(account.client, &list, "private", kSubject));
  auto [ctx, cancel] = base::WithCancel(kBg);
  cancel();
  EXPECT_RESULT_ERROR(CurrentSelection(account.client, ctx), base::ErrCanceled);
  EXPECT_RESULT_ERROR(CurrentSelection(nullptr, kBg), ErrServiceUnavailable);
  EXPECT_FALSE(SelectionCurrent(nullptr, nullptr));
}

TEST(ContextList, InitialContext) {
  SignedIn account;
  FakeRequests requests(account);
  auto listOf = [&](const std::vector<ContextChoice>& choices) {
    std::vector<std::string> objects;
    for (const ContextChoice& c : choices) objects.push_back(ContextJSON(c));
    requests.contextsBody = ContextsAnswer(kSubject, account.key.Thumbprint(), objects);
    return ASSERT_VALUE(Contexts(account.client, kBg, requests));
  };
  const ContextRef priv{"private", kSubject};
  auto ref = [](const ContextChoice& c) { return ContextRef{c.Kind, c.ID}; };
  struct Row {
    const char* name;
    std::vector<ContextChoice> list;
    std::optional<ContextRef> preferred;
    ContextRef want;
  };
  const std::vector<Row> rows = {
      {"one context", {Private()}, std::nullopt, priv},
      {"two contexts: the company", {Private(), Company(1)}, std::nullopt, ref(Company(1))},
      {"three contexts", {Private(), Company(1), Company(2)}, std::nullopt, priv},
      {"a listed preference",
       {Private(), Company(1), Company(2)},
       ref(Company(2)),
       ref(Company(2))},
      {"the private context preferred", {Private(), Company(1)}, priv, priv},
      {"an unlisted preference", {Private(), Company(1)}, ref(Company(7)), priv},
      {"a preference of the wrong kind",
       {Private(), Company(1)},
       ContextRef{"private", Company(1).ID},
       priv},
  };
  for (const Row& row : rows)
    EXPECT_EQ(listOf(row.list).InitialContext(row.preferred), row.want) << row.name;
}

}  // namespace
}  // namespace accountapi
