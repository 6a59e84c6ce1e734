#include "filebridge/internal/filetransfer/virtualfilepipe/frame.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/hash.h"
#include "testkit/error_assert.h"

namespace virtualfilepipe {
namespace {

// The python3 struct encoder's answers (testdata/frame_vectors.py).
struct Vector {
  std::string form;  // "hex" or "sha256"
  std::string hex;   // the bytes, or their digest
  std::size_t length = 0;
};

std::map<std::string, Vector> LoadVectors() {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/filebridge/internal/filetransfer/virtualfilepipe/testdata/frame_vectors.txt");
  std::map<std::string, Vector> vectors;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Vector v;
    fields >> name >> v.form;
    if (v.form == "sha256") fields >> v.length;
    fields >> v.hex;
    vectors[name] = v;
  }
  return vectors;
}

void ExpectMatches(const Vector& v, const base::Bytes& got) {
  if (v.form == "hex") {
    EXPECT_EQ(base::ToHex(got), v.hex);
  } else {
    EXPECT_EQ(got.size(), v.length);
    EXPECT_EQ(base::ToHex(base::crypto::Sha256(got)), v.hex);
  }
}

base::Bytes Pattern(std::size_t n) {
  base::Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i % 251);
  return out;
}

base::Bytes Framed(std::uint8_t kind, base::ByteView payload) {
  base::MemoryWriter w;
  EXPECT_FALSE(Write(w, kind, payload));
  return w.bytes();
}

// Hands out at most one byte per read, so every loop over partial reads runs.
class TrickleReader : public base::Reader {
 public:
  explicit TrickleReader(base::ByteView data) : inner_(data) {}
  base::IOResult Read(base::MutableByteView buf) override {
    return inner_.Read(buf.first(std::min<std::size_t>(buf.size(), 1)));
  }

 private:
  base::MemoryReader inner_;
};

// Accepts `budget` bytes, one per call, then nothing without a failure.
class StallingWriter : public base::Writer {
 public:
  explicit StallingWriter(std::size_t budget) : budget_(budget) {}
  base::IOResult Write(base::ByteView data) override {
    if (budget_ == 0 || data.empty()) return {0, base::Error()};
    --budget_;
    got.push_back(data[0]);
    return {1, base::Error()};
  }
  base::Bytes got;

 private:
  std::size_t budget_;
};

TEST(Frame, KnownAnswersOfTheIndependentEncoder) {
  auto vectors = LoadVectors();
  ASSERT_EQ(vectors.size(), 8u);
  ExpectMatches(vectors["frame_reply_empty"], Framed(kindReply, {}));
  ExpectMatches(vectors["frame_cancel_empty"], Framed(kindCancel, {}));
  ExpectMatches(vectors["frame_read_failed"],
                Framed(kindReadFailed, base::AsBytes("Lesefehler ü")));
  ExpectMatches(vectors["frame_max_payload"], Framed(kindReply, Pattern(kMaxPayload)));

  std::vector<Description> two = {
      {"Docs", 0, 0x10, 133000000000000000ull, 0, 133000000001234567ull},
      {"Docs\\résumé.txt", 1234567890123ull, 0x80, 1, 2, 0xFFFFFFFFFFFFFFFFull},
  };
  ExpectMatches(vectors["offer_two"], ASSERT_VALUE(EncodeOffer(two)));

  std::vector<Description> thousand;
  for (std::uint64_t i = 0; i < 1000; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%04u.bin", unsigned(i));
    thousand.push_back({name, i * 1000, 0x80, i, i + 1, i + 2});
  }
  ExpectMatches(vectors["offer_1000"], ASSERT_VALUE(EncodeOffer(thousand)));

  std::string accented;
  for (int i = 0; i < 2048; ++i) accented += "é";
  std::vector<Description> longName = {{accented, 5, 0x3, 0, 0, 0}};
  ExpectMatches(vectors["offer_name_4096"], ASSERT_VALUE(EncodeOffer(longName)));

  const base::Bytes request = *base::FromHex(vectors["read_request"].hex);
  EXPECT_EQ(ASSERT_VALUE(DecodeRead(request)), (ReadRequest{7, 0x0102030405060708ull, 65536}));
}

TEST(Frame, LargestPayloadRoundTripsAndOneMoreIsRefusedBothWays) {
  const base::Bytes max = Pattern(kMaxPayload);
  base::Bytes wire = Framed(kindReply, max);
  base::MemoryReader r(wire);
  Frame frame = ASSERT_VALUE(Read(r));
  EXPECT_EQ(frame.Type, kindReply);
  EXPECT_EQ(frame.Payload, max);

  base::MemoryWriter w;
  EXPECT_ERROR(Write(w, kindReply, Pattern(kMaxPayload + 1)), ErrFrameTooLarge);
  EXPECT_TRUE(w.bytes().empty());

  // A header declaring one byte more is refused before anything is read.
  wire[8] = 0x01;
  wire[9] = 0x00;
  wire[10] = 0x10;
  base::MemoryReader tooLong(wire);
  EXPECT_RESULT_ERROR(Read(tooLong), ErrPayloadTooLarge);
  EXPECT_EQ(ErrPayloadTooLarge.Message(), "virtual file IPC payload exceeds 1048576 bytes");
}

