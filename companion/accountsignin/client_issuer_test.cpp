// The account client's whole sign-in against a real OpenID Connect issuer
// (tools/account-issuer: npm oidc-provider over HTTPS on 127.0.0.1, access
// tokens that live 35 s), with curl as the browser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "companion/accountnative/credential_account.h"
#include "companion/accountsignin/account_fakes_testing.h"
#include "companion/accountsignin/accountsignin_testing.h"
#include "companion/accountsignin/client.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/freedmemory/freed_memory.h"
#include "testkit/npm_peer.h"

namespace accountsignin {
namespace {

using testing::MemoryCredentialStore;
using testing::SettableTimeSource;

const std::string kAccount = "5b0c2a4e-7f1d-4c3b-9a8e-2d6f4b1c3e5a";
const std::string kScope = "com.telvora.companion";
const base::Context kBg = base::Context::Background();

// Lets a test see and disturb the issuer's traffic: counts refresh requests,
// runs a hook before the code exchange, loses a refresh's answer.
class Tap : public HTTPTransport {
 public:
  explicit Tap(std::shared_ptr<HTTPTransport> next) : next_(std::move(next)) {}
  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, HTTPRequest request) override {
    const std::string_view body = base::AsString(request.body.view());
    const bool refresh = body.find("grant_type=refresh_token") != std::string_view::npos;
    const bool exchange = body.find("grant_type=authorization_code") != std::string_view::npos;
    if (refresh) ++refreshes;
    if (exchange && beforeExchange) beforeExchange();
    if (refresh && beforeRefresh) beforeRefresh();
    auto got = next_->RoundTrip(ctx, std::move(request));
    if (refresh && loseRefreshAnswers) return base::Fail(ErrHTTPSFailed);
    return got;
  }
  std::atomic<int> refreshes = 0;
  std::atomic<bool> loseRefreshAnswers = false;
  std::function<void()> beforeExchange;
  std::function<void()> beforeRefresh;

 private:
  std::shared_ptr<HTTPTransport> next_;
};

// A store whose unfenced writes fail while `failUnfenced` is set.
class FlakyStore : public MemoryCredentialStore {
 public:
  base::Error Save(base::ByteView credential) override {
    if (failUnfenced &&
        base::AsString(credential).find("\"refresh_pending\":false") != std::string_view::npos)
      return accountnative::ErrCredentialStoreUnavailable;
    return MemoryCredentialStore::Save(credential);
  }
  std::atomic<bool> failUnfenced = false;
};

class ClientAgainstIssuer : public testing::IssuerTest {
 protected:
  void SetUp() override {
    IssuerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(::mkdir((scratch_.path() + "/keys").c_str(), 0700), 0);
    records_.dataFolder = scratch_.path() + "/data";
    records_.keyFile = scratch_.path() + "/keys/wrapping.key";
  }

  clientSettings Settings(const std::string& issuer = Issuer()) {
    clientSettings s;
    s.profile.issuer = issuer;
    s.time = time_;
    s.https.systemRoots = false;
    std::string der = testing::ReadTestFile("ca.der");
    s.https.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    s.wrapHTTPS = [this](std::shared_ptr<HTTPTransport> next) {
      auto tap = std::make_shared<Tap>(std::move(next));
      taps_.push_back(tap);
      return tap;
    };
    return s;
  }
  std::shared_ptr<Client> SessionClient() {
    return ASSERT_VALUE(newSessionClient(kScope, Settings(), records_));
  }
  std::shared_ptr<Client> ClientOver(std::shared_ptr<CredentialStore> store) {
    clientSettings s = Settings();
    s.store = std::move(store);
    return ASSERT_VALUE(Client::make(std::move(s)));
  }
  Tap& LastTap() { return *taps_.back(); }

  // curl as the browser: follows the issuer's redirects to the loopback.
  static base::Error Curl(const std::string& url) {
    static std::atomic<int> n = 0;
    const std::string jar = ::testing::TempDir() + "/client-issuer-jar-" +
                            std::to_string(::getpid()) + "-" + std::to_string(n++);
    testkit::PeerProcess curl({"/usr/bin/curl", "-sS", "-L", "-c", jar, "-b", jar, "--cacert",
                               testing::TestDataPath("ca.pem"), url});
    const int status = curl.Wait(std::chrono::seconds(60));
    std::filesystem::remove(jar);
    if (status != 0) return base::Error::New("curl: " + curl.output());
    return base::Error();
  }
  static BrowserOpener Browser() {
    return [](const std::string& url) { return Curl(url); };
  }

