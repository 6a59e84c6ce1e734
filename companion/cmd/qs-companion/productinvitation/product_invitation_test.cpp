// The product invitation against Debian's mailbox server and receiver.
#include "companion/cmd/qs-companion/productinvitation/product_invitation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "companion/cspwormhole/send.h"
#include "companion/cspwormhole/send_testing.h"
#include "companion/cspwormhole/words.h"
#include "testkit/peer_process.h"
#include "testkit/wormhole_mailbox.h"

namespace productinvitation {
namespace {

using cspwormhole::Time;
using namespace std::chrono_literals;

cspwormhole::ConnectionData Payload(Time now) {
  cspwormhole::ConnectionData d;
  d.Format = std::string(cspwormhole::kFormat);
  d.CompanionID = "123456789";
  d.Address = "192.0.2.7:47641";
  d.Password = std::string(48, 'c');
  d.Search = std::string(cspwormhole::kSearchRelayPasswordPrivate);
  d.MediaRelay.Status = "unavailable";
  d.ExpiresAt = now.Add(5min);
  return d;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (up to a minute) until the view satisfies `pred`.
productInvitationView WaitView(const productInvitation& inv,
                               const std::function<bool(const productInvitationView&)>& pred) {
  for (int i = 0; i < 6000; ++i) {
    auto v = inv.view();
    if (pred(v)) return v;
    base::Context::Background().WaitFor(10ms);
  }
  ADD_FAILURE() << "view never reached the awaited state";
  return inv.view();
}

class ProductInvitationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mailbox_.Start()) << mailbox_.output();
    cspwormhole::testing::SetDefaultRendezvousURL(mailbox_.URL());
    dir_ = std::filesystem::temp_directory_path() /
           ("qs-invitation-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    path_ = (dir_ / "invitation.json").string();
  }
  void TearDown() override {
    cspwormhole::testing::SetDefaultRendezvousURL("");
    std::filesystem::remove_all(dir_);
  }
  testkit::WormholeMailbox mailbox_;
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(ProductInvitationTest, NearDeadlineEndsAtOnceWithoutFile) {
  const Time now = cspwormhole::SystemNow();
  auto inv = startProductInvitationWithTimeSource(base::Context::Background(), path_, now.Add(5s),
                                                  "", Payload(now), cspwormhole::SystemNow);
  auto v = WaitView(*inv, [](const auto& v) { return v.status == kStatusEnded; });
  EXPECT_EQ(v.code, "");
  EXPECT_FALSE(std::filesystem::exists(path_));
  inv->close();
  EXPECT_EQ(inv->view().status, kStatusEnded);
}

TEST_F(ProductInvitationTest, CyclesKeepTheComparedPairAndTheFileWhole) {
  const Time start = cspwormhole::SystemNow();
  const Time deadline = start.Add(10min);
  // The reader polls the view file throughout and must only ever see whole
  // files.
  std::atomic<bool> stop{false};
  std::atomic<int> partial{0}, seen{0};
  std::thread reader([&] {
    while (!stop) {
      std::string text = ReadAll(path_);
      if (!text.empty()) {
        ++seen;
        if (!text.starts_with("{\"code\":") || !text.ends_with("}")) ++partial;
      }
    }
  });
  auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
  cspwormhole::Clock clock = [offset] {
    return cspwormhole::SystemNow().Add(std::chrono::nanoseconds(offset->load()));
  };
  auto inv = startProductInvitationWithTimeSource(base::Context::Background(), path_, deadline, "",
                                                  Payload(start), clock);
  auto first = WaitView(*inv, [](const auto& v) { return v.status == kStatusReady; });
  // The cycle began before the view showed its code, so its expiry is at most
  // five minutes after this reading, however late the task got to run.
  const Time firstSeen = cspwormhole::SystemNow();
  EXPECT_TRUE(cspwormhole::ValidDisplayCode(first.code));
  EXPECT_FALSE(After(first.expiry, firstSeen.Add(5min)));
  EXPECT_FALSE(After(first.expiry, deadline));
  EXPECT_EQ(inv->currentCode().first, first.code);
  EXPECT_EQ(inv->currentCode().second, first.expiry);
  {
    // With less than a second to run the code is not handed out.
    const auto ns = first.expiry.UnixNanos() - cspwormhole::SystemNow().UnixNanos() - 500'000'000;
    offset->store(ns);
    EXPECT_EQ(inv->currentCode().first, "");
    offset->store(0);
  }
  EXPECT_EQ(ReadAll(path_), EncodeView(first));

  // The phone takes the payload with --verify.
  char errPath[] = "/tmp/qs-inv-err-XXXXXX";
  ::close(::mkstemp(errPath));
  auto code = cspwormhole::ExpandDisplayCode(first.code);
  ASSERT_TRUE(code);
  testkit::PeerProcess rx({"/bin/sh", "-c",
                           "exec /usr/bin/wormhole --appid '" + cspwormhole::ApplicationID() +
                               "' --relay-url '" + mailbox_.URL() +
                               "' receive --only-text --verify '" + *code + "' 2>" + errPath});
  EXPECT_EQ(rx.Wait(60s), 0);
  const std::string err = ReadAll(errPath);
  ::unlink(errPath);
  EXPECT_NE(rx.output().find("\"expires_at\":\"" + first.expiry.RFC3339() + "\""),
            std::string::npos)
      << rx.output();

  // Delivered: at once a new cycle with a new code; the compared pair stays.
  auto second = WaitView(
      *inv, [&](const auto& v) { return v.status == kStatusReady && v.code != first.code; });
  EXPECT_FALSE(After(second.expiry, cspwormhole::SystemNow().Add(5min)));
  EXPECT_EQ(second.comparedCode, first.code);
  ASSERT_EQ(second.comparedVerifier.size(), 64u);
  EXPECT_NE(err.find("Verifier " + second.comparedVerifier + "."), std::string::npos) << err;
  EXPECT_EQ(second.verifier, "");
  EXPECT_FALSE(After(second.expiry, deadline));

  inv->close();
  stop = true;
  reader.join();
  EXPECT_EQ(inv->view().status, kStatusEnded);
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(partial.load(), 0);
  EXPECT_GT(seen.load(), 0);
  // No staging directory is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) ADD_FAILURE() << e.path();
}

// The Debian receiver with `code`; returns its exit status.
int Receive(const testkit::WormholeMailbox& mailbox, const std::string& code) {
  testkit::PeerProcess rx({"/usr/bin/wormhole", "--appid", cspwormhole::ApplicationID(),
                           "--relay-url", mailbox.URL(), "receive", "--only-text", code});
  return rx.Wait(60s);
}

// However an invitation's offer ends, its nameplate goes back and its
// mailbox side is closed before the connection does, so the server holds
// nothing but the live invitation's one nameplate and one open side. The
// messages name what each way left behind.
TEST_F(ProductInvitationTest, EveryEndingGivesBackItsNameplateAndMailbox) {
  const Time start = cspwormhole::SystemNow();
  auto live =
      startProductInvitationWithTimeSource(base::Context::Background(), "", start.Add(10min), "",
                                           Payload(start), cspwormhole::SystemNow);
  WaitView(*live, [](const auto& v) { return v.status == kStatusReady; });
  const auto base = mailbox_.Holdings();
  EXPECT_EQ(base.nameplates, 1) << base;
  EXPECT_EQ(base.openSides, 1) << base;
  // `offering`: codes on offer besides the live one at this point. The
  // messages say what this way added to what the ways before it left.
  auto left = base;
  auto expectOnlyOffers = [&](const std::string& way, int offering) {
    auto now = mailbox_.Holdings();
    EXPECT_EQ(now.nameplates, base.nameplates + offering) << way << ": " << now;
    EXPECT_EQ(now.openSides, base.openSides + offering) << way << ": " << now;
    now.nameplates -= offering;
    now.openSides -= offering;
    if (now.nameplates != left.nameplates || now.openSides != left.openSides)
      ADD_FAILURE() << way << " left " << now.nameplates - left.nameplates
                    << " more nameplates claimed and " << now.openSides - left.openSides
                    << " more sides open, in " << now.binds - left.binds << " binds";
    left = now;
  };

  auto inv = startProductInvitationWithTimeSource(base::Context::Background(), "", start.Add(10min),
                                                  "", Payload(start), cspwormhole::SystemNow);
  const auto first = WaitView(*inv, [](const auto& v) { return v.status == kStatusReady; });
  // Delivered: the phone's receiver takes it; the next cycle offers a new code.
  EXPECT_EQ(Receive(mailbox_, *cspwormhole::ExpandDisplayCode(first.code)), 0);
  const auto second = WaitView(
      *inv, [&](const auto& v) { return v.status == kStatusReady && v.code != first.code; });
  expectOnlyOffers("delivered", 1);

  // A wrong code: same nameplate, other words.
  auto code = *cspwormhole::ExpandDisplayCode(second.code);
  const std::size_t from = code.find('-') + 1, to = code.find('-', from);
  code.replace(from, to - from, code.substr(from, to - from) == "aardvark" ? "absurd" : "aardvark");
  EXPECT_NE(Receive(mailbox_, code), 0);
  WaitView(*inv, [&](const auto& v) { return v.status == kStatusReady && v.code != second.code; });
  expectOnlyOffers("wrong code", 1);

  inv->close();
  expectOnlyOffers("closed", 0);

  // Expired: the only cycle's code runs out with its deadline, which then
  // leaves too little for another.
  const Time shortStart = cspwormhole::SystemNow();
  auto brief =
      startProductInvitationWithTimeSource(base::Context::Background(), "", shortStart.Add(12s), "",
                                           Payload(shortStart), cspwormhole::SystemNow);
  WaitView(*brief, [](const auto& v) { return v.status == kStatusReady; });
  WaitView(*brief, [](const auto& v) { return v.status == kStatusEnded; });
  brief->close();
  expectOnlyOffers("expired", 0);

  // Codes without a short form: sends until one took more than one attempt
  // (the server saw more binds than the send handed out codes).
  bool withdrawnSeen = false;
  for (int i = 0; i < 64 && !withdrawnSeen; ++i) {
    const int bindsBefore = mailbox_.Holdings().binds;
    base::Context ctx;
    auto sender = cspwormhole::SendWithTimeSource(&ctx, "", Payload(cspwormhole::SystemNow()),
                                                  nullptr, cspwormhole::SystemNow);
    ASSERT_TRUE(sender) << sender.error().Message();
    if (mailbox_.Holdings().binds - bindsBefore > 1) {
      withdrawnSeen = true;
      expectOnlyOffers("unshortenable", 1);
    }
    sender->Close();
  }
  EXPECT_TRUE(withdrawnSeen);
  expectOnlyOffers("closed sends", 0);

  live->close();
  const auto end = mailbox_.Holdings();
  EXPECT_EQ(end.nameplates, 0) << end;
  EXPECT_EQ(end.openSides, 0) << end;
}

TEST_F(ProductInvitationTest, UnreachableMailboxShowsTheStatus) {
  mailbox_.Stop();
  const Time now = cspwormhole::SystemNow();
  auto inv = startProductInvitationWithTimeSource(base::Context::Background(), "", now.Add(10min),
                                                  "", Payload(now), cspwormhole::SystemNow);
  WaitView(*inv, [](const auto& v) { return v.status == kStatusUnreachable; });
  inv->close();
  EXPECT_EQ(inv->view().status, kStatusEnded);
  EXPECT_EQ(viewOf(nullptr).status, kStatusUnavailable);
}

}  // namespace
}  // namespace productinvitation
