#include "companion/csplogin/secure_channel.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "companion/cspwire/frame.h"
#include "testkit/error_assert.h"
#include "testkit/secure_channel_peer.h"
#include "testkit/socketpair.h"

namespace csplogin {
namespace {

const std::string_view kSendRejected = "login secure channel send rejected";
const std::string_view kReceiveRejected = "login secure channel receive rejected";
const std::string_view kRecordRejected = "login secure header, direction or sequence rejected";
const std::string_view kAuthFailed = "login secure authentication failed";

Derived TestKeys() { return ASSERT_VALUE(Derive(base::Bytes(64, 0x5E), base::Bytes(64, 0x7A))); }

struct Pair {
  base::Bytes hash = base::Bytes(64, 0x7A);
  Derived keys = TestKeys();
  std::unique_ptr<SecureChannel> controller =
      ASSERT_VALUE(NewSecureChannel(kRoleController, hash, keys));
  std::unique_ptr<SecureChannel> companion =
      ASSERT_VALUE(NewSecureChannel(kRoleTarget, hash, keys));
};

void ExpectClosed(SecureChannel& ch) {
  EXPECT_TRUE(ch.closed());
  EXPECT_EQ(testkit::ErrorOf(ch.Seal(base::Bytes(1, 1))).Message(), kSendRejected);
  EXPECT_EQ(testkit::ErrorOf(ch.Open(base::Bytes(66, 0))).Message(), kReceiveRejected);
}

std::string Text(const base::SecretBytes& b) { return std::string(base::AsString(b.view())); }

TEST(SecureChannel, Construction) {
  Derived keys = TestKeys();
  EXPECT_EQ(testkit::ErrorOf(NewSecureChannel(2, base::Bytes(64), keys)).Message(),
            "valid role and login transcript required");
  EXPECT_EQ(testkit::ErrorOf(NewSecureChannel(kRoleTarget, base::Bytes(63), keys)).Message(),
            "valid role and login transcript required");
  Derived empty;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(NewSecureChannel(kRoleTarget, base::Bytes(64), empty)),
                       base::crypto::ErrAeadKeySize));
}

// Records computed independently with Python (hmac/hashlib HKDF-SHA512 for the
// keys, the cryptography package's ChaCha20Poly1305 with the nonce and 119-byte
// associated data built by hand) for secret 00..3f and transcript hash 40..7f:
// pins which direction key each role seals with, the header and the AD layout.
TEST(SecureChannel, RecordsMatchAnIndependentSeal) {
  base::Bytes secret(64), hash(64);
  for (int i = 0; i < 64; ++i) {
    secret[i] = static_cast<std::uint8_t>(i);
    hash[i] = static_cast<std::uint8_t>(64 + i);
  }
  Derived keys = ASSERT_VALUE(Derive(secret, hash));
  auto controller = ASSERT_VALUE(NewSecureChannel(kRoleController, hash, keys));
  auto companion = ASSERT_VALUE(NewSecureChannel(kRoleTarget, hash, keys));
  const std::string header = "01c807d062cd34e82a2e3b3d0057bb96031dd84a478eee4ab2b2aac740e907a450";
  const std::string hello = header +
                            "00"
                            "00000000"
                            "0000000000000000"
                            "00000015" +
                            "f05e25ffc42a0e0d036c209024dc375830949e8788";
  const std::string world = header +
                            "01"
                            "00000000"
                            "0000000000000000"
                            "00000015" +
                            "ad424f8b57399014a47d42e44f975fc83b046d5665";
  const std::string again = header +
                            "01"
                            "00000000"
                            "0000000000000001"
                            "00000015" +
                            "c625b9a136c587a0433f9962d15b2b78e9b54dd854";
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(controller->Seal(base::AsBytes("hello")))), hello);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(companion->Seal(base::AsBytes("world")))), world);
  EXPECT_EQ(base::ToHex(ASSERT_VALUE(companion->Seal(base::AsBytes("again")))), again);
  EXPECT_EQ(Text(ASSERT_VALUE(companion->Open(base::FromHex(hello).value()))), "hello");
  EXPECT_EQ(Text(ASSERT_VALUE(controller->Open(base::FromHex(world).value()))), "world");
  EXPECT_EQ(Text(ASSERT_VALUE(controller->Open(base::FromHex(again).value()))), "again");
}

