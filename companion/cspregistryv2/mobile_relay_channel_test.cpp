// The Mobile relay channel's stream operations and states.
#include "companion/cspregistryv2/mobile_client_testing.h"

namespace cspregistryv2 {
namespace {

struct ChannelCase {
  std::shared_ptr<countingStream> stream;
  MobileRelayChannel channel;
};

ChannelCase NewChannel(const MobileAdmissionProposal& proposal, bool orderedClose = true) {
  auto stream = std::make_shared<countingStream>(orderedClose);
  return {stream, MobileRelayChannel(stream, nullptr, nullptr, proposal)};
}

TEST(MobileRelayChannelTest, EmptyChannel) {
  MobileRelayChannel empty;
  base::Bytes buf(4);
  EXPECT_ERROR(empty.Read(buf).err, cspcarrier::ErrConnClosed);
  EXPECT_ERROR(empty.Write(buf).err, cspcarrier::ErrConnClosed);
  EXPECT_ERROR(empty.CloseWrite(), cspcarrier::ErrConnClosed);
  EXPECT_ERROR(empty.SetDeadline(std::nullopt), cspcarrier::ErrConnClosed);
  EXPECT_ERROR(empty.SetReadDeadline(std::nullopt), cspcarrier::ErrConnClosed);
  EXPECT_ERROR(empty.SetWriteDeadline(std::nullopt), cspcarrier::ErrConnClosed);
  EXPECT_EQ(empty.LocalAddr().port, 0);
  EXPECT_FALSE(empty.Close());
  EXPECT_FALSE(empty.openForWriting());
  EXPECT_EQ(testing::PrintToString(empty), "Telvora Vazeva Rudaz channel [redacted]");
}

class MobileChannelStatesTest : public MobileWireTest {};

TEST_F(MobileChannelStatesTest, OpenWriteEndedClosed) {
  auto [stream, channel] = NewChannel(proposal);
  auto copy = channel;  // copies share the state and the stream
  EXPECT_TRUE(copy.openForWriting());
  EXPECT_EQ(channel.Write(base::ToBytes("ping")).n, 4);
  base::Bytes buf(4);
  EXPECT_EQ(copy.Read(buf).n, 4);
  EXPECT_EQ(channel.RemoteAddr().port, 2222);

  EXPECT_FALSE(copy.CloseWrite());
  EXPECT_FALSE(channel.openForWriting());
  EXPECT_EQ(stream->closeWrites.load(), 1);
  // Writes still reach the stream, whose sending side is closed.
  EXPECT_ERROR(channel.Write(buf).err, cspcarrier::ErrClosedPipe);
  // A repeated CloseWrite closes the sending side again.
  EXPECT_FALSE(channel.CloseWrite());
  EXPECT_EQ(stream->closeWrites.load(), 2);

  EXPECT_FALSE(channel.Close());
  EXPECT_FALSE(copy.Close());  // the second Close succeeds without closing again
  EXPECT_EQ(stream->closes.load(), 1);
  EXPECT_ERROR(copy.CloseWrite(), cspcarrier::ErrConnClosed);
  EXPECT_ERROR(channel.Read(buf).err, cspcarrier::ErrConnClosed);
  EXPECT_FALSE(channel.openForWriting());
}

TEST_F(MobileChannelStatesTest, CloseFromOpenAndUnorderedSender) {
  auto open = NewChannel(proposal);
  EXPECT_FALSE(open.channel.Close());
  EXPECT_EQ(open.stream->closes.load(), 1);
  EXPECT_EQ(open.stream->closeWrites.load(), 0);

  auto unordered = NewChannel(proposal, /*orderedClose=*/false);
  EXPECT_ERROR(unordered.channel.CloseWrite(), ErrMobileOrderedCloseUnavailable);
  EXPECT_FALSE(unordered.channel.openForWriting());  // stays write-ended
}

TEST_F(MobileChannelStatesTest, ConcurrentClosesCloseTheStreamOnce) {
  auto [stream, channel] = NewChannel(proposal);
  std::vector<std::thread> closers;
  for (int i = 0; i < 8; ++i) closers.emplace_back([c = channel]() mutable { (void)c.Close(); });
  for (auto& t : closers) t.join();
  EXPECT_EQ(stream->closes.load(), 1);
}

}  // namespace
}  // namespace cspregistryv2