TEST(Frame, EmptyFramesAreTwelveBytesAndReadBackEmpty) {
  for (std::uint8_t kind : {kindReply, kindCancel}) {
    base::Bytes wire = Framed(kind, {});
    ASSERT_EQ(wire.size(), kHeaderSize);
    TrickleReader r(wire);
    Frame frame = ASSERT_VALUE(Read(r));
    EXPECT_EQ(frame.Type, kind);
    EXPECT_TRUE(frame.Payload.empty());
    EXPECT_RESULT_ERROR(Read(r), base::ErrEOF);
  }
}

TEST(Frame, HeaderRules) {
  const base::Bytes good = Framed(kindRead, base::Bytes(16, 0));
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
    bool accepted;
  } cases[] = {
      {"wrong magic", 3, '2', false},         {"reserved byte 5", 5, 1, false},
      {"reserved byte 6", 6, 0x80, false},    {"reserved byte 7", 7, 1, false},
      {"unknown kind passes", 4, 0xEE, true},
  };
  for (const Case& c : cases) {
    base::Bytes wire = good;
    wire[c.at] = c.value;
    base::MemoryReader r(wire);
    auto frame = Read(r);
    if (c.accepted) {
      ASSERT_TRUE(frame) << c.what << ": " << frame.error();
      EXPECT_EQ(frame->Type, c.value) << c.what;
    } else {
      EXPECT_RESULT_ERROR(frame, ErrInvalidHeader) << c.what;
    }
  }
}

TEST(Frame, EndOfStreamAtABoundaryIsOrdinaryAndInsideAFrameIsNot) {
  base::Bytes wire = Framed(kindPasteOutcome, base::Bytes{1, 0, 0, 0});
  base::MemoryReader whole(wire);
  ASSERT_VALUE(Read(whole));
  EXPECT_RESULT_ERROR(Read(whole), base::ErrEOF);

  struct Case {
    const char* what;
    std::size_t keep;
  } cases[] = {{"after 5 header bytes", 5}, {"after the header", 12}, {"inside the payload", 14}};
  for (const Case& c : cases) {
    base::MemoryReader cut(base::ByteView(wire).first(c.keep));
    EXPECT_RESULT_ERROR(Read(cut), base::ErrUnexpectedEOF) << c.what;
  }
}

TEST(Frame, WriteStopsAtAStreamThatAcceptsNothing) {
  StallingWriter stalls(5);
  EXPECT_ERROR(Write(stalls, kindReply, base::AsBytes("abc")), base::ErrShortWrite);
  EXPECT_EQ(base::ToHex(stalls.got), "5153463103");

  StallingWriter enough(15);
  EXPECT_FALSE(Write(enough, kindReply, base::AsBytes("abc")));
  EXPECT_EQ(base::AsString(enough.got).substr(12), "abc");
}

TEST(Frame, OfferLimits) {
  const Description one{"a", 0, 0x80, 0, 0, 0};
  EXPECT_RESULT_ERROR(EncodeOffer({}), ErrOfferCount);
  std::vector<Description> many(1001, one);
  EXPECT_RESULT_ERROR(EncodeOffer(many), ErrOfferCount);
  many.pop_back();
  EXPECT_EQ(ASSERT_VALUE(EncodeOffer(many)).size(), 2 + 1000 * (kEntryRecordSize + 1));

  struct Case {
    const char* what;
    std::string name;
    bool accepted;
  } cases[] = {
      {"empty name", "", false},
      {"4096 bytes", std::string(4096, 'x'), true},
      {"4097 bytes", std::string(4097, 'x'), false},
      {"4097 bytes of 2049 characters", std::string(4095, 'x') + "é", false},
  };
  for (const Case& c : cases) {
    std::vector<Description> entries = {{c.name, 0, 0x80, 0, 0, 0}};
    auto offer = EncodeOffer(entries);
    if (c.accepted)
      EXPECT_TRUE(offer) << c.what;
    else
      EXPECT_RESULT_ERROR(offer, ErrOfferSize) << c.what;
  }

  // 256 entries of 4096-byte names pass 1 MiB from the 254th on: the whole
  // offer is refused, not cut.
  std::vector<Description> big(256, {std::string(4096, 'n'), 0, 0x80, 0, 0, 0});
  EXPECT_RESULT_ERROR(EncodeOffer(big), ErrOfferSize);
  const std::size_t fitting = (kMaxPayload - 2) / (kEntryRecordSize + 4096);
  big.resize(fitting);
  EXPECT_TRUE(EncodeOffer(big));
  big.push_back(one);
  big.back().Name = std::string(
      kMaxPayload - 2 - fitting * (kEntryRecordSize + 4096) - kEntryRecordSize + 1, 'z');
  EXPECT_RESULT_ERROR(EncodeOffer(big), ErrOfferSize);
  big.back().Name.pop_back();
  EXPECT_EQ(ASSERT_VALUE(EncodeOffer(big)).size(), kMaxPayload);
}

TEST(Frame, ReadRequestRules) {
  auto request = [](std::size_t size, std::uint32_t count) {
    base::Bytes b(size, 0);
    for (int i = 0; i < 4 && 12 + i < int(size); ++i) b[12 + i] = std::uint8_t(count >> (8 * i));
    return b;
  };
  EXPECT_RESULT_ERROR(DecodeRead(request(15, 1)), ErrInvalidReadRequest);
  EXPECT_RESULT_ERROR(DecodeRead(request(17, 1)), ErrInvalidReadRequest);
  EXPECT_EQ(ASSERT_VALUE(DecodeRead(request(16, 65536))).Count, 65536u);
  EXPECT_RESULT_ERROR(DecodeRead(request(16, 65537)), ErrReadChunk);
}

}  // namespace
}  // namespace virtualfilepipe
