#include "companion/cspapplication/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "companion/cspapplication/digest.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/known_answers_testing.h"
#include "companion/cspwire/cbor.h"
#include "testkit/error_assert.h"

namespace cspapplication {
namespace {

using base::AsBytes;
using base::Bytes;

TEST(Envelope, KnownAnswers) {
  auto known = testing_util::KnownAnswers();
  base::Result<Bytes> request =
      Encode(KindRequest, "req-1", MethodCall, AsBytes("{\"x\":1}"), "", "");
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(*request, known["envelope_request"]);
  base::Result<Bytes> error = Encode(KindResponse, "req-1", MethodCall, {}, "BACKPRESSURE",
                                     "Channel is busy; retry later.");
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(*error, known["envelope_error"]);

  base::Result<Message> decoded = Decode(known["envelope_error"]);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(
      *decoded,
      (Message{
          KindResponse, "req-1", MethodCall, {}, "BACKPRESSURE", "Channel is busy; retry later."}));
}

TEST(Envelope, SizeBounds) {
  const std::string id(128, 'r');
  const Bytes payload(kMaxPayloadBytes, '7');
  base::Result<Bytes> largest = Encode(KindResponse, id, MethodCall, payload, "", "");
  ASSERT_TRUE(largest) << largest.error();
  ASSERT_EQ(largest->size(), kMaxEnvelopeBytes);
  base::Result<Message> back = Decode(*largest);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Payload, payload);
  EXPECT_EQ(back->RequestID, id);

  Bytes longer = *largest;
  longer.push_back(0);
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Decode(longer)), ErrEnvelopeRejected));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Decode({})), ErrEnvelopeRejected));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Encode(KindResponse, id, MethodCall,
                                                       Bytes(kMaxPayloadBytes + 1, '7'), "", "")),
                               ErrMessageRejected));
}

TEST(Envelope, MessageRules) {
  const Bytes body = base::ToBytes("{}");
  struct Case {
    std::uint64_t kind;
    std::string id;
    std::uint64_t method;
    Bytes payload;
    std::string code, message;
    base::Error want;
  } cases[] = {
      {KindRequest, "r", MethodDiscovery, body, "", "", {}},
      {KindRequest, std::string(128, 'a'), MethodRuntimeLease, body, "", "", {}},
      {KindRequest, std::string(129, 'a'), MethodCall, body, "", "", ErrMessageRejected},
      {KindRequest, "", MethodCall, body, "", "", ErrMessageRejected},
      {KindRequest, "a b", MethodCall, body, "", "", ErrMessageRejected},
      {KindRequest, "ab\n", MethodCall, body, "", "", ErrMessageRejected},
      {KindRequest, "A.z_0:9-", MethodCall, body, "", "", {}},
      {3, "r", MethodCall, body, "", "", ErrMessageRejected},
      {KindRequest, "r", 0, body, "", "", ErrMessageRejected},
      {KindRequest, "r", 8, body, "", "", ErrMessageRejected},
      {KindRequest, "r", MethodCall, {}, "", "", ErrRequestRejected},
      {KindRequest, "r", MethodCall, body, "BACKPRESSURE", "", ErrRequestRejected},
      {KindResponse, "r", MethodCall, {}, "BACKPRESSURE", "Channel is busy; retry later.", {}},
      {KindResponse,
       "r",
       MethodCall,
       {},
       "BACKPRESSURE",
       "Channel is busy.",
       ErrErrorResponseRejected},
      {KindResponse,
       "r",
       MethodCall,
       {},
       "NOPE",
       "Request was rejected.",
       ErrErrorResponseRejected},
      {KindResponse, "r", MethodCall, body, "INVALID_REQUEST", "Request was rejected.",
       ErrErrorResponseRejected},
      {KindResponse, "r", MethodCall, {}, "", "Request was rejected.", ErrErrorResponseRejected},
      {KindResponse, "r", MethodCall, {}, "", "", ErrResponseRejected},
  };
  for (const Case& c : cases) {
    base::Error err = validateMessage(c.kind, c.id, c.method, c.payload, c.code, c.message);
    if (c.want) {
      EXPECT_TRUE(testkit::IsError(err, c.want)) << c.id << " " << c.code << " " << c.message;
    } else {
      EXPECT_FALSE(err) << err << " " << c.id;
    }
  }
  for (const ApplicationError& row : ApplicationErrors())
    EXPECT_FALSE(validateMessage(KindResponse, "r", MethodCall, {}, row.Code, row.Message))
        << row.Code;
}

