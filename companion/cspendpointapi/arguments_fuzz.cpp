// Arbitrary bytes as the arguments of an endpoint catalog operation. The first
// byte picks the reader (poll, confirm, acknowledgement); the rest is the
// arguments text. Whatever a reader accepts must lie within its ranges and
// within the bounded JSON limit.
//
// Run with -max_len=60002 (the selector, the bounded JSON limit and one byte
// past it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/cspapplication/json.h"
#include "companion/cspendpointapi/challenge.h"
#include "companion/cspendpointapi/documents.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspendpointapi;
using fuzzsupport::Require;
using fuzzsupport::SpacedTo;

constexpr std::uint8_t kPoll = 0, kConfirm = 1, kAck = 2;

bool Accepts(std::uint8_t reader, std::string_view text) {
  switch (reader % 3) {
    case kPoll:
      return bool(readPollArguments(text));
    case kConfirm:
      return bool(readConfirmArguments(text));
    default:
      return bool(readAckArguments(text));
  }
}

// Arguments each reader accepts, at the ends of their integer ranges and at
// the byte bound, and the same one past each end; each seed is checked to be
// what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  constexpr std::size_t kBound = cspapplication::kMaxJSONBytes;
  auto confirmWith = [](std::string_view digest) {
    return R"({"catalog_digest":")" + std::string(digest) +
           R"(","catalog_version":3,"confirmation_challenge":"c","confirmation_epoch":"e",)"
           R"("confirmation_sequence":9007199254740991})";
  };
  const std::string confirm = confirmWith("sha256:00");
  // The digest text is free, so it fills the confirmation up to the bound.
  const std::string confirmAtBound = confirmWith(std::string(kBound - confirmWith("").size(), 'd'));
  const struct {
    const char* name;
    std::uint8_t reader;
    std::string text;
    bool accepted;
  } rows[] = {
      {"poll", kPoll, R"({"after_event_sequence":0})", true},
      {"poll-largest", kPoll, R"({"after_event_sequence":9007199254740991,"limit":128})", true},
      {"poll-past-sequence", kPoll, R"({"after_event_sequence":9007199254740992})", false},
      {"poll-past-limit", kPoll, R"({"after_event_sequence":1,"limit":129})", false},
      {"poll-limit-zero", kPoll, R"({"after_event_sequence":1,"limit":0})", false},
      {"poll-at-bound", kPoll, SpacedTo(R"({"after_event_sequence":1,"limit":1})", kBound), true},
      {"poll-past-bound", kPoll, SpacedTo(R"({"after_event_sequence":1,"limit":1})", kBound + 1),
       false},
      {"confirm", kConfirm, confirm, true},
      {"confirm-at-bound", kConfirm, confirmAtBound, true},
      {"confirm-past-bound", kConfirm, SpacedTo(confirmAtBound, kBound + 1), false},
      {"ack", kAck, R"({"confirmation_epoch":"e","confirmation_sequence":0})", true},
      {"ack-at-bound", kAck,
       SpacedTo(R"({"confirmation_epoch":"e","confirmation_sequence":1})", kBound), true},
      {"ack-past-bound", kAck,
       SpacedTo(R"({"confirmation_epoch":"e","confirmation_sequence":1})", kBound + 1), false},
  };
  for (const auto& row : rows) {
    Require(Accepts(row.reader, row.text) == row.accepted, row.name);
    seeds.Add(row.name, row.reader, base::AsBytes(row.text));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool inBound = text.size() <= cspapplication::kMaxJSONBytes;
  switch (data[0] % 3) {
    case kPoll:
      if (auto a = readPollArguments(text)) {
        Require(inBound, "poll arguments past the bound");
        Require(a->Limit >= 1 && a->Limit <= 128 && a->AfterEventSequence <= kMaxSafeInteger,
                "poll arguments in range");
      }
      break;
    case kConfirm:
      if (auto a = readConfirmArguments(text)) {
        Require(inBound, "confirm arguments past the bound");
        Require(a->CatalogVersion <= kMaxSafeInteger && a->ConfirmationSequence <= kMaxSafeInteger,
                "confirm arguments in range");
      }
      break;
    default:
      if (auto a = readAckArguments(text)) {
        Require(inBound, "ack arguments past the bound");
        Require(a->ConfirmationSequence <= kMaxSafeInteger, "ack arguments in range");
      }
      break;
  }
  return 0;
}