  std::string RecordPath() const {
    const std::string text = kScope + "::" + Issuer() + "::telvora-stage-link";
    return records_.dataFolder + "/" + std::string(accountnative::kStoreDirectoryName) +
           "/account-v1-" + ASSERT_VALUE(accountnative::CredentialAccount(text)) + ".sealed";
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool ViewIs(Client& c, AccountViewState s) {
    auto v = c.CurrentAccountView(kBg);
    return v && *v == s;
  }
  // The lent tokens' expiry, in Unix milliseconds.
  static std::int64_t ExpiryOf(const lentTokens& lent) { return *lent.tokens.expiry.UnixMillis(); }
  void SetAccountTime(std::int64_t unixMs) { time_->Set(base::WallTime::FromUnixMillis(unixMs)); }

  platform::ScratchDir scratch_;
  accountnative::StoreSettings records_;
  std::shared_ptr<SettableTimeSource> time_ = std::make_shared<SettableTimeSource>();
  std::vector<std::shared_ptr<Tap>> taps_;
};

TEST_F(ClientAgainstIssuer, ARememberedSignInIsAdoptedByTheNextClientsSavedRestore) {
  auto first = SessionClient();
  ASSERT_TRUE(ViewIs(*first, AccountViewState::AccountViewSignedOut));
  base::Error err = first->LoginWithPersistence(kBg, Browser(), true);
  ASSERT_FALSE(err) << err.Message() << "\n" << issuer_.output();
  EXPECT_TRUE(ViewIs(*first, AccountViewState::AccountViewSignedIn));
  auto lent = first->validatedAccountTokens(kBg);
  ASSERT_TRUE(lent) << lent.error();
  EXPECT_EQ(lent->tokens.subject, kAccount);

  // The record is sealed in an owner-only file of an owner-only directory.
  struct stat st{};
  ASSERT_EQ(::lstat(RecordPath().c_str(), &st), 0) << RecordPath();
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(std::filesystem::path(RecordPath()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const std::string sealed = Contents(RecordPath());
  EXPECT_EQ(sealed.find(lent->tokens.access.substr(0, 32)), std::string::npos);
  EXPECT_FALSE(first->Close());
  EXPECT_EQ(Contents(RecordPath()), sealed);  // Close deletes nothing

  // The next run: signed out until the explicit saved restore.
  auto second = SessionClient();
  EXPECT_TRUE(ViewIs(*second, AccountViewState::AccountViewSignedOut));
  ASSERT_FALSE(second->RestoreSaved(kBg));
  EXPECT_TRUE(ViewIs(*second, AccountViewState::AccountViewSignedIn));
  auto again = second->validatedAccountTokens(kBg);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->tokens.subject, kAccount);
  EXPECT_EQ(again->key.Thumbprint(), lent->key.Thumbprint());

  // A sign-in that is not remembered leaves the earlier record in place.
  auto third = SessionClient();
  err = third->LoginWithPersistence(kBg, Browser(), false);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(ViewIs(*third, AccountViewState::AccountViewSignedIn));
  EXPECT_EQ(Contents(RecordPath()), sealed);
  auto fourth = SessionClient();
  ASSERT_FALSE(fourth->RestoreSaved(kBg));
  auto fourthLent = fourth->validatedAccountTokens(kBg);
  ASSERT_TRUE(fourthLent) << fourthLent.error();
  EXPECT_EQ(fourthLent->key.Thumbprint(), lent->key.Thumbprint());

  // Sign-out removes it.
  EXPECT_FALSE(fourth->Logout());
  EXPECT_TRUE(ViewIs(*fourth, AccountViewState::AccountViewSignedOut));
  EXPECT_NE(::lstat(RecordPath().c_str(), &st), 0);
}

TEST_F(ClientAgainstIssuer, TheRefreshWindowIsThirtySeconds) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = ClientOver(store);
  ASSERT_FALSE(client->Login(kBg, Browser()));
  auto lent = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(lent) << lent.error();
  const std::int64_t expiry = ExpiryOf(*lent);

  SetAccountTime(expiry - 31'000);  // 31 s left: only re-validated
  auto revalidated = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(revalidated) << revalidated.error();
  EXPECT_EQ(LastTap().refreshes.load(), 0);
  EXPECT_EQ(revalidated->tokens.access, lent->tokens.access);

  SetAccountTime(expiry - 29'000);  // 29 s left: refreshed first
  auto refreshed = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(refreshed) << refreshed.error() << "\n" << issuer_.output();
  EXPECT_EQ(LastTap().refreshes.load(), 1);
  EXPECT_NE(refreshed->tokens.access, lent->tokens.access);
  EXPECT_EQ(refreshed->snapshot.generation, lent->snapshot.generation);
  // The new tokens are what the store holds now, unfenced.
  auto record = ASSERT_VALUE(decodeStoredCredentials(base::AsBytes(*store->Stored())));
  EXPECT_EQ(record.Access, refreshed->tokens.access);
  EXPECT_FALSE(record.RefreshPending);
}

// A restored expiry past what the clock can count is the far future, not a
// time long gone: the tokens are re-validated, not refreshed.
TEST_F(ClientAgainstIssuer, AnExpiryBeyondTheClocksRangeIsOnlyRevalidated) {
  auto store = std::make_shared<MemoryCredentialStore>();
  ASSERT_FALSE(ClientOver(store)->Login(kBg, Browser()));
  std::string record = *store->Stored();
  const auto from = record.find("\"expires\":") + 10;
  record.replace(from, record.find(',', from) - from, "9223372036854775807");
  store->Set(record);

  auto client = ClientOver(store);
  ASSERT_FALSE(client->Restore());
  auto lent = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(lent) << lent.error();
  EXPECT_EQ(LastTap().refreshes.load(), 0);
  // The access token's own expiry bounds what is lent.
  EXPECT_LT(ExpiryOf(*lent), *base::SystemWallClock().Now().UnixMillis() + 3'600'000);
}

// A restore takes the record's tokens on trust; the first loan checks them
// again and refuses an access token that is not the issuer's.
TEST_F(ClientAgainstIssuer, EachLoanRevalidatesTheStoredAccessToken) {
  auto store = std::make_shared<MemoryCredentialStore>();
  ASSERT_FALSE(ClientOver(store)->Login(kBg, Browser()));
  auto signedIn = decodeStoredCredentials(base::AsBytes(*store->Stored()));
  ASSERT_TRUE(signedIn) << signedIn.error();
  std::string record = *store->Stored();
  const std::string access = signedIn->Access;
  std::string forged = access;
  char& c = forged[forged.size() - 10];  // inside the signature
  c = c == 'A' ? 'B' : 'A';
  record.replace(record.find(access), access.size(), forged);
  store->Set(record);

  auto client = ClientOver(store);
  ASSERT_FALSE(client->Restore());
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedIn));
  EXPECT_RESULT_ERROR(client->validatedAccountTokens(kBg), ErrAuthenticationRejected);
  EXPECT_EQ(LastTap().refreshes.load(), 0);
}

// Lending the tokens again copies them several times over; none of those
// copies is left in freed memory once the loan is dropped.
TEST_F(ClientAgainstIssuer, ALoanLeavesNoTokenBytesInFreedMemory) {
  auto client = ClientOver(std::make_shared<MemoryCredentialStore>());
  ASSERT_FALSE(client->Login(kBg, Browser()));
  auto first = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(first) << first.error();
  // The access token's signature: in no other text.
  const std::string marker = first->tokens.access.substr(first->tokens.access.size() - 40);
  {
    testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(marker)));
    {
      auto again = client->validatedAccountTokens(kBg);
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->tokens.access, first->tokens.access);
    }
    watch.Stop();
    EXPECT_EQ(watch.Unwiped(), 0u);
  }
}

