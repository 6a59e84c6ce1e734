#include "companion/cspbulk/hash_pipeline.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/hash.h"
#include "companion/cspbulk/messages_testing.h"

namespace cspbulk {
namespace {

// SHA-256("abc") from FIPS 180-2, appendix B.1.
TEST(HashPipeline, PublishedDigestOfPiecesGivenOneByOne) {
  HashPipeline hash;
  hash.Update(base::AsBytes("a"));
  hash.Update({});
  hash.Update(base::AsBytes("bc"));
  EXPECT_EQ(base::ToHex(hash.Final()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Many more pieces than buffers, of every size the bulk paths give, in order.
TEST(HashPipeline, SameDigestAsOnePassOverTheWhole) {
  const base::Bytes content = testing::RandomBytes(9 * MaxChunkSize + 1234);
  const std::vector<std::size_t> sizes = {MaxChunkSize, 1, 0, MaxChunkSize - 1, 4096, 7};
  HashPipeline hash;
  std::size_t at = 0;
  for (std::size_t i = 0; at < content.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], content.size() - at);
    hash.Update(base::ByteView(content).subspan(at, n));
    at += n;
  }
  EXPECT_EQ(hash.Final(), base::crypto::Sha256(content));
}

TEST(HashPipeline, EmptyStreamAndUnfinishedPipeline) {
  HashPipeline empty;
  EXPECT_EQ(empty.Final(), base::crypto::Sha256({}));
  // Dropped with pieces still queued: the destructor joins without a Final.
  HashPipeline dropped;
  const base::Bytes content = testing::RandomBytes(MaxChunkSize);
  for (int i = 0; i < 8; ++i) dropped.Update(content);
}

}  // namespace
}  // namespace cspbulk
