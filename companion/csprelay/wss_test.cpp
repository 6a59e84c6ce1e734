// The channel over TLS and a WebSocket: the fake relay with a leaf of the
// carrier tests' CA, upgrading at "/relay/".
#include <gtest/gtest.h>

#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/csprelay/dial.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/relay_testing.h"
#include "companion/csprelay/stream.h"
#include "testkit/error_assert.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;
namespace carrier_testing = cspcarrier::testing;

class WSSTest : public RelayFixture {
 protected:
  testkit::FakeRelayOptions WSSOptions() {
    auto o = RelayOptions();
    o.carrier = testkit::FakeRelayCarrier::kWebSocket;
    auto pem = [](const char* name) {
      return std::string(
          base::AsString(carrier_testing::ReadFileBytes(carrier_testing::DataPath(name))));
    };
    o.certificatePEM = pem("leaf.pem");
    o.keyPEM = pem("leaf-key.pem");
    return o;
  }

  base::Result<std::unique_ptr<Stream>> Open(const testkit::FakeRelay& relay) {
    auto endpoint = carrier_testing::LoopbackEndpoint(
        cspconnectioninfo::kServiceRelay, cspconnectioninfo::kCarrierWSS, relay.Port(),
        carrier_testing::PrivateProfile("relay.test"));
    ValidityCheck valid = [] { return base::Error(); };
    std::vector<WallNow> wall{[] { return base::SystemWallClock().Now(); }};
    // A context that can end: the TLS and WebSocket set-up runs under its hook.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto conn = dialOnce(ctx, &SystemResolver(), &SystemDialer(), valid, endpoint, wall);
    cancel();
    if (!conn) return base::Fail(conn.error());
    RegistrationMaterial m;
    FillMaterial(m);
    auto prelude = ASSERT_VALUE(encodePrelude(m));
    auto reader = performRegistrationHandshakeWithProductAdmission(
        base::Context::Background(), conn->get(), Capability(), prelude.bytes, valid, m,
        prelude.digest, nullptr);
    if (!reader) return base::Fail(reader.error());
    return newStream(std::move(*conn), std::move(*reader));
  }

  std::string ReadFrame(Stream& s, std::size_t size) {
    std::string out;
    std::vector<std::uint8_t> buf(size);
    while (out.size() < size) {
      base::IOResult r = s.Read(buf);
      if (r.err) {
        ADD_FAILURE() << r.err;
        break;
      }
      out.append(reinterpret_cast<char*>(buf.data()), std::size_t(r.n));
    }
    return out;
  }
};

TEST_F(WSSTest, FramesThroughMessagesOfTheRelaysOwnSizes) {
  auto options = WSSOptions();
  options.echo = true;
  // 1-byte messages split the frame headers; 65536 is the largest allowed.
  options.webSocket.messageSizes = {1, 3, 65536, 2, 7};
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(options));
  auto stream = Open(*relay);
  ASSERT_TRUE(stream) << stream.error() << " / " << relay->WaitSessions(1, 1s).at(0).refusal;
  for (std::size_t size : {std::size_t(1), std::size_t(100), std::size_t(70000), kMaxFrame}) {
    std::string payload(size, char('a' + size % 26));
    ASSERT_EQ((*stream)->Write(base::AsBytes(payload)).n, std::int64_t(size));
    EXPECT_EQ(ReadFrame(**stream, size), payload) << size;
  }
  EXPECT_FALSE((*stream)->CloseWrite());
  std::uint8_t b[4];
  EXPECT_TRUE((*stream)->Read(b).err);  // the relay ends its side after ours
}

TEST_F(WSSTest, UpgradeAnswersRefused) {
  auto wrong = WSSOptions();
  wrong.webSocket.subprotocol = "qs-stream-v2";
  auto deflate = WSSOptions();
  deflate.webSocket.offerDeflate = true;
  for (auto* options : {&wrong, &deflate}) {
    auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(*options));
    EXPECT_RESULT_ERROR(Open(*relay), ErrChannelUnavailable);
  }
}

TEST_F(WSSTest, NonBinaryAndOversizeMessagesEndTheStream) {
  for (auto fault :
       {testkit::FakeRelayFault::kTextMessage, testkit::FakeRelayFault::kOversizeMessage}) {
    auto options = WSSOptions();
    options.fault = fault;
    auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(options));
    auto stream = Open(*relay);
    ASSERT_TRUE(stream) << stream.error();
    std::uint8_t b[16];
    EXPECT_TRUE((*stream)->Read(b).err);
    EXPECT_TRUE((*stream)->Done().Notified());
  }
}

}  // namespace
}  // namespace csprelay
