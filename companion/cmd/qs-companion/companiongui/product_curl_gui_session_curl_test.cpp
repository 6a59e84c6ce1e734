// The pinned-curl session over the real product curl host on its LAN route,
// reached by the real curl as an agent follows the guide: the guide leaves
// the page at the redemption, the redemption waits for the local person, an
// authorised agent calls the API with its bearer line, a denied one gets
// none, the host stopping by itself leaves the card stopped, and the close
// ends the route.
//
// The LAN route publishes a routable-looking address (192.168.1.20) that is
// not this machine's; the session listens on every interface, so the client
// keeps the published TLS name, port and pin and only its connect-to target
// is rewritten to 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <regex>

#include "companion/cmd/qs-companion/companiongui/product_curl_gui_session.h"
#include "companion/cspsessionhosts/product_curl_host.h"
#include "companion/cspsessionhosts/product_curl_host_testing.h"
#include "companion/cspsessionhosts/product_curl_package_testing.h"
#include "testkit/error_assert.h"
#include "testkit/pinned_curl.h"

namespace companiongui {
namespace {

using namespace std::chrono_literals;

std::string StringMember(const std::string& text, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return text.substr(start, text.find('"', start) - start);
}

// What an agent takes from the guide (here the publication's copy text):
// the pin, the first candidate's URL and connect-to mapping, the descriptor.
struct recipe {
  explicit recipe(const std::string& text) {
    pin = StringMember(text, "spki_pin");
    url = StringMember(text, "url");
    connectTo = StringMember(text, "connect_to");
    const std::string key = "\"descriptor\":";
    const std::size_t at = text.rfind(key);
    if (at != std::string::npos && text.ends_with('}'))
      descriptor = text.substr(at + key.size(), text.size() - at - key.size() - 1);
  }
  testkit::PinnedCurl Curl() const {
    const std::string port = url.substr(url.rfind(':') + 1);
    const std::size_t second = connectTo.find(':', connectTo.find(':') + 1);
    return testkit::PinnedCurl{pin, connectTo.substr(0, second + 1) + "127.0.0.1:" + port};
  }
  std::string pin, url, connectTo, descriptor;
};

class hostAdapter final : public productCurlHostPort {
 public:
  explicit hostAdapter(std::shared_ptr<cspsessionhosts::ProductCurlHost> host)
      : host_(std::move(host)) {}
  base::Result<cspsessionhosts::ProductCurlPublication> Issue(const base::Context& ctx) override {
    return host_->Issue(ctx);
  }
  base::Error Close() override { return host_->Close(); }
  base::Error Wait() override { return host_->Wait(); }

 private:
  std::shared_ptr<cspsessionhosts::ProductCurlHost> host_;
};

class ProductCurlGUISessionCurlTest : public cspsessionhosts::testing_util::ProductCurlHostFixture {
 protected:
  void SetUp() override {
    if (::access(testkit::kCurlProgram, X_OK) != 0) GTEST_SKIP() << "curl is not installed";
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
    package.Runtime = runtime;
    package.Identity = cspsessionhosts::testing_util::CompanionIdentity();
  }
  void TearDown() override {
    if (session) (void)session->Close();
    session.reset();
    ReleaseRuntime();
  }

  void Start() {
    productCurlSessionPorts ports;
    ports.verify = [] { return base::Error(); };
    ports.maintenanceTime = []() -> base::Result<base::WallTime> {
      return base::SystemWallClock().Now();
    };
    ports.builders = &builders;
    ports.nativeCaller = [factory = callers.Factory()](base::WallTime expiry,
                                                       std::vector<std::string> capabilities,
                                                       cspsessionhosts::ProductCurlClock now) {
      cspsessionhosts::ProductCurlCallerConfig c;
      c.SessionID = "curl";
      c.ExpiresAt = expiry;
      c.NativeCategories = std::move(capabilities);
      c.Now = std::move(now);
      return factory(c);
    };
    ports.startHost = [this](const base::Context& ctx, cspsessionhosts::ProductCurlConfig config)
        -> base::Result<std::shared_ptr<productCurlHostPort>> {
      auto host = cspsessionhosts::StartProductCurlHost(&package, builders, ctx, std::move(config));
      if (!host) return base::Fail(host.error());
      return std::shared_ptr<productCurlHostPort>(std::make_shared<hostAdapter>(*host));
    };
    ports.guide = [](const cspsessionhosts::ProductCurlPublication& publication) {
      return publication.CopyText();
    };
    ports.changed = [this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    };
    auto started = startGUIProductCurlSessionWith(std::move(ports), {"lan", "", "192.168.1.20"});
    ASSERT_TRUE(started) << testkit::ErrorOf(started);
    session = *started;
  }

  guiProductCurlView Await(const std::function<bool(const guiProductCurlView&)>& ready) {
    std::unique_lock lock(mu);
    guiProductCurlView v;
    cv.wait(lock, [&] {
      v = session->View();
      return ready(v);
    });
    return v;
  }
  guiProductCurlView AwaitStatus(std::string_view status) {
    return Await([status](const guiProductCurlView& v) { return v.Status == status; });
  }

  guiProductCurlView Look() { return session->View(); }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = scratch / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Starts the redemption of the guide's descriptor; it waits for the
  // local person.
  std::unique_ptr<testkit::PeerProcess> Redeem(const recipe& r, const std::string& name) {
    return r.Curl().Start({"-i", "-H", "Content-Type: application/json", "--data-binary",
                           "@" + File(name, r.descriptor), r.url + "/v1/curl/redeem"});
  }

