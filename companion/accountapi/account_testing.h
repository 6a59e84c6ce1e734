// Helpers of this package's tests: a signed-in account client restored from a
// credential record in memory (no network), fake account requests whose
// answers and in-flight hooks a test sets, and test data files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "companion/accountapi/background_testing.h"
#include "companion/accountapi/contexts.h"
#include "companion/accountsignin/account_fakes_testing.h"
#include "companion/accountsignin/client.h"
#include "companion/accountsignin/credentials.h"
#include "companion/accountsignin/dpop.h"
#include "testkit/error_assert.h"

namespace accountapi::testing {

inline const std::string kSubject = "5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a";

inline std::string TestDataPath(const std::string& name) {
  return std::string(QS_SOURCE_ROOT) + "/companion/accountapi/testdata/" + name;
}

inline std::string ReadTestFile(const std::string& name) {
  std::ifstream in(TestDataPath(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A client signed in by restoring a stored record, and the key it holds.
struct SignedIn {
  std::shared_ptr<accountsignin::testing::MemoryCredentialStore> store =
      std::make_shared<accountsignin::testing::MemoryCredentialStore>();
  std::shared_ptr<accountsignin::Client> client;
  accountsignin::DPoPKey key;

  // `adjust` may change the client's settings (its HTTPS layer, say).
  explicit SignedIn(const std::function<void(accountsignin::clientSettings&)>& adjust = nullptr) {
    accountsignin::clientSettings settings;
    settings.store = store;
    if (adjust) adjust(settings);
    client = ASSERT_VALUE(accountsignin::Client::make(std::move(settings)));
    key = ASSERT_VALUE(accountsignin::NewDPoPKey());
    store->Set(Record());
    base::Error restored = client->Restore();
    EXPECT_FALSE(restored) << restored;
  }

  std::string Record() const {
    accountsignin::storedCredentials r;
    r.Version = 1;
    r.Issuer = client->profile().issuer;
    r.ClientID = client->profile().clientID;
    r.Subject = kSubject;
    r.Key = ASSERT_VALUE(key.privatePKCS8());
    r.Access = "AT";
    r.Refresh = "RT";
    r.LoginNonce = "N";
    r.Expires = 4102444800;
    auto json = ASSERT_VALUE(accountsignin::encodeStoredCredentials(r));
    return std::string(base::AsString(json.view()));
  }

  // What validatedAccountTokens would lend now.
  accountsignin::lentTokens Lent() const {
    accountsignin::lentTokens lent;
    lent.tokens.access = "AT";
    lent.key = key;
    lent.snapshot = client->ownerSnapshot();
    return lent;
  }
};

// Account requests answered from fields a test sets. Each hook runs while
// the request is "on the network", before its answer is handed back.
class FakeRequests : public nativeAccountRequests {
 public:
  explicit FakeRequests(const SignedIn& account) : account_(account) {}

  base::Result<accountsignin::lentTokens> tokens(const base::Context&) override {
    std::function<void()> hook = std::exchange(onTokens, nullptr);
    if (hook) hook();
    if (tokensError) return base::Fail(tokensError);
    return account_.Lent();
  }
  base::Result<base::SecretBytes> getContexts(const base::Context&,
                                              const accountsignin::lentTokens&) override {
    ++gets;
    std::function<void()> hook = std::exchange(onGet, nullptr);
    if (hook) hook();
    if (getError) return base::Fail(getError);
    return base::SecretBytes(base::AsBytes(contextsBody));
  }
  base::Result<base::SecretBytes> post(const base::Context&, std::string_view path,
                                       base::ByteView body,
                                       const accountsignin::lentTokens&) override {
    posts.push_back({std::string(path), std::string(base::AsString(body))});
    std::function<void()> hook = std::exchange(onPost, nullptr);
    if (hook) hook();
    if (postError) return base::Fail(postError);
    return base::SecretBytes(base::AsBytes(answer));
  }
  base::Result<std::string> newRequestID() override {
    if (requestIDError) return base::Fail(requestIDError);
    return requestID;
  }

  std::string contextsBody;
  std::string answer;
  std::string requestID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
  base::Error tokensError, getError, postError, requestIDError;
  std::function<void()> onTokens, onGet, onPost;
  int gets = 0;
  std::vector<std::pair<std::string, std::string>> posts;  // path, body

 private:
  const SignedIn& account_;
};

// A JSON string of `text` (which needs no escape but the quote and the
// backslash in these tests).
inline std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One context object of the contexts answer.
inline std::string ContextJSON(const ContextChoice& c) {
  return "{\"kind\":" + Quoted(c.Kind) + ",\"id\":" + Quoted(c.ID) +
         ",\"label\":" + Quoted(c.Label) +
         ",\"registry_available\":" + (c.RegistryAvailable ? "true" : "false") +
         ",\"revision\":" + std::to_string(c.Revision) + "}";
}

// The contexts answer listing `contexts` (their objects as written).
inline std::string ContextsAnswer(const std::string& principal, const std::string& jkt,
                                  const std::vector<std::string>& contexts) {
  std::string list;
  for (const std::string& c : contexts) list += (list.empty() ? "" : ",") + c;
  return "{\"version\":1,\"principal_id\":" + Quoted(principal) +
         ",\"instance_jkt\":" + Quoted(jkt) + ",\"contexts\":[" + list + "]}";
}

inline ContextChoice Private(std::string id = kSubject) {
  return {"private", std::move(id), "Private", false, 0};
}

// The company with the UUID ...-0000000000NN.
inline ContextChoice Company(int n, std::string label = "") {
  char id[40];
  std::snprintf(id, sizeof id, "1a2b3c4d-0000-4000-8000-%012d", n);
  return {"company", id, label.empty() ? "Company " + std::to_string(n) : std::move(label), true,
          static_cast<std::uint64_t>(n)};
}

}  // namespace accountapi::testing
