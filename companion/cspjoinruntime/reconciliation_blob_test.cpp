// Reconciliation blobs over a real join transport pair and a socket pair:
// fragment sizes, the reader's refusals, and the fragment layout against
// known answers computed independently (testdata/fragment_vectors.py).
#include "companion/cspjoinruntime/reconciliation_blob.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "base/encoding.h"
#include "base/hash.h"
#include "companion/cspjoinruntime/join_testing.h"
#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/socketpair.h"

namespace cspjoinruntime {
namespace {

using base::Bytes;
using base::Error;

Bytes Pattern(std::size_t n, std::uint8_t step = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * step) % 251);
  return b;
}

class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = testkit::SocketPair();
    companionEnd = std::move(a);
    agentEnd = std::move(b);
  }
  cspjoin::Transport* Companion() { return pair->ctx.Transport.get(); }
  cspjoin::Transport* Agent() { return pair->agent->Transport(); }
  base::ByteView T0() { return pair->ctx.T0; }

  // The fragments the agent's side finds on the wire, opened and decoded.
  std::vector<reconciliationFragment> Fragments(std::size_t n) {
    std::vector<reconciliationFragment> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto frame =
          ASSERT_VALUE(cspwire::ReadExpectedFrame(agentEnd.get(), cspwire::KindJoinTransport));
      auto plain = ASSERT_VALUE(Agent()->Decrypt(frame.Payload, T0()));
      reconciliationFragment f;
      EXPECT_FALSE(cspwire::UnmarshalExact(plain.view(), f));
      out.push_back(std::move(f));
    }
    return out;
  }
  // Sends one fragment as the agent, made as the caller says.
  void SendFragment(const reconciliationFragment& f) {
    auto encoded = ASSERT_VALUE(cspwire::Marshal(f));
    auto sealed = ASSERT_VALUE(Agent()->Encrypt(encoded, T0()));
    ASSERT_FALSE(cspwire::WriteFrame(agentEnd.get(), cspwire::KindJoinTransport, sealed));
  }
  reconciliationFragment Fragment(std::string_view kind, base::ByteView request,
                                  base::ByteView blob, std::uint64_t index, std::uint64_t count,
                                  std::size_t begin, std::size_t length) {
    auto digest = base::crypto::Sha256(blob);
    return reconciliationFragment{std::string(kFragmentDomain),
                                  1,
                                  std::string(kind),
                                  base::NullableBytes(request),
                                  base::NullableBytes(digest),
                                  blob.size(),
                                  index,
                                  count,
                                  base::NullableBytes(blob.subspan(begin, length))};
  }
  base::Result<base::SecretBytes> Read(std::string_view kind, base::ByteView expected,
                                       std::size_t largest) {
    return readReconciliationBlob(companionEnd.get(), Companion(), T0(), kind, expected, largest);
  }

  std::unique_ptr<testing_util::ReconciliationPair> pair =
      std::make_unique<testing_util::ReconciliationPair>();
  std::unique_ptr<testkit::FdStream> companionEnd, agentEnd;
  const Bytes request = Bytes(32, 0x5A);
};

TEST_F(BlobTest, BlobsAreCutInto12288ByteFragments) {
  struct Row {
    std::size_t size;
    std::vector<std::size_t> pieces;
  } rows[] = {{1, {1}},
              {12288, {12288}},
              {12289, {12288, 1}},
              {32768, {12288, 12288, 8192}},
              {4 * 12288, {12288, 12288, 12288, 12288}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    const Bytes blob = Pattern(row.size);
    ASSERT_FALSE(writeReconciliationBlob(companionEnd.get(), Companion(), T0(), kBlobResponse,
                                         request, blob, 4 * 12288));
    auto fragments = Fragments(row.pieces.size());
    Bytes joined;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      const auto& f = fragments[i];
      EXPECT_EQ(f.Payload.size(), row.pieces[i]);
      EXPECT_EQ(f.Index, i);
      EXPECT_EQ(f.Count, row.pieces.size());
      EXPECT_EQ(f.TotalBytes, row.size);
      EXPECT_EQ(f.Kind, "response");
      EXPECT_EQ(base::ToBytes(f.RequestSHA256), request);
      joined.insert(joined.end(), f.Payload.begin(), f.Payload.end());
    }
    EXPECT_EQ(joined, blob);
  }
  EXPECT_TRUE(base::Is(writeReconciliationBlob(companionEnd.get(), Companion(), T0(), kBlobResponse,
                                               request, Pattern(4 * 12288 + 1), 8 * 12288),
                       ErrFragmentCount));
}

