// The product handler served by the application host on a committed channel,
// driven by the controller's end of it.
#include <gtest/gtest.h>
#include <signal.h>

#include "companion/cmd/qs-companion/productmedia/product_media.h"
#include "companion/cspapplicationruntime/serve_fixture_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/stream_sender.h"

namespace productmedia {
namespace {

using cspapplicationruntime::testing::ServeFixture;

class ComposedMediaTest : public ServeFixture {
 protected:
  platform::ScratchDir scratch_;
  testkit::StreamSenderRecord record_{scratch_ / "record"};
  testkit::StreamSenderPackage package_{scratch_.path(), QS_FAKE_STREAM_SENDER_PROGRAM};
};

TEST_F(ComposedMediaTest, AMediaStartReachesTheSenderAndTheChannelsCloseStopsIt) {
  ASSERT_FALSE(package_.written);
  ASSERT_FALSE(testkit::WriteStreamSenderConfig(
      package_.ConfigPath(), {"record=" + record_.Path(), "connection=connected"}));
  auto verified = nativepackage::verifyProductNativePackage(package_.tree.ManifestPath(),
                                                            package_.tree.ManifestSHA256());
  ASSERT_TRUE(verified) << testkit::ErrorOf(verified);
  cspapplicationruntime::HostConfig c = Config();
  c.MediaSignal = productMediaSignalHandler({scratch_ / "run"}, *verified);
  ASSERT_TRUE(c.MediaSignal);
  host = MakeHost(c);
  ASSERT_TRUE(host);
  auto s = ServeWhenReady(*host, base::Context::Background());

  const std::string start =
      R"({"action":"start","stream_id":"00112233445566778899aabbccddeeff",)"
      R"("kind":"video","sdp":"v=0 offer","codec":"vp8","capture":"native-auto",)"
      R"("fps":30,"bitrate_mbps":8})";
  auto answer =
      s.pair.Controller->Request("m1", cspapplication::MethodMediaSignal, base::AsBytes(start));
  ASSERT_TRUE(answer) << testkit::ErrorOf(answer);
  EXPECT_EQ(answer->Kind, cspapplication::KindResponse) << base::AsString(answer->Payload);
  EXPECT_EQ(base::AsString(answer->Payload),
            R"({"stream_id":"00112233445566778899aabbccddeeff","kind":"video","state":"answer",)"
            R"("sdp":"v=0 answer","codec":"vp8","hardware":false})");
  auto pid = record_.WaitFor("pid=");
  ASSERT_TRUE(pid);
  ASSERT_TRUE(record_.WaitFor("command={\"type\":\"start\""));

  s.pair.Controller->CloseWrite();
  (void)s.result.get();
  // The close has returned: the sender is gone, reaped.
  EXPECT_EQ(::kill(std::stoi(pid->substr(4)), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ExpectNothingHeld();
}

}  // namespace
}  // namespace productmedia