TEST(SecureChannel, BothDirectionsOverASocketPair) {
  Pair p;
  auto [a, b] = testkit::SocketPair();
  // Each direction numbers its records on its own.
  for (int i = 0; i < 3; ++i) {
    auto up = ASSERT_VALUE(p.controller->Seal(base::AsBytes("up " + std::to_string(i))));
    ASSERT_FALSE(cspwire::WriteFrame(a.get(), cspwire::KindLoginSecure, up));
    auto frame = ASSERT_VALUE(cspwire::ReadExpectedFrame(b.get(), cspwire::KindLoginSecure));
    EXPECT_EQ(frame.Payload[33], 0);  // direction of the controller
    EXPECT_EQ(frame.Payload[45], i);  // low byte of the sequence
    EXPECT_EQ(Text(ASSERT_VALUE(p.companion->Open(frame.Payload))), "up " + std::to_string(i));
  }
  // SealFrame: the same record with its frame header, ready to write.
  auto downFrame = ASSERT_VALUE(p.companion->SealFrame(base::AsBytes("frame")));
  ASSERT_FALSE(base::WriteAll(*b, downFrame));
  auto got = ASSERT_VALUE(cspwire::ReadExpectedFrame(a.get(), cspwire::KindLoginSecure));
  EXPECT_EQ(got.Payload, base::Bytes(downFrame.begin() + 5, downFrame.end()));
  EXPECT_EQ(Text(ASSERT_VALUE(p.controller->Open(got.Payload))), "frame");
  auto down = ASSERT_VALUE(p.companion->Seal(base::AsBytes("down")));
  EXPECT_EQ(down[33], 1);
  EXPECT_EQ(down[45], 1);
  EXPECT_EQ(Text(ASSERT_VALUE(p.controller->Open(down))), "down");
}

TEST(SecureChannel, AnotherTranscriptCannotOpen) {
  Pair p;
  auto other = ASSERT_VALUE(NewSecureChannel(kRoleTarget, base::Bytes(64, 0x7B), p.keys));
  auto record = ASSERT_VALUE(p.controller->Seal(base::AsBytes("hello")));
  EXPECT_EQ(testkit::ErrorOf(other->Open(record)).Message(), kAuthFailed);
  ExpectClosed(*other);
}

TEST(SecureChannel, RefusedRecordsCloseForGood) {
  struct Case {
    const char* what;
    // Prepares the pair and returns the record the companion must refuse.
    std::function<base::Bytes(Pair&)> record;
    std::string_view error;
  } cases[] = {
      {"replayed",
       [](Pair& p) {
         auto r = ASSERT_VALUE(p.controller->Seal(base::AsBytes("once")));
         EXPECT_TRUE(p.companion->Open(r));
         return r;
       },
       kRecordRejected},
      {"reflected", [](Pair& p) { return ASSERT_VALUE(p.companion->Seal(base::AsBytes("mine"))); },
       kRecordRejected},
      {"skipped",
       [](Pair& p) {
         ASSERT_VALUE(p.controller->Seal(base::AsBytes("lost")));
         return ASSERT_VALUE(p.controller->Seal(base::AsBytes("next")));
       },
       kRecordRejected},
      {"reordered",
       [](Pair& p) {
         auto first = ASSERT_VALUE(p.controller->Seal(base::AsBytes("first")));
         ASSERT_VALUE(p.controller->Seal(base::AsBytes("second")));
         EXPECT_TRUE(p.companion->Open(first));
         return first;
       },
       kRecordRejected},
      {"other channel ID",
       [](Pair& p) {
         auto r = ASSERT_VALUE(p.controller->Seal(base::AsBytes("x")));
         r[5] ^= 1;
         return r;
       },
       kRecordRejected},
      {"undecodable", [](Pair&) { return base::Bytes(49, 0); }, kRecordRejected},
      {"length field off",
       [](Pair& p) {
         auto r = ASSERT_VALUE(p.controller->Seal(base::AsBytes("x")));
         r.push_back(0);
         return r;
       },
       kRecordRejected},
      {"one flipped ciphertext bit",
       [](Pair& p) {
         auto r = ASSERT_VALUE(p.controller->Seal(base::AsBytes("secret")));
         r[kSecureHeaderSize + 2] ^= 0x08;
         return r;
       },
       kAuthFailed},
      {"one flipped tag bit",
       [](Pair& p) {
         auto r = ASSERT_VALUE(p.controller->Seal(base::AsBytes("secret")));
         r.back() ^= 0x80;
         return r;
       },
       kAuthFailed},
  };
  for (const auto& c : cases) {
    Pair p;
    base::Bytes record = c.record(p);
    auto got = p.companion->Open(record);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().Message(), c.error) << c.what;
    ExpectClosed(*p.companion);
    // A valid record afterwards changes nothing.
    Pair fresh;
    EXPECT_EQ(testkit::ErrorOf(
                  p.companion->Open(ASSERT_VALUE(fresh.controller->Seal(base::AsBytes("late")))))
                  .Message(),
              kReceiveRejected);
  }
}

