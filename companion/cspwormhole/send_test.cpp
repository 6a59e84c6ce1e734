// Our sender against real peers: Debian's mailbox server and its wormhole
// receiver, each started by the test on loopback.
#include "companion/cspwormhole/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/sync.h"
#include "companion/cspwormhole/client.h"
#include "companion/cspwormhole/flat_json.h"
#include "companion/cspwormhole/send_testing.h"
#include "companion/cspwormhole/words.h"
#include "companion/cspwormhole/ws_text.h"
#include "testkit/peer_process.h"
#include "testkit/wormhole_frame_tap.h"
#include "testkit/wormhole_mailbox.h"

namespace cspwormhole {
namespace {

using namespace std::chrono_literals;

ConnectionData Payload(Time now, std::chrono::nanoseconds life = 5min) {
  ConnectionData d;
  d.Format = std::string(kFormat);
  d.CompanionID = "123456789";
  d.Address = "192.0.2.7:47641";
  d.Password = "00112233445566778899aabbccddeeff0011223344556677";
  d.Search = std::string(kSearchRelayPasswordPrivate);
  d.MediaRelay.Status = "unavailable";
  d.ExpiresAt = now.Add(life);
  return d;
}

// The Debian receiver: stdout kept apart from standard error.
class Receiver {
 public:
  Receiver(const std::string& url, const std::string& code, bool verify) {
    char path[] = "/tmp/qs-wormhole-err-XXXXXX";
    int fd = ::mkstemp(path);
    ::close(fd);
    err_ = path;
    std::string cmd = "exec /usr/bin/wormhole --appid '" + ApplicationID() + "' --relay-url '" +
                      url + "' receive --only-text " + (verify ? "--verify " : "") + "'" + code +
                      "' 2>" + err_;
    process_ =
        std::make_unique<testkit::PeerProcess>(std::vector<std::string>{"/bin/sh", "-c", cmd});
  }
  ~Receiver() { ::unlink(err_.c_str()); }
  int Wait() { return process_->Wait(std::chrono::seconds(60)); }
  const std::string& Stdout() const { return process_->output(); }
  std::string Stderr() const {
    std::ifstream in(err_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string err_;
  std::unique_ptr<testkit::PeerProcess> process_;
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mailbox_.Start()) << mailbox_.output(); }
  testkit::WormholeMailbox mailbox_;
  Clock clock_ = SystemNow;
  base::Context ctx_ = base::Context::Background();
};

// The moods the server recorded once every attempt's mailbox has closed:
// `last` for the code that was handed out and "lonely" for each withdrawn
// code without a short form. Every client binds once: `peers` of the binds
// are the receivers'.
void ExpectResults(const testkit::WormholeMailbox& mailbox, const std::string& last, int peers) {
  const auto held = mailbox.Holdings();
  ASSERT_GT(held.binds, peers) << held;
  std::vector<std::string> want(std::size_t(held.binds - peers - 1), "lonely");
  want.push_back(last);
  auto got = mailbox.MailboxResults(want.size());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

base::Error TakeDone(const Sender& s) {
  auto r = s.Done.Take(base::Context::Background());
  return r ? *r : r.error();
}

TEST_F(SendTest, DebianReceiverGetsThePayloadAndTheSameVerifier) {
  const ConnectionData payload = Payload(clock_());
  std::mutex mu;
  std::string ours;
  auto sender = SendWithTimeSource(
      &ctx_, mailbox_.URL(), payload,
      [&](const std::string& v) {
        std::lock_guard g(mu);
        ours = v;
      },
      clock_);
  ASSERT_TRUE(sender) << sender.error().Message();
  EXPECT_TRUE(ValidDisplayCode(sender->Code));
  EXPECT_EQ(sender->ExpiresAt, payload.ExpiresAt);
  auto code = ExpandDisplayCode(sender->Code);
  ASSERT_TRUE(code);
  Receiver rx(mailbox_.URL(), *code, true);
  EXPECT_EQ(rx.Wait(), 0) << rx.Stderr();
  EXPECT_EQ(rx.Stdout(), payload.EncodeJSON() + "\n");
  EXPECT_FALSE(TakeDone(*sender));
  ExpectResults(mailbox_, "happy", 1);
  std::lock_guard g(mu);
  ASSERT_EQ(ours.size(), 64u);
  EXPECT_NE(rx.Stderr().find("Verifier " + ours + "."), std::string::npos) << rx.Stderr();
}

// The attempt's 12 s timer stops once the code is allocated: a receiver that
// comes later still gets the payload.
TEST_F(SendTest, LateReceiverStillGetsThePayload) {
  const ConnectionData payload = Payload(clock_());
  // An empty address: the default server, here the test's mailbox.
  testing::SetDefaultRendezvousURL(mailbox_.URL());
  auto sender = SendWithTimeSource(&ctx_, "", payload, nullptr, clock_);
  testing::SetDefaultRendezvousURL("");
  ASSERT_TRUE(sender);
  // A deliberate delay past the attempt limit (the receiver also comes more
  // than 10 s after the code appeared), not a wait for an event: a timer left
  // running would have cancelled the attempt by now.
  base::Context::Background().WaitFor(kAttemptLimit + 1s);
  Receiver rx(mailbox_.URL(), *ExpandDisplayCode(sender->Code), false);
  EXPECT_EQ(rx.Wait(), 0) << rx.Stderr();
  EXPECT_EQ(rx.Stdout(), payload.EncodeJSON() + "\n");
  EXPECT_FALSE(TakeDone(*sender));
}

TEST_F(SendTest, WrongCodeIsNotDelivered) {
  auto sender = SendWithTimeSource(&ctx_, mailbox_.URL(), Payload(clock_()), nullptr, clock_);
  ASSERT_TRUE(sender);
  auto code = ExpandDisplayCode(sender->Code);
  ASSERT_TRUE(code);
  // Same nameplate, other words: the key agreement gives another key.
  const std::size_t first = code->find('-') + 1, second = code->find('-', first);
  const std::string word = code->substr(first, second - first);
  std::string wrong =
      code->substr(0, first) + (word == "aardvark" ? "absurd" : "aardvark") + code->substr(second);
  ASSERT_NE(wrong, *code);
  Receiver rx(mailbox_.URL(), wrong, false);
  EXPECT_NE(rx.Wait(), 0);
  EXPECT_TRUE(base::Is(TakeDone(*sender), ErrNotDelivered));
  ExpectResults(mailbox_, "scary", 1);
}

TEST_F(SendTest, PayloadExpiredAtTheVerifierStepIsNotDelivered) {
  // The clock jumps past the expiry after the start: the check at the
  // verifier step refuses.
  const Time start = clock_();
  std::atomic<int> reads{0};
  Clock jumping = [&] { return reads++ == 0 ? start : start.Add(10min); };
  auto sender = SendWithTimeSource(&ctx_, mailbox_.URL(), Payload(start), nullptr, jumping);
  ASSERT_TRUE(sender);
  // The refusal leaves the receiver waiting for an offer that never comes;
  // it is stopped when the test ends.
  Receiver rx(mailbox_.URL(), *ExpandDisplayCode(sender->Code), false);
  EXPECT_TRUE(base::Is(TakeDone(*sender), ErrNotDelivered));
}

// An offer that ends unanswered is withdrawn: every attempt's nameplate is
// released and its mailbox closed "lonely" (codes without a short form
// included), so the server holds nothing of it.
void ExpectAllWithdrawnLonely(const testkit::WormholeMailbox& mailbox) {
  const auto held = mailbox.Holdings();
  EXPECT_EQ(held.nameplates, 0) << held;
  EXPECT_EQ(held.openSides, 0) << held;
  ExpectResults(mailbox, "lonely", 0);
}

TEST_F(SendTest, CloseEndsTheTransferNotDelivered) {
  auto sender = SendWithTimeSource(&ctx_, mailbox_.URL(), Payload(clock_()), nullptr, clock_);
  ASSERT_TRUE(sender);
  sender->Close();
  EXPECT_TRUE(base::Is(TakeDone(*sender), ErrNotDelivered));
  sender->Close();
  ExpectAllWithdrawnLonely(mailbox_);
}

TEST_F(SendTest, CallerContextEndEndsTheTransfer) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto sender = SendWithTimeSource(&ctx, mailbox_.URL(), Payload(clock_()), nullptr, clock_);
  ASSERT_TRUE(sender);
  cancel();
  EXPECT_TRUE(base::Is(TakeDone(*sender), ErrNotDelivered));
  sender->Close();
  ExpectAllWithdrawnLonely(mailbox_);
}

std::string TypeOf(const std::string& message) {
  auto m = ReadFlatJSON(message);
  return m ? std::string(Member(*m, "type")) : std::string();
}

// The context ends while the transfer's thread is between two steps (here in
// the verifier check, after the peer confirmed the key): the withdrawal's
// close goes out at once, and the thread sends nothing after it, so the
// mailbox is not opened again nor given another message.
TEST_F(SendTest, NothingFollowsTheWithdrawalsClose) {
  testkit::WormholeFrameTap tap(mailbox_.port());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto isClose = [](const std::string& m) { return TypeOf(m) == "close"; };
  std::atomic<bool> closeSeen{false};
  TransferOptions opt;
  opt.url = tap.URL();
  opt.appid = ApplicationID();
  opt.text = "the message";
  opt.verify = [&, cancel = cancel](const std::string&) {
    cancel();
    closeSeen = tap.WaitFor(isClose);
    return true;
  };
  auto transfer = Transfer::Start(ctx, std::move(opt));
  ASSERT_TRUE(transfer) << transfer.error().Message();
  // Left waiting for an offer that never comes; stopped when the test ends.
  Receiver rx(mailbox_.URL(), (*transfer)->Code(), false);
  auto result = (*transfer)->Result().Take(base::Context::Background());
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  (*transfer)->Wait();
  ASSERT_TRUE(closeSeen);
  const auto sent = tap.Messages();
  auto close = std::find_if(sent.begin(), sent.end(), isClose);
  ASSERT_NE(close, sent.end());
  for (auto it = close + 1; it != sent.end(); ++it) {
    EXPECT_NE(TypeOf(*it), "add") << *it;
    EXPECT_NE(TypeOf(*it), "open") << *it;
  }
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), isClose), 1);
  const auto held = mailbox_.Holdings();
  EXPECT_EQ(held.nameplates, 0) << held;
}