// Threads and address space of this process, from /proc/self/status.
struct ProcessSize {
  long threads = 0;
  long vmKiB = 0;
};
ProcessSize ReadProcessSize() {
  ProcessSize out;
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Threads:")) out.threads = std::stol(line.substr(8));
    if (line.starts_with("VmSize:")) out.vmKiB = std::stol(line.substr(7));
  }
  return out;
}

// "127.0.0.1:port" of the loopback callback named by an authorization URL.
std::string CallbackHost(const std::string& url) {
  constexpr std::string_view kFrom = "redirect_uri=http%3A%2F%2F";
  const std::size_t from = url.find(kFrom) + kFrom.size();
  std::string host = url.substr(from, url.find("%2F", from) - from);
  host.replace(host.find("%3A"), 3, ":");
  return host;
}

// Any local process may connect to the callback while the browser is away:
// ten thousand connections, each made and closed, leave the process as it
// was and the sign-in completes. After the first connection (which starts
// what serving needs: the shared timer, a thread's stack and malloc arena),
// at most one more thread may be alive and at most one thread's reservations
// (an 8 MiB stack, a 64 MiB arena) may be added; threads kept until the
// sign-in ends would reserve gigabytes.
TEST_F(ClientAgainstIssuer, ASignInOutlastsTenThousandLocalConnections) {
  auto client = ClientOver(std::make_shared<MemoryCredentialStore>());
  ProcessSize before, flooded;
  base::Error err = client->Login(kBg, [&](const std::string& url) {
    const std::string host = CallbackHost(url);
    for (int i = 0; i < 10'000; ++i) {
      if (i == 1) before = ReadProcessSize();
      testing::PlainClient c(host);
      if (!c.connected()) return base::Error::New("no connection " + std::to_string(i));
      c.Finish();  // waits for the server's close
    }
    flooded = ReadProcessSize();
    return Curl(url);
  });
  ASSERT_FALSE(err) << err.Message() << "\n" << issuer_.output();
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedIn));
  EXPECT_LE(flooded.threads, before.threads + 1);
  EXPECT_LE(flooded.vmKiB, before.vmKiB + 128 * 1024) << "from " << before.vmKiB << " KiB";
}

