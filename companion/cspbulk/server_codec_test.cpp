#include "companion/cspbulk/server_codec.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "companion/cspapplication/server_testing.h"
#include "companion/cspbulk/messages_testing.h"
#include "testkit/error_assert.h"

namespace cspbulk {
namespace {

using namespace cspbulk::testing;

TEST(ServerCodec, EveryKindCrossesTheServerRecordUnchanged) {
  base::Bytes content = RandomBytes(40);
  Manifest m = ManifestFor("server-codec-0001", DirectionDownload, content);
  ServerCodec codec;
  for (const Message& message : {OpenOf(m), ChunkOf(m, 7, content), FinishOf(m),
                                 CancelOf(m, CancelIOFailed), AckOf(m), ReadyOf(m)}) {
    SCOPED_TRACE(message.Kind);
    cspapplication::BulkMessage server = ToServerMessage(message);
    EXPECT_FALSE(codec.Validate(server));
    base::Bytes wire = ASSERT_VALUE(codec.Encode(server));
    EXPECT_EQ(wire, ASSERT_VALUE(Encode(message)));
    EXPECT_EQ(FromServerMessage(ASSERT_VALUE(codec.Decode(wire))), message);
  }
}

TEST(ServerCodec, UnknownWordsAndBytesAreRefused) {
  Manifest m = ManifestFor("server-codec-0001", DirectionUpload, {});
  ServerCodec codec;
  cspapplication::BulkMessage server = ToServerMessage(OpenOf(m));
  server.Kind = "Open";
  EXPECT_ERROR(codec.Validate(server), ErrMessageKind);
  server = ToServerMessage(OpenOf(m));
  server.Direction = "up";
  EXPECT_ERROR(codec.Validate(server), ErrIdentityOrBounds);
  EXPECT_RESULT_ERROR(codec.Encode(server), ErrIdentityOrBounds);
  EXPECT_RESULT_ERROR(codec.Decode(base::AsBytes("{\"v\":1}")), ErrMessageEncoding);
}

// A served channel with the bulk codec whose companion writes pass a gate.
struct GatedBulkChannel {
  cspapplication::ServedChannel ch;
  std::shared_ptr<testkit::GatedConn> gate;
  GatedBulkChannel() {
    ch.config.Bulk = std::make_shared<ServerCodec>();
    gate = ch.Gate();
    ch.Start();
  }
  SendFunc Sender() { return ServerSender(ch.server); }
};

// Chunks go to the writer without waiting for their writes, up to the
// window; the finish waits for them and follows them on the wire, and the
// peer reads the same records in the same order.
TEST(ServerSender, ChunksQueueAheadAndTheFinishFollowsThem) {
  GatedBulkChannel g;
  const base::Bytes content = RandomBytes(kQueuedChunkWindow * 100);
  Manifest m = ManifestFor("server-sender-0001", DirectionDownload, content);
  std::vector<Message> sent = {OpenOf(m)};
  for (std::size_t i = 0; i < kQueuedChunkWindow; ++i)
    sent.push_back(ChunkOf(m, i * 100, base::ByteView(content).subspan(i * 100, 100)));
  sent.push_back(FinishOf(m));
  SendFunc send = g.Sender();
  ASSERT_FALSE(send(base::Context::Background(), sent[0]));

  g.gate->Shut();
  for (std::size_t i = 1; i <= kQueuedChunkWindow; ++i)
    EXPECT_ERROR(send(base::Context::Background(), sent[i]), base::Error());  // none written yet
  ASSERT_TRUE(g.gate->FirstHeldWrite().has_value());
  base::Error finished = base::ErrCanceled;
  std::thread finisher([&] { finished = send(base::Context::Background(), sent.back()); });
  g.gate->Open();
  finisher.join();
  EXPECT_ERROR(finished, base::Error());

  for (const Message& want : sent) {
    base::SecretBytes got = ASSERT_VALUE(g.ch.controller().ReadPlaintext());
    EXPECT_EQ(ASSERT_VALUE(Decode(got.view())), want);
  }
}

// A queued chunk whose write failed is answered by the transfer's next
// message, which is then not sent.
TEST(ServerSender, FailedChunkWriteIsAnsweredByTheNextSend) {
  GatedBulkChannel g;
  const base::Bytes content = RandomBytes(100);
  Manifest m = ManifestFor("server-sender-0002", DirectionDownload, content);
  SendFunc send = g.Sender();
  ASSERT_FALSE(send(base::Context::Background(), OpenOf(m)));
  g.gate->Shut();
  ASSERT_FALSE(send(base::Context::Background(), ChunkOf(m, 0, content)));
  ASSERT_TRUE(g.gate->FirstHeldWrite().has_value());
  // The held write fails: the peer is gone and the channel closes.
  g.ch.controller().Close();
  g.ch.server->Close();
  g.gate->Open();
  base::Error err = send(base::Context::Background(), FinishOf(m));
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::Is(err, cspapplication::ErrBulkSenderClosed)) << err.Message();
  // With nothing queued any more, the closed server answers for itself.
  EXPECT_ERROR(send(base::Context::Background(), FinishOf(m)), cspapplication::ErrBulkSenderClosed);
}

// A server that is gone never writes what it still held: a send answers at
// once that it is gone, and does not wait for those chunks.
TEST(ServerSender, ChunksOfAServerThatIsGoneAreNotAwaited) {
  cspapplication::ServedChannel ch;
  ch.config.Bulk = std::make_shared<ServerCodec>();
  // Never served, so its writer never takes the chunk up.
  std::shared_ptr<cspapplication::Server> server =
      ASSERT_VALUE(cspapplication::NewServer(ch.config));
  const base::Bytes content = RandomBytes(100);
  Manifest m = ManifestFor("server-sender-0003", DirectionDownload, content);
  SendFunc send = ServerSender(server);
  ASSERT_FALSE(send(base::Context::Background(), ChunkOf(m, 0, content)));
  server.reset();
  EXPECT_ERROR(send(base::Context::Background(), FinishOf(m)), cspapplication::ErrBulkSenderClosed);
  EXPECT_ERROR(send(base::Context::Background(), FinishOf(m)), cspapplication::ErrBulkSenderClosed);
}

}  // namespace
}  // namespace cspbulk