TEST_F(BlobTest, ABlobTravelsBothWays) {
  const Bytes blob = Pattern(28672, 7);
  // A request names itself.
  const Bytes zero(32, 0);
  ASSERT_FALSE(writeReconciliationBlob(agentEnd.get(), Agent(), T0(), kBlobRequest, zero,
                                       Pattern(8192), kMaxRequestBlob));
  auto got = ASSERT_VALUE(Read(kBlobRequest, zero, kMaxRequestBlob));
  EXPECT_EQ(base::ToBytes(got.view()), Pattern(8192));

  const auto requestSHA = base::crypto::Sha256(Pattern(8192));
  ASSERT_FALSE(writeReconciliationBlob(agentEnd.get(), Agent(), T0(), kBlobEvidence, requestSHA,
                                       blob, kMaxEvidenceBlob));
  auto evidence = ASSERT_VALUE(Read(kBlobEvidence, requestSHA, kMaxEvidenceBlob));
  EXPECT_EQ(base::ToBytes(evidence.view()), blob);
}

TEST_F(BlobTest, TheWriterRefusesBadInput) {
  const Bytes zero(32, 0);
  struct Row {
    const char* name;
    std::string_view kind;
    Bytes requestSHA, blob;
    std::size_t largest;
  } rows[] = {
      {"empty blob", kBlobResponse, request, {}, kMaxResponseBlob},
      {"above the largest", kBlobRequest, zero, Pattern(8193), kMaxRequestBlob},
      {"evidence bound to nothing", kBlobEvidence, zero, Pattern(10), kMaxEvidenceBlob},
      {"response bound to nothing", kBlobResponse, zero, Pattern(10), kMaxResponseBlob},
      {"short request digest", kBlobResponse, Bytes(31, 1), Pattern(10), kMaxResponseBlob},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(base::Is(writeReconciliationBlob(companionEnd.get(), Companion(), T0(), row.kind,
                                                 row.requestSHA, row.blob, row.largest),
                         ErrBlob));
  }
  EXPECT_TRUE(base::Is(writeReconciliationBlob(nullptr, Companion(), T0(), kBlobResponse, request,
                                               Pattern(10), kMaxResponseBlob),
                       ErrBlob));
  EXPECT_TRUE(base::Is(writeReconciliationBlob(companionEnd.get(), Companion(), {}, kBlobResponse,
                                               request, Pattern(10), kMaxResponseBlob),
                       ErrBlob));
  Companion()->Close();
  EXPECT_TRUE(base::Is(writeReconciliationBlob(companionEnd.get(), Companion(), T0(), kBlobResponse,
                                               request, Pattern(10), kMaxResponseBlob),
                       ErrFragmentTransport));
}

// Each refusal of the reader, from fragments the agent makes by hand.
TEST_F(BlobTest, TheReaderRefusesWhatDoesNotAddUp) {
  const Bytes blob = Pattern(12289);
  auto whole = [&](std::uint64_t index, std::uint64_t count, std::size_t begin,
                   std::size_t length) {
    return Fragment(kBlobEvidence, request, blob, index, count, begin, length);
  };
  struct Row {
    const char* name;
    std::function<std::vector<reconciliationFragment>()> fragments;
    Error want;
  } rows[] = {
      {"indexes 0 and 2", [&] { return std::vector{whole(0, 3, 0, 12288), whole(2, 3, 12288, 1)}; },
       ErrFragment},
      {"second blob digest differs",
       [&] {
         auto second = whole(1, 2, 12288, 1);
         second.BlobSHA256 = base::NullableBytes(Bytes(32, 0x77));
         return std::vector{whole(0, 2, 0, 12288), second};
       },
       ErrFragmentSubstitution},
      {"second count differs",
       [&] { return std::vector{whole(0, 2, 0, 12288), whole(1, 3, 12288, 1)}; },
       ErrFragmentSubstitution},
      {"bound to another request",
       [&] {
         auto f = whole(0, 2, 0, 12288);
         f.RequestSHA256 = base::NullableBytes(Bytes(32, 0x11));
         return std::vector{f};
       },
       ErrFragmentRequestBinding},
      {"bytes that do not hash to the blob digest",
       [&] {
         auto f = Fragment(kBlobEvidence, request, Pattern(10), 0, 1, 0, 10);
         f.Payload.mutable_bytes()[3] ^= 1;
         return std::vector{f};
       },
       ErrBlobDigest},
      {"fewer bytes than announced",
       [&] {
         auto f = Fragment(kBlobEvidence, request, Pattern(10), 0, 1, 0, 9);
         return std::vector{f};
       },
       ErrBlobDigest},
      {"more bytes than announced",
       [&] {
         auto f = Fragment(kBlobEvidence, request, Pattern(10), 0, 1, 0, 10);
         f.Payload = base::NullableBytes(Pattern(11));
         return std::vector{f};
       },
       ErrBlobDigest},
      // The surplus is found once all fragments are in; the third one's
      // index is refused before that.
      {"more bytes than announced, then indexes 0, 1, 3",
       [&] {
         auto second = whole(1, 3, 12288, 1);
         second.Payload = base::NullableBytes(Pattern(2));
         return std::vector{whole(0, 3, 0, 12288), second, whole(3, 3, 12288, 1)};
       },
       ErrFragment},
      {"another kind",
       [&] { return std::vector{Fragment(kBlobResponse, request, Pattern(10), 0, 1, 0, 10)}; },
       ErrFragment},
      {"another domain",
       [&] {
         auto f = Fragment(kBlobEvidence, request, Pattern(10), 0, 1, 0, 10);
         f.Domain += " ";
         return std::vector{f};
       },
       ErrFragment},
      {"version 2",
       [&] {
         auto f = Fragment(kBlobEvidence, request, Pattern(10), 0, 1, 0, 10);
         f.Version = 2;
         return std::vector{f};
       },
       ErrFragment},
      {"count 5",
       [&] {
         auto f = Fragment(kBlobEvidence, request, Pattern(10), 0, 5, 0, 10);
         return std::vector{f};
       },
       ErrFragment},
      {"total above the largest",
       [&] {
         auto f = Fragment(kBlobEvidence, request, Pattern(10), 0, 1, 0, 10);
         f.TotalBytes = kMaxEvidenceBlob + 1;
         return std::vector{f};
       },
       ErrFragment},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetUp();
    pair = std::make_unique<testing_util::ReconciliationPair>();
    for (const auto& f : row.fragments()) SendFragment(f);
    EXPECT_TRUE(
        base::Is(testkit::ErrorOf(Read(kBlobEvidence, request, kMaxEvidenceBlob)), row.want))
        << testkit::ErrorOf(Read(kBlobEvidence, request, kMaxEvidenceBlob));
  }
}