// Stands in for the issuer's authorization code and refresh tokens towards
// the client: texts that carry one marker, swapped for the issuer's own
// values on their way to it and back. A freed-memory watch for the marker
// then sees every copy of them that the client leaves behind. What it holds
// of them it keeps until the watch is over, or in buffers that wipe.
class StandIns : public HTTPTransport {
 public:
  // Each stand-in repeats the marker, so that a copy of any 2 * marker size
  // of its bytes holds it whole.
  StandIns(std::shared_ptr<HTTPTransport> next, const std::string& marker)
      : next_(std::move(next)) {
    code = Repeated("c", marker);
    refresh.reserve(4);
    for (const char* first : {"r0", "r1", "r2", "r3"}) refresh.push_back(Repeated(first, marker));
    issuedRefresh.reserve(4);
  }
  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, HTTPRequest request) override {
    if (!issuedCode.empty()) request.body = Swapped(request.body.view(), code, issuedCode);
    for (std::size_t i = 0; i < issuedRefresh.size(); ++i)
      request.body = Swapped(request.body.view(), refresh[i], issuedRefresh[i]);
    auto got = next_->RoundTrip(ctx, std::move(request));
    if (!got || got->status != 200) return got;
    constexpr std::string_view kMember = "\"refresh_token\":\"";
    const std::string_view body = base::AsString(got->body.view());
    const std::size_t at = body.find(kMember);
    if (at == std::string_view::npos || issuedRefresh.size() == refresh.size()) return got;
    const std::size_t from = at + kMember.size();
    issuedRefresh.emplace_back(body.substr(from, body.find('"', from) - from));
    got->body = Swapped(got->body.view(), issuedRefresh.back(), refresh[issuedRefresh.size() - 1]);
    return got;
  }

  std::string code;                        // what the client gets for the issuer's code
  std::string issuedCode;                  // set by the browser
  std::vector<std::string> refresh;        // what it gets for the issuer's refresh tokens, in turn
  std::vector<std::string> issuedRefresh;  // the issuer's, in turn

 private:
  static std::string Repeated(std::string_view first, std::string_view marker) {
    std::string out(first);
    for (int i = 0; i < 5; ++i) out.append(".").append(marker);
    return out;
  }
  // `bytes` with the first `from` replaced by `to`.
  static base::SecretBytes Swapped(base::ByteView bytes, std::string_view from,
                                   std::string_view to) {
    const std::string_view text = base::AsString(bytes);
    const std::size_t at = text.find(from);
    if (at == std::string_view::npos) return base::SecretBytes(bytes);
    base::SecretBytes out(bytes.size() - from.size() + to.size());
    std::uint8_t* p = out.mutable_view().data();
    p = std::copy_n(bytes.data(), at, p);
    p = std::copy(to.begin(), to.end(), p);
    std::copy(bytes.begin() + std::ptrdiff_t(at + from.size()), bytes.end(), p);
    return out;
  }
  std::shared_ptr<HTTPTransport> next_;
};

