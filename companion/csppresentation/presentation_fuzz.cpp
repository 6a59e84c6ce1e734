// Arbitrary bytes as a presentation package, as an account service reply and
// as a stream of fragments. A package that parses must cut into fragments that
// reassemble to the same bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "companion/csppresentation/csppresentation.h"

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

}  // namespace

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