  cspsessionhosts::testing_util::FakePackage package;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<productCurlGUISession> session;
};

TEST_P(ProductCurlGUISessionCurlTest, AnAgentRedeemsWaitsForTheLocalPersonAndIsAuthorizedOrDenied) {
  ASSERT_NO_FATAL_FAILURE(Start());
  guiProductCurlView offered = AwaitStatus(kCurlWaiting);
  EXPECT_FALSE(offered.CanIssue);
  EXPECT_FALSE(session->issue());
  const recipe first(offered.CopyText);
  ASSERT_FALSE(first.descriptor.empty()) << offered.CopyText;

  auto redeeming = Redeem(first, "first.json");
  guiProductCurlView pending = Await([](const guiProductCurlView& v) { return v.ConsentPending; });
  EXPECT_EQ(pending.CopyText, "");
  EXPECT_EQ(pending.Status, kCurlApprovalRequired);
  EXPECT_TRUE(std::regex_match(pending.Agent, std::regex("Curl Agent [0-9]{9}"))) << pending.Agent;
  EXPECT_TRUE(std::regex_match(pending.AgentID, std::regex("[0-9]{9}"))) << pending.AgentID;
  EXPECT_EQ(pending.ApprovalRoute, "lan");
  ASSERT_TRUE(session->submitConsent(pending.DecisionToken, true));
  ASSERT_EQ(redeeming->Wait(30s), 0) << redeeming->output();
  std::smatch bearer;
  const std::string redeemed = redeeming->output();
  ASSERT_TRUE(
      std::regex_search(redeemed, bearer, std::regex("Authorization: QS-Curl [A-Za-z0-9_-]+\n")))
      << redeemed;
  guiProductCurlView authorized = Look();
  EXPECT_EQ(authorized.Status, kCurlAuthorized);
  EXPECT_TRUE(authorized.CanIssue);
  const std::string bearerFile = File("bearer.txt", bearer.str());
  testkit::CurlReply discovery =
      first.Curl().Request({"-H", "@" + bearerFile, first.url + "/v1/discovery"});
  EXPECT_EQ(discovery.status, "HTTP/1.1 200 OK") << discovery.body;

  // With the first still attached, the real runtime asks for the second
  // controller's approval before the next descriptor exists (the fake one
  // admits a second controller without asking). A denial fails the issue
  // with the host's error; allowing needs the acknowledgement.
  auto nextIssue = [this] {
    EXPECT_TRUE(session->issue());
    return Await([](const guiProductCurlView& v) {
      return v.CooperativePending || v.Status == kCurlWaiting || v.Status == kCurlNotIssued;
    });
  };
  guiProductCurlView next = nextIssue();
  ASSERT_EQ(next.CooperativePending, Real()) << next.Status << ": " << next.Error;
  if (Real()) {
    EXPECT_EQ(next.Status, kCurlCooperativeRequired);
    EXPECT_EQ(next.CopyText, "");
    EXPECT_FALSE(next.CanIssue);
    ASSERT_TRUE(session->submitCooperative(next.DecisionToken, false, false));
    guiProductCurlView denied = AwaitStatus(kCurlNotIssued);
    EXPECT_FALSE(denied.Error.empty());  // the host's refusal, as it gives it
    EXPECT_TRUE(denied.CanIssue);
    next = nextIssue();
    ASSERT_TRUE(next.CooperativePending);
    EXPECT_FALSE(session->submitCooperative(next.DecisionToken, true, false));
    EXPECT_TRUE(Look().CooperativePending);
    ASSERT_TRUE(session->submitCooperative(next.DecisionToken, true, true));
    next = AwaitStatus(kCurlWaiting);
  }
  ASSERT_EQ(next.Status, kCurlWaiting) << next.Error;
  const recipe second(next.CopyText);
  auto refused = Redeem(second, "second.json");
  pending = Await([](const guiProductCurlView& v) { return v.ConsentPending; });
  ASSERT_TRUE(session->submitConsent(pending.DecisionToken, false));
  refused->Wait(30s);
  EXPECT_EQ(refused->output().find("Authorization: QS-Curl"), std::string::npos)
      << refused->output();
  EXPECT_EQ(Look().Status, kCurlDenied);

  // The close revokes the route with its attachment; a second close answers
  // the same.
  const base::Error closed = session->Close();
  EXPECT_FALSE(closed) << closed;
  EXPECT_EQ(session->Close().Message(), closed.Message());
  EXPECT_NE(first.Curl().Request({"-H", "@" + bearerFile, first.url + "/v1/discovery"}).exit, 0);
}

TEST_P(ProductCurlGUISessionCurlTest, AHostStoppedUnderTheSessionLeavesTheCardStopped) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const recipe offered(AwaitStatus(kCurlWaiting).CopyText);
  // The runtime closes what it owns; the host ends by itself.
  CloseRuntime();
  guiProductCurlView stopped = AwaitStatus(kCurlStopped);
  EXPECT_EQ(stopped.CopyText, "");
  EXPECT_FALSE(stopped.CanIssue);
  EXPECT_FALSE(session->issue());
  // Its descriptor redeems nothing any more.
  auto late = Redeem(offered, "late.json");
  late->Wait(30s);
  EXPECT_EQ(late->output().find("201 Created"), std::string::npos) << late->output();
}

INSTANTIATE_TEST_SUITE_P(Runtimes, ProductCurlGUISessionCurlTest,
                         cspsessionhosts::testing_util::kBothRuntimes,
                         cspsessionhosts::testing_util::RuntimeParamName);

}  // namespace
}  // namespace companiongui