TEST_F(SendTest, StoppedMailboxIsUnavailable) {
  mailbox_.Stop();
  auto sender = SendWithTimeSource(&ctx_, mailbox_.URL(), Payload(clock_()), nullptr, clock_);
  ASSERT_FALSE(sender);
  EXPECT_TRUE(base::Is(sender.error(), ErrRendezvousUnavailable));
}

// The server logs a line for every connection it takes; after many more
// than its log pipe holds it still answers at once: the handshake of each and
// then a whole send.
TEST_F(SendTest, MailboxAnswersAfterManyConnections) {
  for (int i = 0; i < 200; ++i) {
    auto conn = DialText(ctx_, mailbox_.URL());
    ASSERT_TRUE(conn) << "connection " << i << ": " << conn.error().Message();
    (*conn)->Close();
  }
  auto sender = SendWithTimeSource(&ctx_, mailbox_.URL(), Payload(clock_()), nullptr, clock_);
  ASSERT_TRUE(sender) << sender.error().Message();
  sender->Close();
}

// A server that takes the connection and never answers: the attempt ends on
// its own limit instead of hanging.
TEST(SendSilent, SilentServerIsUnavailable) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";
  base::Context ctx;
  const auto started = std::chrono::steady_clock::now();
  auto sender = SendWithTimeSource(&ctx, url, Payload(SystemNow()), nullptr, SystemNow);
  ASSERT_FALSE(sender);
  EXPECT_TRUE(base::Is(sender.error(), ErrRendezvousUnavailable));
  // Bounded by the attempt's 12 s (a generous margin for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  ::close(fd);
}

