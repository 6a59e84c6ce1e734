// A relay protocol 1 connection as the companion reads it, on arbitrary relay
// bytes over an in-memory stream: the relay's reply line after the
// registration, then envelopes read through the Connection. The first byte
// picks how the reply is judged (no local product, a local product whose
// admission wants the relay's acknowledgement, or no reply at all as on a
// direct connection) and the connection's maximum; the next four bytes are
// the reads, in order (the awaited kind and Read, ReadPayload or
// ReadSecureFrame); the rest is what the relay sends. Properties:
//   - a reply line is read up to its first line feed and never past 12288
//     bytes; without a local product only "OK" registers, with one only an
//     acknowledgement the admission verifies, and an "ERR " line is always a
//     registration error;
//   - each read agrees with the envelope rules run over the same frames:
//     keepalives are skipped, an envelope of another kind or version or with
//     no payload is refused and leaves the connection open, a payload that
//     does not fit the reader is refused and leaves it open, a frame error
//     closes the connection with that error and every later read is refused;
//   - the frame reader and the envelope decoder, on their own, keep to the
//     maximum.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/io.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspproductrelease/release.h"
#include "companion/framedrelay/connection.h"
#include "companion/framedrelay/dial.h"
#include "companion/internetrelay/frame.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"
#include "testkit/trust_factory.h"

namespace {

using fuzzsupport::Require;
using namespace framedrelay;

// The relay's bytes, handed out a few at a time so lines and frames arrive split.
class MemoryConn final : public cspcarrier::Conn {
 public:
  explicit MemoryConn(base::ByteView in) : reader_(in) {}
  base::IOResult Read(base::MutableByteView buf) override {
    return reader_.Read(buf.first(std::min<std::size_t>(buf.size(), 61)));
  }
  base::IOResult Write(base::ByteView data) override { return {std::int64_t(data.size()), {}}; }
  base::Error Close() override { return {}; }
  base::Error CloseWrite() override { return {}; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return {}; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return {}; }

 private:
  base::MemoryReader reader_;
};

struct Fixture {
  testkit::TrustFactory trust;
  std::optional<cspproductadmission::Admission> companion;
  std::string acknowledgement;

  Fixture() {
    companion = Admission("qs-companion", 7, {{"qs-relay", 5}});
    acknowledgement = Admission("qs-relay", 5, {{"qs-companion", 2}}).Acknowledgement().value();
  }
  cspproductadmission::Admission Admission(std::string_view product, std::uint64_t release,
                                           std::vector<cspproductrelease::Requirement> partners) {
    auto envelope = trust.SignRelease(
        "manufacturer", trust.ReleaseBody("manufacturer", product, release, partners));
    auto verified = cspproductrelease::Verify(envelope, trust.PublicKey("manufacturer")).value();
    std::vector<base::Bytes> keys{base::ToBytes(trust.PublicKey("manufacturer"))};
    return cspproductadmission::New(verified, keys).value();
  }
};

const Fixture& TheFixture() {
  static const Fixture* fixture = new Fixture();
  return *fixture;
}

// The largest input (the target's max_len): a selector, four reads, a reply
// line at its bound and three frames under a 4096-byte maximum.
constexpr std::int64_t kMaxInput = 5 + std::int64_t(kMaxReplyLine) + 3 * (4 + 4096);

enum Reply : std::uint8_t { kPlainReply, kAdmissionReply, kNoReply };
constexpr std::int64_t kMaxima[] = {64, 256, 4096, 0};

constexpr std::string_view kKinds[] = {kKindOffer,        kKindClientHello, kKindServerHello,
                                       kKindClientFinish, kKindSecureFrame, kKindKeepalive};

// The record a Read decodes a payload into.
struct Hello {
  std::optional<std::string> nonce;
  std::optional<std::uint64_t> version;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&Hello::nonce>("nonce"),
                                cspwire::JSONMember<&Hello::version>("version"));
  }
};

enum Flavour { kRead, kReadPayload, kReadSecureFrame };

// What a read of `kind` must give, from the frames that follow in `model`:
// the payload, or the error, and whether the connection closes.
struct Expected {
  std::optional<std::string> payload;
  base::Error err;
  bool closes = false;
};

Expected Model(base::MemoryReader& model, std::int64_t maximum, std::string_view kind,
               Flavour flavour) {
  const std::int64_t bound = internetrelay::EffectiveMaximum(maximum);
  for (;;) {
    auto frame = internetrelay::ReadFrame(model, bound);
    if (!frame) return {std::nullopt, frame.error(), true};
    auto envelope = DecodeEnvelope(*frame, std::size_t(bound));
    if (!envelope || envelope->version != 1 || envelope->payload.empty())
      return {std::nullopt, ErrEnvelopeBinding};
    if (envelope->kind == kKindKeepalive) continue;
    if (envelope->kind != kind) return {std::nullopt, ErrEnvelopeBinding};
    bool fits = true;
    if (flavour == kRead) {
      Hello hello;
      fits = !cspwire::DecodeJSONObject(envelope->payload, std::size_t(bound), hello);
    } else if (flavour == kReadSecureFrame) {
      fits = !cspwire::RequireJSONObjectFields(envelope->payload, std::size_t(bound),
                                               kSecureFrameMembers);
    }
    if (!fits) return {std::nullopt, ErrEnvelopePayload};
    return {std::move(envelope->payload), {}};
  }
}