// Hand-made CBOR maps around a valid request: only the canonical bytes of a
// valid message decode.
TEST(Envelope, DecodeIsExact) {
  auto head = [](std::uint8_t pairs) {
    Bytes b{std::uint8_t(0xA0 | pairs), 0x01, 0x01, 0x02, 0x73};
    for (char c : kEnvelopeProfile) b.push_back(std::uint8_t(c));
    b.insert(b.end(), {0x03, 0x01, 0x04, 0x61, 'r', 0x05, 0x01});
    return b;
  };
  Bytes valid = head(6);
  valid.insert(valid.end(), {0x06, 0x42, '{', '}'});
  ASSERT_TRUE(Decode(valid)) << testkit::ErrorOf(Decode(valid));

  Bytes emptyKey7 = head(7);
  emptyKey7.insert(emptyKey7.end(), {0x06, 0x42, '{', '}', 0x07, 0x60});
  // An error response whose empty payload is h'' instead of null: a second
  // encoding of a valid message.
  base::Result<Bytes> errorResponse =
      Encode(KindResponse, "r", MethodCall, {}, "BACKPRESSURE", "Channel is busy; retry later.");
  ASSERT_TRUE(errorResponse) << errorResponse.error();
  Bytes emptyBytes = *errorResponse;
  const Bytes nullPayload{0x06, 0xF6};
  auto at =
      std::search(emptyBytes.begin(), emptyBytes.end(), nullPayload.begin(), nullPayload.end());
  ASSERT_NE(at, emptyBytes.end());
  at[1] = 0x40;
  Bytes trailing = valid;
  trailing.push_back(0x00);
  Bytes version2 = valid;
  version2[2] = 0x02;
  Bytes profile = valid;
  profile[5] = 'L';
  for (const Bytes& bad : {emptyKey7, emptyBytes, trailing, version2, profile})
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(Decode(bad)), ErrEnvelopeRejected))
        << base::ToHex(bad);
}

TEST(Envelope, KeysPresent) {
  auto keys = [](const Bytes& envelope) { return int(envelope[0] & 0x1F); };
  auto error =
      Encode(KindResponse, "r", MethodCall, {}, "INVALID_REQUEST", "Request was rejected.");
  auto normal = Encode(KindResponse, "r", MethodCall, AsBytes("{}"), "", "");
  ASSERT_TRUE(error && normal);
  EXPECT_EQ(keys(*error), 8);
  EXPECT_EQ(keys(*normal), 6);
}

TEST(Digest, KnownAnswerAndGoldenPrefix) {
  auto known = testing_util::KnownAnswers();
  AttachmentKey attachment;
  std::copy(known["digest_attachment"].begin(), known["digest_attachment"].end(),
            attachment.begin());
  const std::string operation(base::AsString(known["digest_operation"]));
  // Spaced and out of order: canonicalised again before hashing.
  const std::string arguments = " { \"b\" : {\"c\":null}, \"a\" : [1.0, 25e-1, \"\\u00e9\"] } ";
  const Deadline deadline{kDeadlineExecuteBy, 1767225600000};
  base::Result<Bytes> input = digestInputBytes(operation, arguments, attachment, 7, deadline);
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(*input, known["digest_input"]);

  Bytes golden{0xA8, 0x01, 0x78, 0x1A};
  for (char c : kOperationRequestDomain) golden.push_back(std::uint8_t(c));
  golden.insert(golden.end(), {0x02, 0x76});
  for (char c : kAgentAPIVersion) golden.push_back(std::uint8_t(c));
  ASSERT_GE(input->size(), golden.size());
  EXPECT_EQ(Bytes(input->begin(), input->begin() + golden.size()), golden);
  Bytes key5{0x05, 0x58, 0x20};
  key5.insert(key5.end(), attachment.begin(), attachment.end());
  EXPECT_NE(std::search(input->begin(), input->end(), key5.begin(), key5.end()), input->end());

  auto digest = CanonicalRequestDigest(operation, arguments, attachment, 7, deadline);
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(Bytes(digest->begin(), digest->end()), known["digest"]);

  // Another deadline, attachment or grant version gives another digest.
  AttachmentKey other = attachment;
  other[0] ^= 1;
  for (auto changed : {CanonicalRequestDigest(operation, arguments, attachment, 7,
                                              {kDeadlineExecuteBy, 1767225600001}),
                       CanonicalRequestDigest(operation, arguments, other, 7, deadline),
                       CanonicalRequestDigest(operation, arguments, attachment, 8, deadline)}) {
    ASSERT_TRUE(changed) << changed.error();
    EXPECT_NE(*changed, *digest);
  }
}

TEST(Digest, RefusedInputs) {
  AttachmentKey attachment{};
  attachment[31] = 1;
  const Deadline ok{kDeadlineAcceptBy, 1};
  struct Case {
    std::string operation;
    AttachmentKey attachment;
    std::uint64_t grant;
    Deadline deadline;
  } cases[] = {
      {"op", AttachmentKey{}, 1, ok},
      {"op", attachment, 0, ok},
      {"op", attachment, kMaxSafeInteger + 1, ok},
      {"op", attachment, 1, {DeadlineKind{4}, 1}},
      {"op", attachment, 1, {DeadlineKind{0}, 1}},
      {"op", attachment, 1, {kDeadlineAcceptBy, 0}},
      {"op", attachment, 1, {kDeadlineAcceptBy, kMaxSafeInteger + 1}},
      {"Op", attachment, 1, ok},
      {"", attachment, 1, ok},
      {std::string(129, 'o'), attachment, 1, ok},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(CanonicalRequestDigest(
                                     c.operation, "{}", c.attachment, c.grant, c.deadline)),
                                 ErrDigestInput))
        << c.operation << " " << c.grant;
  }
  EXPECT_TRUE(CanonicalRequestDigest(std::string(128, 'o'), "{}", attachment, kMaxSafeInteger,
                                     {kDeadlineControllerWaitUntil, kMaxSafeInteger}));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(CanonicalRequestDigest("op", "[]", attachment, 1, ok)),
                       ErrArgumentsObjectRequired));
  // The re-read of canonical text does not apply the exact-integer rule.
  EXPECT_TRUE(CanonicalRequestDigest("op", R"({"big":295147905179352830000})", attachment, 1, ok));
}

}  // namespace
}  // namespace cspapplication
