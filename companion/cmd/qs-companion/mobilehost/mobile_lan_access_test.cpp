// The Mobile host's LAN listener: the access file byte for byte on the
// standard port, park and resume with a new password, the refusals of a
// second start, of an existing access file and of a spent initial lifetime.
// Every row but the standard-port one listens on a free port of its own.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process_testing.h"
#include "companion/cmd/qs-companion/productbootstrap/admission.h"
#include "companion/cmd/qs-companion/productbootstrap/temporary_access.h"
#include "companion/cmd/qs-companion/productinvitation/invitation_payload.h"
#include "companion/cspwormhole/send_testing.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_product_lane.h"
#include "testkit/fake_packaged_release.h"
#include "testkit/peer_process.h"
#include "testkit/proc_table.h"
#include "testkit/wormhole_mailbox.h"

namespace mobilehost {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The access file's members, from an exact match of its form.
struct lanAccess {
  std::string computerID, expiresAt, address, password;
};
std::optional<lanAccess> parseAccess(const std::string& text) {
  static const std::regex form(
      R"re(\{"computer_id":"([0-9]{9})","expires_at":"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)","lan_address":"([^"]*)","mode":"product_lan","password":"([0-9a-f]{48})"\})re");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  return lanAccess{m[1], m[2], m[3], m[4]};
}

// This computer's addresses of one family (or both) with `port`, as the
// access file lists them; `fallback` when there are none.
std::string expectedAddress(std::uint16_t port, std::string_view family, std::string fallback) {
  std::string joined;
  for (const std::string& local :
       productinvitation::localProductLANAddresses(std::to_string(port))) {
    const bool ipv6 = local.starts_with("[");
    if ((family == "4" && ipv6) || (family == "6" && !ipv6)) continue;
    joined += (joined.empty() ? "" : ", ") + local;
  }
  return joined.empty() ? fallback : joined;
}
std::string expectedAddress(std::uint16_t port) {
  return expectedAddress(port, "4", "0.0.0.0:" + std::to_string(port));
}

class MobileLANAccessTest : public testing_util::SealedMobileProcessTest {
 protected:
  // Every LAN invitation goes to a mailbox server of the test's own.
  static void SetUpTestSuite() {
    mailbox_ = new testkit::WormholeMailbox();
    ASSERT_TRUE(mailbox_->Start()) << mailbox_->output();
    cspwormhole::testing::SetDefaultRendezvousURL(mailbox_->URL());
  }
  static void TearDownTestSuite() {
    cspwormhole::testing::SetDefaultRendezvousURL("");
    delete mailbox_;
    mailbox_ = nullptr;
  }
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Open()); }
  void TearDown() override {
    lanCtx.cancel();
    SealedMobileProcessTest::TearDown();
  }
  cspproductadmission::Admission Admission() {
    return ASSERT_VALUE(
        productbootstrap::packagedCompanionBootstrapAdmission(*release, process->currentTime()));
  }
  base::Error Start(std::uint16_t port) {
    return process->startLANWithAdmission(lanCtx.ctx, lane, port, events, Admission());
  }
  std::string AccessFile() const { return readFile(process->lanAccessPath()); }

  base::CancelableContext lanCtx = base::WithCancel(base::Context::Background());
  std::shared_ptr<mobileProductConnectionEvents> events =
      std::make_shared<mobileProductConnectionEvents>();
  const std::uint16_t port = static_cast<std::uint16_t>(testkit::FreeLoopbackPort());
  const fs::path invitationView = fs::path(root.path()) / "lan-wormhole-access.json";
  static testkit::WormholeMailbox* mailbox_;
};
testkit::WormholeMailbox* MobileLANAccessTest::mailbox_ = nullptr;

// Whether a listener could bind `port` on every IPv4 address now.
bool CanListenOn(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return bound;
}