base::Result<std::string> ReadOnce(Connection& conn, std::string_view kind, Flavour flavour) {
  const auto ctx = base::Context::Background();
  if (flavour == kReadPayload) return conn.ReadPayload(ctx, kind);
  if (flavour == kReadSecureFrame) return conn.ReadSecureFrame(ctx);
  Hello hello;
  if (base::Error err = conn.Read(ctx, kind, hello)) return base::Fail(err);
  return std::string();  // the model's payload is not compared for a decoded read
}

// The reply line through the registration's reader, judged. False when the
// relay refused (the dial closes the stream then).
bool Registered(cspcarrier::BufferedReader& reader, Reply reply, base::ByteView stream,
                std::size_t& consumed) {
  auto line = readBoundedRegistrationLine(reader, kMaxReplyLine);
  if (!line) {
    if (base::Is(line.error(), ErrLineTooLong)) {
      Require(stream.size() >= kMaxReplyLine &&
                  fuzzsupport::Text(stream.first(kMaxReplyLine)).find('\n') == std::string::npos,
              "reply line cut short before its bound");
    } else {
      Require(fuzzsupport::Text(stream).find('\n') == std::string::npos,
              "reply line with its line feed not read");
    }
    return false;
  }
  const std::string_view text = *line;
  Require(!text.empty() && text.size() <= kMaxReplyLine && text.find('\n') == text.size() - 1 &&
              fuzzsupport::Text(stream).starts_with(text),
          "reply line is not the relay's bytes up to the first line feed");
  consumed = text.size();
  const auto* admission = reply == kAdmissionReply ? &*TheFixture().companion : nullptr;
  base::Error err = judgeReply(text, admission);
  if (text.starts_with("ERR "))
    Require(base::As<RegistrationError>(err) != nullptr, "ERR line not a registration error");
  if (!admission) {
    Require(!err == (text == "OK\n"), "a reply other than OK registered");
  } else if (!err) {
    Require(!admission->VerifyRelayAcknowledgement(text), "reply registered unverified");
  } else {
    Require(base::As<RegistrationError>(err) || base::As<cspproductadmission::Rejection>(err),
            "refused acknowledgement is neither a registration error nor a rejection");
  }
  return !err;
}

void Frames(base::ByteView stream) {
  constexpr std::int64_t kMaximum = 4096;
  base::MemoryReader reader(stream);
  for (;;) {
    auto body = internetrelay::ReadFrame(reader, kMaximum);
    if (!body) break;
    Require(!body->empty() && std::int64_t(body->size()) <= kMaximum, "frame outside its bounds");
    auto envelope = DecodeEnvelope(*body, std::size_t(kMaximum));
    if (envelope)
      Require(envelope->payload.size() <= body->size(), "payload larger than its frame");
  }
}

base::Bytes Frame(std::string_view body) {
  base::MemoryWriter w;
  Require(!internetrelay::WriteFrame(w, base::AsBytes(body), std::int64_t(body.size())),
          "seed frame not written");
  return w.bytes();
}

