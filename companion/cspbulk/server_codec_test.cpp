#include "companion/cspbulk/server_codec.h"

#include <gtest/gtest.h>

#include "companion/cspbulk/messages_testing.h"
#include "testkit/error_assert.h"

namespace cspbulk {
namespace {

using namespace cspbulk::testing;

TEST(ServerCodec, EveryKindCrossesTheServerRecordUnchanged) {
  base::Bytes content = RandomBytes(40);
  Manifest m = ManifestFor("server-codec-0001", DirectionDownload, content);
  ServerCodec codec;
  for (const Message& message :
       {OpenOf(m), ChunkOf(m, 7, content), FinishOf(m), CancelOf(m, CancelIOFailed), AckOf(m),
        ReadyOf(m)}) {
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

}  // namespace
}  // namespace cspbulk