TEST_F(BlobTest, RequestLimitsAndAuthentication) {
  const Bytes zero(32, 0);
  // 8192 bytes: one fragment; 8193: refused by the reader.
  ASSERT_FALSE(writeReconciliationBlob(agentEnd.get(), Agent(), T0(), kBlobRequest, zero,
                                       Pattern(8192), kMaxResponseBlob));
  EXPECT_TRUE(Read(kBlobRequest, zero, kMaxRequestBlob));
  ASSERT_FALSE(writeReconciliationBlob(agentEnd.get(), Agent(), T0(), kBlobRequest, zero,
                                       Pattern(8193), kMaxResponseBlob));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(kBlobRequest, zero, kMaxRequestBlob)), ErrFragment));

  // A frame the transport cannot open.
  SetUp();
  pair = std::make_unique<testing_util::ReconciliationPair>();
  ASSERT_FALSE(cspwire::WriteFrame(agentEnd.get(), cspwire::KindJoinTransport, Bytes(64, 0x42)));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(kBlobRequest, zero, kMaxRequestBlob)),
                       ErrFragmentAuthentication));
  // The reader's own error for the end of the stream.
  SetUp();
  agentEnd->CloseWrite();
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Read(kBlobRequest, zero, kMaxRequestBlob)),
                       cspwire::ErrFrameHeaderUnavailable));
}

// The fragment layout against testdata/fragment_vectors.txt.
TEST(FragmentKnownAnswers, EncodingsMatchTheIndependentScript) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspjoinruntime/testdata/fragment_vectors.txt");
  ASSERT_TRUE(in);
  struct Case {
    std::string kind;
    Bytes request, blob;
  };
  std::map<std::string, Case> cases{
      {"request5", {"request", Bytes(32, 0), {0, 1, 2, 3, 4}}},
      {"response12289", {"response", Bytes(32, 0x5A), {}}},
      {"evidence28672", {"evidence", Bytes(32, 0xA5), {}}},
  };
  for (std::size_t i = 0; i < 12289; ++i) cases["response12289"].blob.push_back(i % 251);
  for (std::size_t i = 0; i < 28672; ++i) cases["evidence28672"].blob.push_back((i * 7) % 256);
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, digest, hex;
    std::size_t length = 0;
    fields >> name >> length >> digest >> hex;
    SCOPED_TRACE(name);
    const std::string key = name.substr(0, name.find('/'));
    const std::size_t index = std::stoul(name.substr(name.find('/') + 1));
    const Case& c = cases.at(key);
    const auto blobSHA = base::crypto::Sha256(c.blob);
    const base::ByteView request =
        c.kind == "request" ? base::ByteView(blobSHA) : base::ByteView(c.request);
    const std::size_t count = (c.blob.size() + kFragmentPayload - 1) / kFragmentPayload;
    auto encoded =
        ASSERT_VALUE(encodeReconciliationFragment(c.kind, request, blobSHA, c.blob, index, count));
    EXPECT_EQ(encoded.size(), length);
    EXPECT_EQ(base::ToHex(base::crypto::Sha256(encoded)), digest);
    if (!hex.empty()) {
      EXPECT_EQ(base::ToHex(encoded), hex);
    }
    ++seen;
  }
  EXPECT_EQ(seen, 6);
}

}  // namespace
}  // namespace cspjoinruntime
