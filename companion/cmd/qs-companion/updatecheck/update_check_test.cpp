// The check and the command against a real HTTPS server (openssl s_server)
// on 127.0.0.1 with a certificate from a test CA made by openssl.
#include "companion/cmd/qs-companion/updatecheck/update_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "companion/cspupdatepolicy/check.h"
#include "companion/cspupdatepolicy/policy_testing.h"
#include "companion/cspupdatepolicy/store.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_packaged_release.h"
#include "testkit/peer_process.h"

namespace updatecheck {
namespace {

using namespace cspupdatepolicy::policy_testing;
using cspupdatepolicy::CheckResult;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A test CA and a server certificate for 127.0.0.1 that it signed.
struct TestCA {
  explicit TestCA(const std::string& dir) : dir(dir) {
    const std::string o = "/usr/bin/openssl";
    writeAll(dir + "/server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    ok = run(o + " req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2" +
             " -subj /CN=QS-update-test-CA -keyout " + dir + "/ca.key -out " + dir +
             "/ca.pem 2>/dev/null") &&
         run(o + " req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes" +
             " -subj /CN=127.0.0.1 -keyout " + dir + "/server.key -out " + dir +
             "/server.csr 2>/dev/null") &&
         run(o + " x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
             "/ca.key -CAcreateserial -days 2 -extfile " + dir + "/server.ext -out " + dir +
             "/server.pem 2>/dev/null") &&
         run(o + " x509 -in " + dir + "/ca.pem -outform DER -out " + dir + "/ca.der");
  }
  std::string dir;
  bool ok = false;
};

// openssl s_server serving the files of `www` (-WWW), or whole prepared
// responses (-HTTP), until stopped.
class PolicyServer {
 public:
  PolicyServer(const TestCA& ca, const std::string& www, const std::string& mode) {
    std::filesystem::create_directories(www);
    process_ = std::make_unique<testkit::PeerProcess>(std::vector<std::string>{
        "/bin/sh", "-c",
        "cd " + www + " && exec /usr/bin/openssl s_server -cert " + ca.dir + "/server.pem -key " +
            ca.dir + "/server.key -accept 127.0.0.1:0 " + mode});
    auto line = process_->WaitFor("ACCEPT", std::chrono::seconds(30));
    if (line) host = "127.0.0.1:" + line->substr(line->rfind(':') + 1);
  }
  void Stop() { process_->Stop(); }
  std::string host;

 private:
  std::unique_ptr<testkit::PeerProcess> process_;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ca_.ok);
    server_ = std::make_unique<PolicyServer>(ca_, www_, "-WWW");
    ASSERT_FALSE(server_->host.empty());
    accountsignin::HTTPSSettings settings;
    settings.systemRoots = false;
    const std::string der = readAll(ca_.dir + "/ca.der");
    settings.rootsDER.push_back(base::Bytes(der.begin(), der.end()));
    settings.timeout = std::chrono::seconds(12);
    settings.responseLimit = cspupdatepolicy::kResponseReadLimit;
    client_ = std::make_unique<accountsignin::HTTPSTransport>(settings);
    std::filesystem::create_directories(scratch_ / "signer");
  }

  void Publish(std::string_view bytes) { writeAll(www_ + "/update-policy-v1.json", bytes); }
  std::string Policy(std::uint64_t revision, std::string_view products) {
    return signer_.Envelope(BodyText(revision, products));
  }

  base::Error Command(std::vector<std::string> args, std::string& printed,
                      std::uint64_t release = 20, const std::string& host = "") {
    testkit::FakePackagedProductRelease source(factory_, std::string(kKeyName), release);
    return CommandWith(source, args, printed, host);
  }
  // The command against `source`, a release the test has set up itself.
  base::Error CommandWith(testkit::FakePackagedProductRelease& source,
                          const std::vector<std::string>& args, std::string& printed,
                          const std::string& host = "") {
    UpdateCheckEnvironment env;
    env.release = &source;
    env.host = host.empty() ? server_->host : host;
    env.client = client_.get();
    std::ostringstream out;
    base::Error err = companionUpdateCheck(args, out, env);
    printed = out.str();
    return err;
  }