// curl as the browser up to the callback, which it does not call: the URL
// the issuer sent it to.
base::Result<std::string> CurlToTheCallback(const std::string& url) {
  const std::string jar =
      ::testing::TempDir() + "/client-issuer-jar-" + std::to_string(::getpid()) + "-callback";
  testkit::PeerProcess curl({"/usr/bin/curl", "-sS", "-L", "--proto-redir", "=https", "-o",
                             "/dev/null", "-w", "%{url_effective}\n", "-c", jar, "-b", jar,
                             "--cacert", testing::TestDataPath("ca.pem"), url});
  std::optional<std::string> callback;
  while (auto line = curl.ReadLine(std::chrono::seconds(60)))
    if (line->starts_with("http://127.0.0.1:")) callback = *line;
  curl.Wait(std::chrono::seconds(60));
  std::filesystem::remove(jar);
  if (!callback) return base::Fail(base::Error::New("curl: " + curl.output()));
  return *callback;
}

// A whole sign-in and a refresh leave no copy of the authorization code or of
// a refresh token in freed memory.
TEST_F(ClientAgainstIssuer, ASignInAndARefreshLeaveNoCodeOrRefreshTokenInFreedMemory) {
  const std::string marker = "Mk7q2Zx9Wv4s";
  std::shared_ptr<StandIns> standIns;
  clientSettings settings = Settings();
  settings.store = std::make_shared<MemoryCredentialStore>();
  settings.wrapHTTPS = [&](std::shared_ptr<HTTPTransport> next) {
    standIns = std::make_shared<StandIns>(std::move(next), marker);
    return standIns;
  };
  auto client = ASSERT_VALUE(Client::make(std::move(settings)));
  ASSERT_TRUE(standIns);
  std::string callbackRequest;  // carries the stand-in code; outlives the watch
  std::string answer;

  testkit::FreedMemoryWatch watch(base::AsBytes(std::string_view(marker)));
  base::Error err = client->Login(kBg, [&](const std::string& url) -> base::Error {
    auto callback = CurlToTheCallback(url);
    if (!callback) return callback.error();
    const std::size_t target = callback->find('/', 7);
    const std::size_t code = callback->find("code=") + 5;
    const std::size_t codeEnd = std::min(callback->find('&', code), callback->size());
    standIns->issuedCode = callback->substr(code, codeEnd - code);
    const std::string host = callback->substr(7, target - 7);
    callbackRequest.reserve(callback->size() + host.size() + 64);
    callbackRequest.append("GET ").append(*callback, target, code - target).append(standIns->code);
    callbackRequest.append(*callback, codeEnd).append(" HTTP/1.1\r\nHost: ").append(host);
    callbackRequest.append("\r\nConnection: close\r\n\r\n");
    testing::PlainClient browser(host);
    browser.Send(callbackRequest);
    answer = browser.ReadToEnd();
    return base::Error();
  });
  ASSERT_FALSE(err) << err.Message() << "\n" << issuer_.output();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
  {
    auto lent = client->validatedAccountTokens(kBg);
    ASSERT_TRUE(lent) << lent.error();
    EXPECT_EQ(lent->tokens.refresh, standIns->refresh[0]);
    SetAccountTime(ExpiryOf(*lent) - 29'000);
  }
  {
    auto refreshed = client->validatedAccountTokens(kBg);
    ASSERT_TRUE(refreshed) << refreshed.error() << "\n" << issuer_.output();
    EXPECT_EQ(refreshed->tokens.refresh, standIns->refresh[1]);
  }
  watch.Stop();
  EXPECT_EQ(watch.Unwiped(), 0u);
}

TEST_F(ClientAgainstIssuer, TwoRequestsOnANearExpiryTokenMakeOneRefresh) {
  auto client = ClientOver(std::make_shared<MemoryCredentialStore>());
  ASSERT_FALSE(client->Login(kBg, Browser()));
  auto lent = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(lent) << lent.error();
  const std::int64_t expiry = ExpiryOf(*lent);
  // The renewed token must outlive the window by its issue second, so let the
  // issuer's clock pass the old token's issue second (exp - 35 s) first.
  while (*base::SystemWallClock().Now().UnixMillis() < expiry - 34'000)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SetAccountTime(expiry - 29'500);

  std::latch start(2);
  base::Result<lentTokens> got[2] = {base::Fail(ErrServiceUnavailable),
                                     base::Fail(ErrServiceUnavailable)};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = client->validatedAccountTokens(kBg);
    });
  for (auto& t : threads) t.join();
  ASSERT_TRUE(got[0]) << got[0].error();
  ASSERT_TRUE(got[1]) << got[1].error();
  EXPECT_EQ(LastTap().refreshes.load(), 1);
  EXPECT_EQ(got[0]->tokens.access, got[1]->tokens.access);
}