TEST(SecureChannel, PlaintextSizes) {
  {
    Pair p;
    base::Bytes largest(kMaxSecurePlaintext, 0x42);
    auto record = ASSERT_VALUE(p.controller->Seal(largest));
    EXPECT_EQ(record.size(), 65536u);
    EXPECT_TRUE(cspwire::EncodeFrame(cspwire::KindLoginSecure, record));
    auto back = ASSERT_VALUE(p.companion->Open(record));
    EXPECT_EQ(base::ToBytes(back.view()), largest);
  }
  struct Case {
    std::size_t size;
    std::string_view error;
  } cases[] = {{0, kSendRejected},
               {kMaxSecurePlaintext + 1, "invalid link_login_v1 secure header"},
               {65536, "invalid link_login_v1 secure header"},
               {65537, kSendRejected}};
  for (const auto& c : cases) {
    Pair p;
    auto got = p.controller->Seal(base::Bytes(c.size, 1));
    ASSERT_FALSE(got) << c.size;
    EXPECT_EQ(got.error().Message(), c.error) << c.size;
    ExpectClosed(*p.controller);
  }
}

TEST(SecureChannel, EmptyRecordIsAcceptedByOpen) {
  // Seal never makes one, but a 16-byte ciphertext is a valid record.
  Pair p;
  LoginSecureHeader h;
  h.Version = 1;
  h.ChannelID = p.keys.ChannelID;
  h.Direction = 0;
  h.CiphertextLength = 16;
  auto ad = ASSERT_VALUE(LoginSecureAD(p.hash, h));
  auto sealed = ASSERT_VALUE(base::crypto::AeadSeal(base::crypto::AeadAlgorithm::kChaCha20Poly1305,
                                                    p.keys.InitiatorToResponder.view(),
                                                    ASSERT_VALUE(h.Nonce()), ad, {}));
  auto record = ASSERT_VALUE(EncodeLoginSecurePayload(h, sealed));
  auto got = p.companion->Open(record);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  EXPECT_FALSE(p.companion->closed());
}

TEST(SecureChannel, RecordLimit) {
  Pair p;
  testkit::SecureChannelPeer::SetSequences(*p.controller, kSecureRecordLimit - 1, 0);
  testkit::SecureChannelPeer::SetSequences(*p.companion, 0, kSecureRecordLimit - 1);
  auto last = ASSERT_VALUE(p.controller->Seal(base::AsBytes("last")));
  EXPECT_EQ(Text(ASSERT_VALUE(p.companion->Open(last))), "last");
  EXPECT_EQ(testkit::ErrorOf(p.controller->Seal(base::AsBytes("one more"))).Message(),
            kSendRejected);
  ExpectClosed(*p.controller);
  EXPECT_EQ(testkit::ErrorOf(p.companion->Open(last)).Message(), kReceiveRejected);
  ExpectClosed(*p.companion);
}

TEST(SecureChannel, CloseIsFinalAndRepeatable) {
  Pair p;
  p.companion->Close();
  p.companion->Close();
  ExpectClosed(*p.companion);
}

TEST(SecureChannel, ConcurrentReaderAndWriter) {
  Pair p;
  auto [a, b] = testkit::SocketPair();
  constexpr int kRecords = 200;
  // The companion writes from one task and reads from another. On these threads
  // ASSERT_TRUE ends only the thread's function.
  std::jthread writer([&, w = a.get()] {
    for (int i = 0; i < kRecords; ++i) {
      auto r = p.companion->Seal(base::Bytes(1000, static_cast<std::uint8_t>(i)));
      ASSERT_TRUE(r) << r.error();
      ASSERT_FALSE(cspwire::WriteFrame(w, cspwire::KindLoginSecure, *r));
    }
  });
  auto [c, d] = testkit::SocketPair();
  std::jthread feeder([&, w = c.get()] {
    for (int i = 0; i < kRecords; ++i) {
      auto r = p.controller->Seal(base::Bytes(1000, static_cast<std::uint8_t>(i)));
      ASSERT_TRUE(r) << r.error();
      ASSERT_FALSE(cspwire::WriteFrame(w, cspwire::KindLoginSecure, *r));
    }
  });
  std::jthread reader([&, r = d.get()] {
    for (int i = 0; i < kRecords; ++i) {
      auto f = cspwire::ReadExpectedFrame(r, cspwire::KindLoginSecure);
      ASSERT_TRUE(f) << f.error();
      auto plain = p.companion->Open(f->Payload);
      ASSERT_TRUE(plain) << plain.error();
      ASSERT_EQ(plain->data()[0], static_cast<std::uint8_t>(i));
    }
  });
  for (int i = 0; i < kRecords; ++i) {
    auto f = ASSERT_VALUE(cspwire::ReadExpectedFrame(b.get(), cspwire::KindLoginSecure));
    auto plain = ASSERT_VALUE(p.controller->Open(f.Payload));
    ASSERT_EQ(plain.data()[999], static_cast<std::uint8_t>(i));
  }
}

}  // namespace
}  // namespace csplogin
