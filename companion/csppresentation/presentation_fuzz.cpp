// Arbitrary bytes as a presentation package, as an account service reply and
// as a stream of fragments. A package that parses must cut into fragments that
// reassemble to the same bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.h"
#include "companion/csppresentation/csppresentation.h"
#include "fuzz/support/seeds.h"

namespace {

constexpr std::string_view kRequestID = "0f8e2a3c-51b7-4d29-9e6a-3b1c7d5e9f20";

void CheckPackage(const csppresentation::Package& package) {
  auto fragments = package.Fragments();
  if (!fragments || fragments->empty() || fragments->size() > 16) __builtin_trap();
  auto assembler = csppresentation::NewAssembler(package.SHA256());
  for (std::size_t i = 0; i < fragments->size(); ++i) {
    auto added = assembler.Add((*fragments)[i]);
    if (!added || added->complete != (i + 1 == fragments->size())) __builtin_trap();
    if (added->complete && added->package.Bytes() != package.Bytes()) __builtin_trap();
  }
  if (!package.UnverifiedContents()) __builtin_trap();
}

// A compact-shaped presentation of `bytes` characters.
std::string Compact(std::size_t bytes) {
  std::string text(bytes, 'p');
  text[bytes / 3] = '.';
  text[2 * bytes / 3] = '.';
  return text;
}

std::string Reply(std::string_view presentation, base::ByteView avatar, base::ByteView logo) {
  return R"({"version":1,"request_id":")" + std::string(kRequestID) + R"(","presentation":")" +
         std::string(presentation) + R"(","images":{"avatar":")" + base::EncodeBase64url(avatar) +
         R"(","company_logo":")" + base::EncodeBase64url(logo) + R"("}})";
}

// The largest package (a presentation and both pictures at their bounds), its
// fragments behind its digest, and replies at the reply bound and a byte over.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  using namespace csppresentation;
  const base::Bytes picture(kMaxImageBytes, 0x50);
  auto largest = New(Compact(kMaxPresentationBytes), base::NullableBytes(picture),
                     base::NullableBytes(picture))
                     .value();
  seeds.Add("package-largest", largest.Bytes());
  auto digest = largest.SHA256();
  base::Bytes stream(digest.begin(), digest.end());
  for (const auto& fragment : largest.Fragments().value()) {
    base::Bytes field = fuzzsupport::FieldOf(fragment);
    stream.insert(stream.end(), field.begin(), field.end());
  }
  seeds.Add("fragments-largest", stream);
  // Both pictures in full make the reply longer than its bound: the logo loses
  // whole base64url groups until only a few bytes remain over it (each group
  // of 3 bytes is 4 characters), and the presentation loses those.
  std::string reply = Reply(Compact(kMaxPresentationBytes), picture, picture);
  const std::size_t groups = (reply.size() - kMaxResponseBytes) / 4 - 1;
  const base::ByteView logo = base::ByteView(picture).first(kMaxImageBytes - 3 * groups);
  const std::size_t rest =
      Reply(Compact(kMaxPresentationBytes), picture, logo).size() - kMaxResponseBytes;
  seeds.Add("reply-at-bound",
            base::AsBytes(Reply(Compact(kMaxPresentationBytes - rest), picture, logo)));
  seeds.Add("reply-over-bound",
            base::AsBytes(Reply(Compact(kMaxPresentationBytes - rest + 1), picture, logo)));
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ByteView input(data, size);
  if (auto package = csppresentation::Parse(input)) CheckPackage(*package);
  if (auto package = csppresentation::ParseResponse(input, kRequestID)) CheckPackage(*package);

  // Fragments: the first 32 bytes are the announced digest, then each fragment
  // is preceded by its length in two bytes.
  if (size >= 32) {
    auto assembler = csppresentation::NewAssembler(input.first(32));
    std::size_t pos = 32;
    while (pos + 2 <= size) {
      std::size_t n = (std::size_t(input[pos]) << 8) | input[pos + 1];
      pos += 2;
      n = std::min(n, size - pos);
      auto added = assembler.Add(input.subspan(pos, n));
      pos += n;
      if (!added) {
        if (!assembler.finished() || assembler.collected() != 0) __builtin_trap();
        break;
      }
      if (added->complete) {
        auto digest = added->package.SHA256();
        if (!std::equal(digest.begin(), digest.end(), input.begin())) __builtin_trap();
        break;
      }
    }
  }
  return 0;
}