TEST(SendWelcome, WelcomeErrorIsUnavailable) {
  testkit::WormholeMailbox mailbox;
  ASSERT_TRUE(mailbox.Start("closed for maintenance"));
  base::Context ctx;
  auto sender = SendWithTimeSource(&ctx, mailbox.URL(), Payload(SystemNow()), nullptr, SystemNow);
  ASSERT_FALSE(sender);
  EXPECT_TRUE(base::Is(sender.error(), ErrRendezvousUnavailable));
}

TEST(SendChecks, RefusedBeforeAnyContact) {
  base::Context ctx;
  const Time now = SystemNow();
  // Port 9 on loopback has no mailbox: any contact would fail differently.
  const std::string url = "ws://127.0.0.1:9/v1";
  EXPECT_TRUE(base::Is(SendWithTimeSource(nullptr, url, Payload(now), nullptr, SystemNow).error(),
                       ErrContextMissing));
  EXPECT_TRUE(base::Is(SendWithTimeSource(&ctx, url, Payload(now), nullptr, nullptr).error(),
                       ErrTimeUnavailable));
  EXPECT_TRUE(
      base::Is(SendWithTimeSource(&ctx, url, Payload(now), nullptr, [] { return Time(); }).error(),
               ErrTimeUnavailable));
  EXPECT_TRUE(base::Is(SendWithTimeSource(&ctx, url, Payload(now, -1s), nullptr, SystemNow).error(),
                       ErrInvitationInvalid));
  ConnectionData big = Payload(now);
  big.Address = std::string(2100, 'h') + ":1";
  EXPECT_TRUE(base::Is(SendWithTimeSource(&ctx, url, big, nullptr, SystemNow).error(),
                       ErrInvitationPayload));
}

}  // namespace
}  // namespace cspwormhole
