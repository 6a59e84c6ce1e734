// The credential form against coturn, the TURN server we did not write: a test
// issuer signs the user name of a grant the way a TURN REST-style service does
// (HMAC-SHA1 under the shared secret, padded base64), our check accepts the
// credentials for that grant only, and coturn (use-auth-secret, the fixture
// secret of testdata/coturn-secret.txt) allocates with them over UDP, TCP and
// TLS and refuses tampered ones and expired user names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "companion/turnaccess/credentials.h"
#include "companion/turnaccess/turnaccess_testing.h"
#include "testkit/error_assert.h"
#include "testkit/peer_process.h"

namespace turnaccess {
namespace {

namespace fs = std::filesystem;

const std::string kDir = std::string(QS_SOURCE_ROOT) + "/companion/turnaccess/testdata/";
constexpr const char* kTurnServer = "/usr/bin/turnserver";
constexpr const char* kClient = "/usr/bin/turnutils_uclient";
constexpr const char* kMissing =
    "coturn not found (/usr/bin/turnserver, /usr/bin/turnutils_uclient): install the Debian "
    "package coturn (scripts/setup.sh)";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The credential service's password for a user name: HMAC-SHA1 under the
// shared secret, in padded base64.
std::string IssuerPassword(const std::string& secret, const std::string& username) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), int(secret.size()),
       reinterpret_cast<const unsigned char*>(username.data()), username.size(), mac, &length);
  return base::EncodeBase64(base::ByteView(mac, length));
}

// True once the UDP listener answers a STUN binding request: turnserver
// accepts TCP connections before its UDP listener is bound, and a client
// that starts in between sees "connection refused".
bool AnswersStunOverUdp(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(std::uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding request: type 0x0001, length 0, magic cookie, transaction id.
  const unsigned char request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 'q', 's',
                                     '-',  't',  'e',  's',  't',  '-',  'p',  'r',  'o', 'b'};
  bool answered = false;
  if (::sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
      ssize_t(sizeof request)) {
    pollfd p{fd, POLLIN, 0};
    unsigned char reply[512];
    answered = ::poll(&p, 1, 100) == 1 && ::recv(fd, reply, sizeof reply, 0) >= 20;
  }
  ::close(fd);
  return answered;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Coturn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kTurnServer, X_OK) != 0 || ::access(kClient, X_OK) != 0) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << kMissing;
      GTEST_SKIP() << kMissing;
    }
    secret_ = ReadFile(kDir + "coturn-secret.txt");
    ASSERT_FALSE(secret_.empty());
    std::string tmpl = (fs::temp_directory_path() / "turnaccess-coturn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    port_ = testkit::FreeLoopbackPort();
    do tlsPort_ = testkit::FreeLoopbackPort();
    while (tlsPort_ != 0 && tlsPort_ == port_);
    ASSERT_TRUE(port_ != 0 && tlsPort_ != 0 && port_ != tlsPort_);
    const int relayBase = 50000 + int(::getpid() % 100) * 100;

    const std::string config = dir_ / "turnserver.conf";
    std::ofstream(config)
        << "listening-ip=127.0.0.1\n"
        << "relay-ip=127.0.0.1\n"
        << "listening-port=" << port_ << "\n"
        << "tls-listening-port=" << tlsPort_ << "\n"
        << "min-port=" << relayBase << "\nmax-port=" << relayBase + 99 << "\n"
        << "use-auth-secret\n"
        << "static-auth-secret=" << secret_ << "\n"
        << "realm=qs.test\n"
        << "cert=" << kDir << "throwaway-cert.pem\n"
        << "pkey=" << kDir << "throwaway-key.pem\n"
        << "no-dtls\nno-cli\nno-multicast-peers\nallow-loopback-peers\nfingerprint\n"
        << "userdb=" << (dir_ / "turndb").string() << "\n"
        << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n"
        << "log-file=stdout\nsimple-log\n";
    server_ =
        std::make_unique<testkit::PeerProcess>(std::vector<std::string>{kTurnServer, "-c", config});
    ASSERT_GT(server_->pid(), 0);
    // Listening once both ports take connections and UDP answers.
    for (int i = 0; i < 500; ++i) {
      int a = testkit::ConnectLoopback(port_), b = testkit::ConnectLoopback(tlsPort_);
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
      if (a >= 0 && b >= 0 && AnswersStunOverUdp(port_)) return;
      ::usleep(20000);
    }
    FAIL() << "turnserver did not start listening";
  }

  void TearDown() override {
    server_.reset();  // stops turnserver by its process id
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Credentials CredentialsFor(const Grant& grant) {
    Credentials c;
    c.NodeID = grant.NodeID;
    c.URLs = {"turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp",
              "turn:127.0.0.1:" + std::to_string(port_) + "?transport=tcp",
              "turns:127.0.0.1:" + std::to_string(tlsPort_) + "?transport=tcp"};
    c.Username = ASSERT_VALUE(grantUsername(grant));
    c.Password = SecretText(IssuerPassword(secret_, c.Username));
    c.ExpiresAtSeconds = grant.ExpiresAtSeconds;
    c.RenewAfterSeconds = RenewAfterSeconds(grant);
    return c;
  }

  // Two allocations that relay to each other on the URL's transport; the
  // client's exit status (0 when both allocations and the relayed message
  // succeeded).
  int Allocate(const std::string& url, const std::string& username, std::string_view password) {
    auto parsed = ParseTurnURL(url);
    EXPECT_TRUE(parsed) << url;
    if (!parsed) return -1;
    std::vector<std::string> argv{kClient, "-y", "-c", "-n", "1", "-m", "1"};
    if (parsed->transport == "tcp") argv.push_back("-t");
    if (parsed->secure) argv.push_back("-S");
    argv.insert(argv.end(), {"-p", std::to_string(parsed->port), "-u", username, "-w",
                             std::string(password), parsed->host});
    testkit::PeerProcess client(argv);
    int status = client.Wait(std::chrono::seconds(30));
    last_ = client.output();
    return status;
  }

  // Refused by the server itself (not unreachable): the client says the
  // allocation could not be completed.
  bool Refused(const std::string& url, const std::string& username, std::string_view password) {
    return Allocate(url, username, password) != 0 &&
           last_.find("Cannot complete Allocation") != std::string::npos;
  }

  Grant LiveGrant() {
    Grant g = fixture::Media().grant;
    g.IssuedAtSeconds = NowSeconds();
    g.ExpiresAtSeconds = g.IssuedAtSeconds + 300;
    return g;
  }

  std::string secret_;
  fs::path dir_;
  int port_ = 0, tlsPort_ = 0;
  std::unique_ptr<testkit::PeerProcess> server_;
  std::string last_;
};