TEST_F(MobileLANAccessTest, TheAccessFileOnTheStandardPort) {
  if (testkit::PortListening(kMobileLANPort)) GTEST_SKIP() << "port 47641 is taken on this machine";
  const base::WallTime before = process->currentTime();
  base::Error started = process->startLAN(lanCtx.ctx, lane, events);
  // Other test programs listen on this port too, and it lies in the kernel's
  // ephemeral range, where another test's outgoing connection may hold it as
  // its local port: one may have taken it since.
  if (started && !CanListenOn(kMobileLANPort)) GTEST_SKIP() << "port 47641 was taken: " << started;
  ASSERT_FALSE(started);
  const base::WallTime after = process->currentTime();
  ASSERT_TRUE(testkit::PortListening(kMobileLANPort));

  const std::string text = AccessFile();
  std::optional<lanAccess> access = parseAccess(text);
  ASSERT_TRUE(access) << text;
  EXPECT_EQ(access->computerID, process->computerID());
  EXPECT_EQ(access->address, expectedAddress(kMobileLANPort));
  if (access->address != "0.0.0.0:47641") {
    EXPECT_EQ(text.find("0.0.0.0"), std::string::npos);
  }
  EXPECT_NE(text.back(), '\n');
  // The window ends with the initial lifetime (untouched: 8 hours) after the
  // start; the text form sorts as the instants do.
  auto text8h = [](base::WallTime t) {
    base::WallTime end = ASSERT_VALUE(t.Add(kMobileInitialLifetime));
    return productbootstrap::rfc3339Seconds(
        cspwormhole::Time::FromUnixNanos(ASSERT_VALUE(end.UnixNanos())));
  };
  EXPECT_LE(text8h(before), access->expiresAt);
  EXPECT_GE(text8h(after), access->expiresAt);
  struct stat st{};
  ASSERT_EQ(::stat(process->lanAccessPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A second start while the listener admits is refused.
  EXPECT_ERROR(process->startLAN(lanCtx.ctx, lane, events), ErrMobileLANStart);

  EXPECT_FALSE(process->close());
  EXPECT_FALSE(fs::exists(process->lanAccessPath()));
  EXPECT_FALSE(fs::exists(invitationView));
  EXPECT_FALSE(testkit::PortListening(kMobileLANPort));
}

TEST_F(MobileLANAccessTest, EncodingIsCompactAndInKeyOrder) {
  EXPECT_EQ(encodeMobileLANAccess("123456789", base::WallTime::FromUnixMillis(1767225600999),
                                  "192.0.2.7:47641, [2001:db8::7]:47641", std::string(48, 'a')),
            R"({"computer_id":"123456789","expires_at":"2026-01-01T00:00:00Z",)"
            R"("lan_address":"192.0.2.7:47641, [2001:db8::7]:47641","mode":"product_lan",)"
            R"("password":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})");
  struct Case {
    const char* listen;
    std::string want;
  };
  const Case cases[] = {
      {"192.0.2.7:47641", "192.0.2.7:47641"},
      {"desk.example:47641", "desk.example:47641"},
      {"[2001:db8::7]:47641", "[2001:db8::7]:47641"},
      {"0.0.0.0:47641", expectedAddress(47641)},
      {"[::]:47641", expectedAddress(47641, "6", "[::]:47641")},
      {":47641", expectedAddress(47641, "both", ":47641")},
      {"no-port", "no-port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(mobileLANDisplayAddress(c.listen), c.want);
  }
}

TEST_F(MobileLANAccessTest, ParkRemovesTheFileAndResumeDrawsANewPassword) {
  // Never started: resume changes nothing.
  EXPECT_FALSE(process->resumeLAN());
  EXPECT_FALSE(fs::exists(process->lanAccessPath()));
  process->parkLAN();

  ASSERT_FALSE(Start(port));
  const std::string first = AccessFile();
  auto firstAccess = parseAccess(first);
  ASSERT_TRUE(firstAccess) << first;
  EXPECT_EQ(firstAccess->address, expectedAddress(port));
  // Resume while admitting changes nothing.
  EXPECT_FALSE(process->resumeLAN());
  EXPECT_EQ(AccessFile(), first);
  EXPECT_ERROR(Start(port), ErrMobileLANStart);

  process->parkLAN();
  EXPECT_FALSE(fs::exists(process->lanAccessPath()));
  // The invitation ended with the park, and its view with it.
  EXPECT_FALSE(fs::exists(invitationView));
  process->parkLAN();  // parked already: nothing

  ASSERT_FALSE(process->resumeLAN());
  auto second = parseAccess(AccessFile());
  ASSERT_TRUE(second);
  EXPECT_NE(second->password, firstAccess->password);
  EXPECT_EQ(second->address, firstAccess->address);
}

TEST_F(MobileLANAccessTest, TheWindowNeedsMoreThanFiveSecondsOfTheInitialLifetime) {
  ASSERT_FALSE(Start(port));
  process->parkLAN();
  struct Case {
    base::Duration left;
    bool resumes;
  };
  const Case cases[] = {{std::chrono::seconds(6), true},
                        {std::chrono::seconds(5), false},
                        {std::chrono::seconds(4), false},
                        {std::chrono::seconds(0), false}};
  base::Duration advanced{};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.left).count());
    const base::Duration to = base::Duration(kMobileInitialLifetime) - c.left;
    manual.Advance(to - advanced);
    advanced = to;
    if (c.resumes) {
      ASSERT_FALSE(process->resumeLAN());
      EXPECT_TRUE(fs::exists(process->lanAccessPath()));
      process->parkLAN();
    } else {
      EXPECT_ERROR(process->resumeLAN(), ErrMobileLANLifetimeExpired);
      EXPECT_FALSE(fs::exists(process->lanAccessPath()));
      EXPECT_RESULT_ERROR(process->initialLANGrant(), ErrMobileLANLifetimeExpired);
    }
  }
}

TEST_F(MobileLANAccessTest, AnExistingAccessFileFailsTheStartAndFreesThePort) {
  std::ofstream(process->lanAccessPath()) << "someone else's";
  EXPECT_ERROR(Start(port), ErrMobileLANDisplay);
  EXPECT_EQ(AccessFile(), "someone else's");
  EXPECT_FALSE(testkit::PortListening(port));
  // Nothing of the attempt stays: once the file is gone a start succeeds.
  fs::remove(process->lanAccessPath());
  EXPECT_FALSE(Start(port));
}

}  // namespace
}  // namespace mobilehost