base::Bytes Input(std::uint8_t first, std::initializer_list<std::uint8_t> reads,
                  std::string_view reply, std::initializer_list<base::Bytes> frames) {
  base::Bytes out{first};
  out.insert(out.end(), reads.begin(), reads.end());
  out.resize(5, 0);
  out.insert(out.end(), reply.begin(), reply.end());
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

std::uint8_t First(Reply reply, std::size_t maximumIndex) {
  return static_cast<std::uint8_t>(reply | (maximumIndex << 2));
}
std::uint8_t ReadOf(std::size_t kindIndex, Flavour flavour) {
  return static_cast<std::uint8_t>(kindIndex | (flavour << 3));
}

// Envelopes the rules accept and each kind of refusal, frames at the maximum,
// and reply lines of every verdict, at their bound and one byte past it.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string keepalive = EncodeEnvelope(kKindKeepalive, "{}");
  const std::string offer = EncodeEnvelope(kKindOffer, R"({"nonce":"n-1","version":1})");
  const std::string secure = EncodeEnvelope(
      kKindSecureFrame,
      R"({"version":1,"profile":"p","session_id":"s","request_id":"r","direction":"d",)"
      R"("sequence":1,"category":"c","deadline_unix_ms":1,"ciphertext_length":1,"ciphertext":"AA"})");
  const std::uint8_t readOffer = ReadOf(0, kRead), payloadOffer = ReadOf(0, kReadPayload),
                     readSecure = ReadOf(4, kReadSecureFrame);
  seeds.Add("ok-offer-keepalive-secure",
            Input(First(kPlainReply, 3), {readOffer, readSecure, payloadOffer}, "OK\n",
                  {Frame(keepalive), Frame(offer), Frame(keepalive), Frame(secure), Frame(offer)}));
  seeds.Add("acknowledged-offer",
            Input(First(kAdmissionReply, 2), {payloadOffer, readOffer},
                  TheFixture().acknowledgement, {Frame(offer), Frame(keepalive)}));
  seeds.Add("direct-refusals",
            Input(First(kNoReply, 2), {readOffer, readOffer, readOffer, readOffer}, "",
                  {Frame(EncodeEnvelope(kKindClientHello, "{}")),
                   Frame(R"({"version":2,"kind":"offer","payload":{}})"),
                   Frame(R"({"version":1,"kind":"offer","payload":null})"),
                   Frame(EncodeEnvelope(kKindOffer, R"({"other":1})"))}));
  // An envelope of exactly the maximum, then a length one above it.
  std::string fits = EncodeEnvelope(kKindOffer, R"({"nonce":""})");
  fits =
      EncodeEnvelope(kKindOffer, R"({"nonce":")" + std::string(256 - fits.size(), 'x') + R"("})");
  base::Bytes over{0, 0, 1, 1};
  seeds.Add("maximum",
            Input(First(kNoReply, 1), {payloadOffer, payloadOffer}, "", {Frame(fits), over}));
  seeds.Add("zero-length", Input(First(kPlainReply, 0), {payloadOffer, payloadOffer}, "OK\n",
                                 {base::Bytes{0, 0, 0, 0}}));
  seeds.Add("reply-unavailable",
            Input(First(kPlainReply, 0), {}, "ERR registration unavailable\n", {}));
  seeds.Add("reply-expired-space",
            Input(First(kPlainReply, 0), {}, "ERR registration expired \n", {}));
  // Reply lines at the 12288-byte bound, with and one byte past it.
  seeds.Add("reply-at-bound", Input(First(kAdmissionReply, 0), {},
                                    "OK " + std::string(kMaxReplyLine - 4, 'A') + "\n", {}));
  seeds.Add("reply-past-bound", Input(First(kAdmissionReply, 0), {},
                                      "OK " + std::string(kMaxReplyLine - 3, 'A') + "\n", {}));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Frames(base::ByteView(data, size));
  (void)judgeReply(base::AsString(base::ByteView(data, size)), nullptr);

  fuzzsupport::Input in(data, size);
  const std::uint8_t first = in.Byte();
  const Reply reply = static_cast<Reply>((first & 3) % 3);
  const std::int64_t maximum = kMaxima[(first >> 2) & 3];
  base::ByteView reads = in.Take(4);
  const base::ByteView stream = in.Rest();

  auto conn = std::make_shared<MemoryConn>(stream);
  // A direct connection reads through a reader of its maximum and the length,
  // a dialled one through the registration's 2 MiB reader. A reader larger
  // than the input reads it alike whatever its size, so the 2 MiB ones are
  // cut to the input's bound, which keeps runs fast.
  const std::int64_t readerBound =
      reply == kNoReply ? internetrelay::EffectiveMaximum(maximum) + 4 : kDialledReaderSize;
  const std::size_t capacity =
      std::size_t(std::clamp<std::int64_t>(readerBound, 16, kMaxInput + 4));
  auto reader = std::make_unique<cspcarrier::BufferedReader>(*conn, capacity);
  std::size_t consumed = 0;
  if (reply != kNoReply && !Registered(*reader, reply, stream, consumed)) return 0;

  Connection connection(conn, std::move(reader), maximum, reply == kNoReply, base::SharedTimers());
  base::MemoryReader model(stream.subspan(consumed));
  bool closed = false;
  for (std::uint8_t r : reads) {
    const std::string_view kind = kKinds[(r & 7) % std::size(kKinds)];
    const Flavour flavour = static_cast<Flavour>((r >> 3) % 3);
    const std::string_view awaited = flavour == kReadSecureFrame ? kKindSecureFrame : kind;
    auto got = ReadOnce(connection, kind, flavour);
    if (closed) {
      Require(!got && base::Is(got.error(), ErrConnectionUnavailable),
              "closed connection read again");
      continue;
    }
    Expected want = Model(model, maximum, awaited, flavour);
    if (want.payload) {
      Require(got.has_value(), "envelope the rules accept was refused");
      if (flavour != kRead) Require(*got == *want.payload, "payload other than the envelope's");
    } else {
      Require(!got && got.error().SameAs(want.err), "read refused otherwise than the rules say");
    }
    Require(connection.Done().Notified() == want.closes,
            "connection closed otherwise than the rules say");
    if (want.closes)
      Require(connection.Err().SameAs(want.err), "closed connection keeps another error");
    closed = want.closes;
  }
  return 0;
}
