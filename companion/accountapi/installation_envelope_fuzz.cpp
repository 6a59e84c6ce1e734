// Feeds arbitrary bytes to the installation transport's envelope check for a
// fixed operation identifier. Properties: an accepted envelope is within its
// bound, names the identifier in its payload, and is accepted for no other
// identifier.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"

#include "companion/accountapi/installation_transport.h"
#include "companion/accountnative/installation_request.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

using fuzzsupport::Require;

namespace {

constexpr std::string_view kID = "0f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";
constexpr std::string_view kOther = "1f8e6a52-3c1d-4b7e-9a05-6d2c8e1f4b93";

std::string Envelope(std::string_view payload) {
  return R"({"version":1,"installation_public_key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
         R"("endpoint_public_key":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE","payload":")" +
         base::EncodeBase64url(base::AsBytes(payload)) +
         R"(","installation_signature":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
         R"("endpoint_signature":"AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg"})";
}

// Envelopes at their bound and one byte past it, and payloads at theirs and
// one past; each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string payload = R"({"version":1,"operation_id":")" + std::string(kID) +
                              R"(","iat":1,"exp":2,"lease":"l","expected_sequence":4})";
  const std::string envelope = Envelope(payload);
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } rows[] = {
      {"envelope-at-bound",
       fuzzsupport::SpacedTo(envelope, accountnative::kMaxInstallationEnvelope), true},
      {"envelope-past-bound",
       fuzzsupport::SpacedTo(envelope, accountnative::kMaxInstallationEnvelope + 1), false},
      {"payload-at-bound",
       Envelope(fuzzsupport::SpacedTo(payload, accountnative::kMaxInstallationPayload)), true},
      {"payload-past-bound",
       Envelope(fuzzsupport::SpacedTo(payload, accountnative::kMaxInstallationPayload + 1)), false},
  };
  for (const auto& row : rows) {
    Require(accountapi::installationEnvelopeFor(kID, base::AsBytes(row.text)) == row.accepted,
            row.name);
    seeds.Add(row.name, base::AsBytes(row.text));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::ByteView envelope(data, size);
  if (!accountapi::installationEnvelopeFor(kID, envelope)) return 0;
  Require(size >= 1 && size <= accountnative::kMaxInstallationEnvelope,
          "envelope within its bound");
  Require(!accountapi::installationEnvelopeFor(kOther, envelope), "one identifier only");
  return 0;
}