base::WallTime Now() { return base::WallTime::FromUnixMillis(NowSeconds() * 1000); }

TEST_F(Coturn, CredentialsForAGrantAllocateOverUdpTcpAndTls) {
  const Grant grant = LiveGrant();
  const Credentials credentials = CredentialsFor(grant);
  ASSERT_FALSE(credentials.ValidateFor(grant, Now()));
  for (const std::string& url : credentials.URLs)
    EXPECT_EQ(Allocate(url, credentials.Username, credentials.Password.view()), 0) << url << "\n"
                                                                                   << last_;

  // Credentials of another grant do not pass for this one.
  Grant other = grant;
  other.SessionBinding[0] ^= 1;
  EXPECT_TRUE(base::Is(CredentialsFor(other).ValidateFor(grant, Now()), ErrScope));
}

TEST_F(Coturn, RefusesTamperedPasswordsAndExpiredUserNames) {
  const Grant grant = LiveGrant();
  const Credentials credentials = CredentialsFor(grant);
  std::string tampered(credentials.Password.view());
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(Refused(credentials.URLs[0], credentials.Username, tampered)) << last_;
  std::string otherName = credentials.Username;
  otherName.back() = otherName.back() == '0' ? '1' : '0';
  EXPECT_TRUE(Refused(credentials.URLs[1], otherName, credentials.Password.view())) << last_;

  // A grant that ended a second ago: correctly signed, yet refused by coturn
  // (and by our check).
  Grant expired = grant;
  expired.IssuedAtSeconds = NowSeconds() - 61;
  expired.ExpiresAtSeconds = expired.IssuedAtSeconds + 60;
  const Credentials old = CredentialsFor(expired);
  EXPECT_TRUE(base::Is(old.ValidateFor(expired, Now()), ErrScope));
  EXPECT_TRUE(Refused(old.URLs[0], old.Username, old.Password.view())) << last_;
  EXPECT_TRUE(Refused(old.URLs[2], old.Username, old.Password.view())) << last_;
}

}  // namespace
}  // namespace turnaccess