  CheckResult CheckNow(std::string_view url, std::uint64_t release = 20) {
    return cspupdatepolicy::Check(base::Context::Background(), client_.get(), url, policyPath(),
                                  "qs-companion", keys_, release);
  }
  std::string url() const { return "https://" + server_->host + "/update-policy-v1.json"; }
  std::string policyPath() const { return store_ + "/update-policy-v1.json"; }

  platform::ScratchDir scratch_;
  TestCA ca_{scratch_.path()};
  std::string www_ = scratch_ / "www";
  std::string store_ = scratch_ / "store";
  std::unique_ptr<PolicyServer> server_;
  std::unique_ptr<accountsignin::HTTPSTransport> client_;
  testkit::TrustFactory factory_;
  OpenSSLSigner signer_{scratch_.path(), Seed()};
  std::vector<base::Bytes> keys_{PublicKey()};
};

TEST_F(UpdateCheckTest, FetchedPolicyIsStoredAndDecides) {
  const std::string policy = Policy(4, CompanionProduct());
  Publish(policy);
  std::string printed;
  EXPECT_FALSE(Command({"--store", store_}, printed));
  EXPECT_EQ(printed, "QS Companion ist aktuell.\n");
  EXPECT_EQ(readAll(policyPath()), policy);
  struct stat st{};
  ASSERT_EQ(::stat(store_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::filesystem::create_directories(store_);
  const CheckResult r = CheckNow(url(), 15);
  EXPECT_FALSE(r.Err) << r.Err;
  EXPECT_TRUE(r.Refreshed);
  EXPECT_EQ(r.decision, (cspupdatepolicy::UpdateDecision{"update_available", 15, 10, 20,
                                                         "https://download.example/companion"}));
  EXPECT_EQ(r.Revision, 4u);
  EXPECT_EQ(r.PublishedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(r.RefreshAfter, "2026-01-02T00:00:00Z");
}

TEST_F(UpdateCheckTest, DecisionLines) {
  struct Case {
    std::string products;
    std::uint64_t release;
    std::string line;
  } cases[] = {
      {CompanionProduct(), 9,
       "Diese QS-Companion-Version soll nicht mehr verwendet werden: "
       "https://download.example/companion\n"},
      {CompanionProduct(), 10,
       "Eine neuere QS-Companion-Version ist verfügbar: https://download.example/companion\n"},
      {CompanionProduct(), 20, "QS Companion ist aktuell.\n"},
      {R"({"product":"qs-companion","minimum_allowed_release":1,"recommended_release":30,"latest_url":"","download_unavailable":true})",
       20, "Eine neuere QS-Companion-Version ist verfügbar: \n"},
      {ProductText("qs-desktop"), 20, "Updatezustand unbekannt.\n"},
  };
  std::uint64_t revision = 1;
  for (const Case& c : cases) {
    Publish(Policy(revision++, c.products));
    std::string printed;
    EXPECT_FALSE(Command({"--store=" + store_}, printed, c.release)) << c.line;
    EXPECT_EQ(printed, c.line);
  }
}

TEST_F(UpdateCheckTest, RefusedFetchKeepsTheStoredPolicy) {
  Publish(Policy(5, CompanionProduct()));
  std::string printed;
  ASSERT_FALSE(Command({"--store", store_}, printed));
  const std::string stored = readAll(policyPath());

  Publish(Policy(4, CompanionProduct()));
  CheckResult r = CheckNow(url());
  EXPECT_ERROR(r.Err, cspupdatepolicy::ErrRollback);
  EXPECT_FALSE(r.Refreshed);
  EXPECT_EQ(r.decision.word, "current");
  EXPECT_EQ(r.Revision, 5u);

  Publish(Policy(5, CompanionProduct("https://download.example/substituted")));
  EXPECT_ERROR(CheckNow(url()).Err, cspupdatepolicy::ErrSubstitution);

  Publish(readAll(policyPath()) + "\n");
  EXPECT_ERROR(CheckNow(url()).Err, cspupdatepolicy::ErrManufacturerSignature);
  EXPECT_EQ(readAll(policyPath()), stored);

  EXPECT_ERROR(Command({"--store", store_}, printed), ErrUpdateCheckFailed);
  EXPECT_EQ(printed, "QS Companion ist aktuell.\n");
}

TEST_F(UpdateCheckTest, ResponseBounds) {
  std::filesystem::create_directories(store_);
  Publish(std::string(131072, 'x'));  // read whole, then refused as a policy
  EXPECT_ERROR(CheckNow(url()).Err, cspupdatepolicy::ErrManufacturerSignature);
  Publish(std::string(131073, 'x'));
  EXPECT_ERROR(CheckNow(url()).Err, cspupdatepolicy::ErrResponse);
  Publish("");
  EXPECT_ERROR(CheckNow(url()).Err, cspupdatepolicy::ErrResponse);
}

TEST_F(UpdateCheckTest, RedirectIsRefusedAsTheAnswer) {
  std::filesystem::create_directories(store_);
  Publish(Policy(1, CompanionProduct()));
  PolicyServer raw(ca_, scratch_ / "raw", "-HTTP");
  ASSERT_FALSE(raw.host.empty());
  writeAll(scratch_ / "raw/update-policy-v1.json",
           "HTTP/1.0 302 Found\r\nLocation: https://" + server_->host +
               "/update-policy-v1.json\r\nContent-Length: 0\r\n\r\n");
  const CheckResult r = CheckNow("https://" + raw.host + "/update-policy-v1.json");
  EXPECT_ERROR(r.Err, cspupdatepolicy::ErrHTTPResponse);
  EXPECT_EQ(r.decision.word, "unknown");
  EXPECT_FALSE(std::filesystem::exists(policyPath()));
}

TEST_F(UpdateCheckTest, StoppedServerPrintsTheStoredDecisionAndFails) {
  std::string printed;
  server_->Stop();
  EXPECT_ERROR(Command({"--store", store_}, printed), ErrUpdateCheckFailed);
  EXPECT_EQ(printed, "Updatezustand unbekannt.\n");
  EXPECT_EQ(ErrUpdateCheckFailed.Message(),
            "Updateprüfung fehlgeschlagen; ein vorhandener gültiger Stand wurde beibehalten");

  server_ = std::make_unique<PolicyServer>(ca_, www_, "-WWW");
  Publish(Policy(2, CompanionProduct()));
  ASSERT_FALSE(Command({"--store", store_}, printed, 15));
  server_->Stop();
  EXPECT_ERROR(Command({"--store", store_}, printed, 15), ErrUpdateCheckFailed);
  EXPECT_EQ(printed,
            "Eine neuere QS-Companion-Version ist verfügbar: https://download.example/companion\n");
}

TEST_F(UpdateCheckTest, Arguments) {
  std::string printed;
  EXPECT_ERROR(Command({"--store", store_, "extra"}, printed), ErrUpdateCheckArguments);
  EXPECT_EQ(printed, "");
  EXPECT_ERROR(Command({"--other"}, printed), ErrUpdateCheckArguments);
  EXPECT_NE(printed.find("flag provided but not defined: -other"), std::string::npos);
  EXPECT_NE(printed.find("private update-policy directory"), std::string::npos);
  EXPECT_ERROR(Command({"--store"}, printed), ErrUpdateCheckArguments);
  EXPECT_ERROR(Command({"--help"}, printed), ErrUpdateCheckArguments);
  EXPECT_ERROR(Command({"--", "x"}, printed), ErrUpdateCheckArguments);
  EXPECT_FALSE(std::filesystem::exists(store_));
}

TEST_F(UpdateCheckTest, DefaultStoreDirectory) {
  Publish(Policy(1, CompanionProduct()));
  const char* savedXDG = std::getenv("XDG_CONFIG_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string xdg = savedXDG ? savedXDG : "", home = savedHome ? savedHome : "";
  std::string printed;

  ::setenv("XDG_CONFIG_HOME", (scratch_ / "xdg").c_str(), 1);
  EXPECT_FALSE(Command({}, printed));
  EXPECT_TRUE(
      std::filesystem::exists(scratch_ / "xdg/QuorvelStack/Companion/update-policy-v1.json"));

  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", (scratch_ / "home").c_str(), 1);
  EXPECT_FALSE(Command({}, printed));
  EXPECT_TRUE(std::filesystem::exists(scratch_ /
                                      "home/.config/QuorvelStack/Companion/update-policy-v1.json"));

  ::unsetenv("HOME");
  EXPECT_ERROR(Command({}, printed), ErrUpdateDirectory);
  writeAll(scratch_ / "file", "x");
  EXPECT_ERROR(Command({"--store", scratch_ / "file/sub"}, printed), ErrUpdateDirectory);

  if (savedXDG) ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  if (savedHome) ::setenv("HOME", home.c_str(), 1);
}

TEST_F(UpdateCheckTest, ReleaseSourceErrorIsTheCommandsError) {
  const base::Error unavailable =
      base::Error::Fixed("embedded Companion package trust unavailable");
  testkit::FakePackagedProductRelease source(factory_, std::string(kKeyName), 20);
  source.SetError(unavailable);
  std::string printed;
  EXPECT_ERROR(CommandWith(source, {"--store", store_}, printed), unavailable);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(source.Asked().size(), 1u);
}

TEST_F(UpdateCheckTest, KeyListedTwiceRefusesEveryPolicy) {
  Publish(Policy(1, CompanionProduct()));
  testkit::FakePackagedProductRelease source(factory_, std::string(kKeyName), 20);
  source.SetKeys({PublicKey(), PublicKey()});
  std::string printed;
  EXPECT_ERROR(CommandWith(source, {"--store", store_}, printed), ErrUpdateCheckFailed);
  EXPECT_EQ(printed, "Updatezustand unbekannt.\n");
}

TEST_F(UpdateCheckTest, PreconditionsAndURLs) {
  std::filesystem::create_directories(store_);
  struct Case {
    const char* what;
    accountsignin::HTTPTransport* client;
    std::string url, product;
    std::vector<base::Bytes> keys;
    std::uint64_t release;
    base::Error want;
  } cases[] = {
      {"no client", nullptr, url(), "qs-companion", keys_, 20,
       cspupdatepolicy::ErrCheckUnavailable},
      {"no URL", client_.get(), "", "qs-companion", keys_, 20,
       cspupdatepolicy::ErrCheckUnavailable},
      {"no keys",
       client_.get(),
       url(),
       "qs-companion",
       {},
       20,
       cspupdatepolicy::ErrCheckUnavailable},
      {"unknown product", client_.get(), url(), "qs-other", keys_, 20,
       cspupdatepolicy::ErrCheckUnavailable},
      {"release 0", client_.get(), url(), "qs-companion", keys_, 0,
       cspupdatepolicy::ErrCheckUnavailable},
      {"http", client_.get(), "http://" + server_->host + "/p", "qs-companion", keys_, 20,
       cspupdatepolicy::ErrURL},
      {"user information", client_.get(), "https://u@" + server_->host + "/p", "qs-companion",
       keys_, 20, cspupdatepolicy::ErrURL},
      {"no host", client_.get(), "https:///p", "qs-companion", keys_, 20, cspupdatepolicy::ErrURL},
  };
  for (const Case& c : cases) {
    const CheckResult r = cspupdatepolicy::Check(base::Context::Background(), c.client, c.url,
                                                 policyPath(), c.product, c.keys, c.release);
    EXPECT_ERROR(r.Err, c.want) << c.what;
    EXPECT_EQ(r.decision, cspupdatepolicy::UnknownDecision(c.release)) << c.what;
    EXPECT_FALSE(r.Refreshed);
  }
}

}  // namespace
}  // namespace updatecheck
