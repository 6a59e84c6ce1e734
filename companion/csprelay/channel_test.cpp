// A whole channel over loopback TCP: dial once, register both parties at the
// fake relay, and carry frames between them.
#include <gtest/gtest.h>

#include <future>

#include "companion/cspcarrier/cspcarrier_testing.h"
#include "companion/csprelay/dial.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/relay_testing.h"
#include "companion/csprelay/stream.h"
#include "testkit/error_assert.h"

namespace csprelay {
namespace {

using namespace std::chrono_literals;

class ChannelTest : public RelayFixture {
 protected:
  // Dials and registers one party; the stream, or the error.
  base::Result<std::unique_ptr<Stream>> Open(const testkit::FakeRelay& relay,
                                             const RegistrationMaterial& m,
                                             std::shared_ptr<PossessionCapability> capability) {
    ValidityCheck valid = [] { return base::Error(); };
    auto endpoint = cspcarrier::testing::LoopbackEndpoint(cspconnectioninfo::kServiceRelay, "",
                                                          relay.Port(), std::nullopt);
    auto conn = dialOnce(base::Context::Background(), &SystemResolver(), &SystemDialer(), valid,
                         endpoint, {});
    if (!conn) return base::Fail(conn.error());
    auto prelude = ASSERT_VALUE(encodePrelude(m));
    auto reader = performRegistrationHandshakeWithProductAdmission(
        base::Context::Background(), conn->get(), capability, prelude.bytes, valid, m,
        prelude.digest, nullptr);
    if (!reader) return base::Fail(reader.error());
    return newStream(std::move(*conn), std::move(*reader));
  }
};

TEST_F(ChannelTest, EndpointAndControllerExchangeFrames) {
  auto options = RelayOptions();
  options.requesterKey.clear();  // each party's key comes from its proof
  options.pairRoutes = true;
  auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(options));

  RegistrationMaterial endpointMaterial, controllerMaterial;
  FillMaterial(endpointMaterial);
  FillMaterial(controllerMaterial, "controller");
  auto agentCapability =
      ASSERT_VALUE(NewPossessionCapability(trust.Key("agent").privateKey.view(), agent));
  auto endpoint = Open(*relay, endpointMaterial, Capability());
  ASSERT_TRUE(endpoint) << endpoint.error();
  auto controller = Open(*relay, controllerMaterial, agentCapability);
  ASSERT_TRUE(controller) << controller.error();

  ASSERT_EQ((*endpoint)->Write(base::AsBytes("hello controller")).n, 16);
  std::uint8_t buf[64];
  base::IOResult r = (*controller)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "hello controller");

  ASSERT_EQ((*controller)->Write(base::AsBytes("hello endpoint")).n, 14);
  r = (*endpoint)->Read(buf);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(base::AsString(base::ByteView(buf, r.n)), "hello endpoint");

  // An ordered close reaches the far side as the end of the stream.
  EXPECT_FALSE((*controller)->CloseWrite());
  EXPECT_TRUE(base::Is((*endpoint)->Read(buf).err, base::ErrEOF));
  EXPECT_TRUE((*endpoint)->Done().Notified());
}

TEST_F(ChannelTest, FrameFaultsFromTheRelay) {
  struct Case {
    const char* bytes;
    base::Error want;
  };
  for (const Case& c :
       {Case{"00200001", ErrFrameLength}, Case{"0000000a616263", base::ErrUnexpectedEOF}}) {
    auto options = RelayOptions();
    options.fault = testkit::FakeRelayFault::kAfterCompletion;
    options.faultBytes = *base::FromHex(c.bytes);
    auto relay = ASSERT_VALUE(testkit::FakeRelay::Start(options));
    RegistrationMaterial m;
    FillMaterial(m);
    auto stream = Open(*relay, m, Capability());
    ASSERT_TRUE(stream) << stream.error();
    std::uint8_t buf[16];
    EXPECT_ERROR((*stream)->Read(buf).err, c.want);
    EXPECT_TRUE((*stream)->Done().Notified());
  }
}

}  // namespace
}  // namespace csprelay