TEST_F(ClientAgainstIssuer, ARefreshWhoseAnswerIsLostLeavesRenewalUncertainUntilANewSignIn) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = ClientOver(store);
  ASSERT_FALSE(client->Login(kBg, Browser()));
  auto lent = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(lent) << lent.error();
  SetAccountTime(ExpiryOf(*lent) - 29'000);
  LastTap().loseRefreshAnswers = true;  // the issuer rotated, the answer never came
  EXPECT_FALSE(client->validatedAccountTokens(kBg));
  EXPECT_RESULT_ERROR(client->CurrentAccountView(kBg), ErrRenewalUncertain);
  EXPECT_RESULT_ERROR(client->validatedAccountTokens(kBg), ErrRenewalUncertain);
  EXPECT_EQ(LastTap().refreshes.load(), 1);
  // The fence was written before the request left: no restore accepts it.
  auto record = ASSERT_VALUE(decodeStoredCredentials(base::AsBytes(*store->Stored())));
  EXPECT_TRUE(record.RefreshPending);
  auto other = ClientOver(store);
  EXPECT_ERROR(other->Restore(), ErrRenewalUncertain);
  EXPECT_ERROR(client->Restore(), ErrRenewalUncertain);
  EXPECT_RESULT_ERROR(client->CurrentAccountView(kBg), ErrServiceUnavailable);

  LastTap().loseRefreshAnswers = false;
  time_->Set(std::nullopt);
  ASSERT_FALSE(client->Login(kBg, Browser()));
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedIn));
  EXPECT_TRUE(client->validatedAccountTokens(kBg));
}

TEST_F(ClientAgainstIssuer, TheIssuerKilledMidRefreshLeavesRenewalUncertain) {
  // An issuer of this test's own, to be killed.
  auto own = std::make_unique<testkit::PeerProcess>(std::vector<std::string>{
      "/usr/bin/env", "node", testing::ToolDir("account-issuer") + "/issuer.mjs",
      testing::TestDataPath("issuer.pem"), testing::TestDataPath("issuer.key")});
  auto line = own->WaitFor("LISTENING", std::chrono::seconds(60));
  ASSERT_TRUE(line.has_value()) << own->output();
  const std::string issuer =
      "https://127.0.0.1:" + line->substr(line->rfind(' ') + 1) + "/realms/telvora-stage";
  auto store = std::make_shared<MemoryCredentialStore>();
  clientSettings settings = Settings(issuer);
  settings.store = store;
  auto client = ASSERT_VALUE(Client::make(std::move(settings)));
  ASSERT_FALSE(client->Login(kBg, Browser()));
  auto lent = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(lent) << lent.error();
  SetAccountTime(ExpiryOf(*lent) - 29'000);
  // The fence is written; the issuer dies before the request reaches it.
  LastTap().beforeRefresh = [&] { own.reset(); };
  // The token call reports a network failure as the rejection.
  EXPECT_RESULT_ERROR(client->validatedAccountTokens(kBg), ErrAuthenticationRejected);
  EXPECT_EQ(own, nullptr);
  EXPECT_RESULT_ERROR(client->CurrentAccountView(kBg), ErrRenewalUncertain);
  EXPECT_RESULT_ERROR(client->validatedAccountTokens(kBg), ErrRenewalUncertain);
  EXPECT_EQ(LastTap().refreshes.load(), 1);
  EXPECT_TRUE(
      ASSERT_VALUE(decodeStoredCredentials(base::AsBytes(*store->Stored()))).RefreshPending);
}

TEST_F(ClientAgainstIssuer, AFailedWriteAfterARefreshIsPendingAndRetried) {
  auto store = std::make_shared<FlakyStore>();
  auto client = ClientOver(store);
  ASSERT_FALSE(client->Login(kBg, Browser()));
  auto lent = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(lent) << lent.error();
  SetAccountTime(ExpiryOf(*lent) - 29'000);
  store->failUnfenced = true;
  EXPECT_RESULT_ERROR(client->validatedAccountTokens(kBg), ErrServiceUnavailable);
  EXPECT_EQ(LastTap().refreshes.load(), 1);
  // Signed in with a write pending; the stored record is still the fence.
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedIn));
  EXPECT_TRUE(
      ASSERT_VALUE(decodeStoredCredentials(base::AsBytes(*store->Stored()))).RefreshPending);
  EXPECT_RESULT_ERROR(client->validatedAccountTokens(kBg),
                      ErrServiceUnavailable);  // retried, failed again

  store->failUnfenced = false;
  time_->Set(std::nullopt);
  auto after = client->validatedAccountTokens(kBg);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(LastTap().refreshes.load(), 1);  // the refreshed tokens were kept, not fetched again
  auto record = ASSERT_VALUE(decodeStoredCredentials(base::AsBytes(*store->Stored())));
  EXPECT_FALSE(record.RefreshPending);
  EXPECT_EQ(record.Access, after->tokens.access);
  EXPECT_NE(record.Access, lent->tokens.access);
}

TEST_F(ClientAgainstIssuer, ASecondLoginMakesTheFirstReturnChanged) {
  auto client = ClientOver(std::make_shared<MemoryCredentialStore>());
  std::latch opened(1);
  base::Error first;
  std::thread waiting([&] {
    first = client->Login(kBg, [&](const std::string&) {
      opened.count_down();  // the browser is "open"; nobody answers
      return base::Error();
    });
  });
  opened.wait();
  base::Error second = client->Login(kBg, Browser());
  waiting.join();
  EXPECT_ERROR(first, ErrContextChanged);
  EXPECT_FALSE(second) << second.Message();
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedIn));
}

TEST_F(ClientAgainstIssuer, ASignOutDuringTheExchangeWins) {
  auto store = std::make_shared<MemoryCredentialStore>();
  auto client = ClientOver(store);
  ASSERT_FALSE(client->Login(kBg, Browser()));
  // The next sign-in is signed out between the browser's answer and its exchange.
  LastTap().beforeExchange = [&] { EXPECT_FALSE(client->Logout()); };
  EXPECT_ERROR(client->Login(kBg, Browser()), ErrContextChanged);
  EXPECT_TRUE(ViewIs(*client, AccountViewState::AccountViewSignedOut));
  EXPECT_EQ(store->Stored(), std::nullopt);
  EXPECT_RESULT_ERROR(client->validatedAccountTokens(kBg), ErrNoCredentialsStored);
}

TEST_F(ClientAgainstIssuer, CancellingTheCallersContextWhileTheBrowserIsOpen) {
  auto client = ClientOver(std::make_shared<MemoryCredentialStore>());
  auto [ctx, cancel] = base::WithCancel(kBg);
  base::Error err = client->Login(ctx, [&](const std::string&) {
    cancel();
    return base::Error();
  });
  EXPECT_ERROR(err, ErrServiceUnavailable);
  EXPECT_RESULT_ERROR(client->CurrentAccountView(kBg), ErrServiceUnavailable);  // undetermined
}

}  // namespace
}  // namespace accountsignin
