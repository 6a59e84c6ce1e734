// Binds arbitrary call payloads against a small fixed catalogue: a bound call
// carries canonical arguments that canonicalise to themselves and the digest
// of its own fields, and a failed-call document for its identifier validates.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/cspapplication/call.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/response.h"
#include "fuzz/support/seeds.h"

namespace {

class Catalogue : public cspapplication::Dispatcher {
 public:
  base::Result<base::Bytes> Call(const base::Context&,
                                 const cspapplication::InternalCall&) override {
    return base::Fail("unused");
  }
  base::Result<base::Bytes> Catalog(const base::Context&, std::string_view) override {
    return base::Fail("unused");
  }
  base::Result<base::Bytes> Discovery(const base::Context&) override {
    return base::Fail("unused");
  }
  std::optional<cspapplication::OperationPolicy> Operation(std::string_view name) override {
    if (name == "screen_read") return cspapplication::OperationPolicy{"read_only", true};
    if (name == "desktop_click") return cspapplication::OperationPolicy{"input", true};
    if (name == "operation_wait") return cspapplication::OperationPolicy{"observation", true};
    if (name == "mobile_companion_start") return cspapplication::OperationPolicy{"start", true};
    return std::nullopt;
  }
  base::Error ValidateArguments(std::string_view, std::string_view) override { return {}; }
};

cspapplication::BindingSnapshot Snapshot() {
  cspapplication::BindingSnapshot s;
  s.AttachmentID.fill(1);
  s.GrantVersion = 1;
  s.ConsentRecordHash.fill(2);
  s.EffectiveGrantHash.fill(3);
  s.BootGeneration.fill(4);
  s.ChannelSlotID.fill(5);
  s.ChannelGeneration = 1;
  return s;
}

// Seeds put their deadlines near this instant.
const base::WallTime kNow = base::WallTime::FromUnixMillis(1767225600000);

bool Binds(std::string_view payload) {
  static Catalogue catalogue;
  return bool(
      cspapplication::BindCallRequest(base::AsBytes(payload), &catalogue, kNow, Snapshot()));
}

// Calls at the payload bound and one byte past it, with their arguments
// filling it; each seed is checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const std::string read =
      R"({"request_id":"req-1","operation":"screen_read","arguments":{"b":1,"a":[1.0]}})";
  const std::string mutating =
      R"({"request_id":"req-2","operation":"desktop_click","arguments":{"x":3},)"
      R"("deadline":{"kind":"execute_by","unix_ms":1767225660000},"idempotency_key":"0123456789abcdef"})";
  // The arguments' one string grown until the whole payload has `size` bytes.
  auto filled = [](std::size_t size) {
    const std::string head =
        R"({"request_id":"req-3","operation":"screen_read","arguments":{"text":")";
    const std::string tail = R"("}})";
    return head + std::string(size - head.size() - tail.size(), 't') + tail;
  };
  const std::size_t bound = cspapplication::kMaxJSONBytes;
  const struct {
    const char* name;
    std::string text;
    bool accepted;
  } rows[] = {
      {"read-at-bound", fuzzsupport::SpacedTo(read, bound), true},
      {"read-past-bound", fuzzsupport::SpacedTo(read, bound + 1), false},
      {"mutating-at-bound", fuzzsupport::SpacedTo(mutating, bound), true},
      {"mutating-past-bound", fuzzsupport::SpacedTo(mutating, bound + 1), false},
      {"arguments-at-bound", filled(bound), true},
      {"arguments-past-bound", filled(bound + 1), false},
  };
  for (const auto& row : rows) {
    if (Binds(row.text) != row.accepted) {
      std::fprintf(stderr, "seed %s is not what its name says\n", row.name);
      std::abort();
    }
    seeds.Add(row.name, base::AsBytes(row.text));
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Catalogue catalogue;
  static const cspapplication::BindingSnapshot snapshot = Snapshot();
  const base::WallTime now = kNow;
  auto call =
      cspapplication::BindCallRequest(base::ByteView(data, size), &catalogue, now, snapshot);
  if (!call) return 0;
  auto canonical = cspapplication::CanonicalizeArguments(call->CanonicalArguments);
  if (!canonical || *canonical != call->CanonicalArguments) __builtin_trap();
  auto digest = cspapplication::CanonicalRequestDigest(call->Request.Operation,
                                                       call->CanonicalArguments, call->AttachmentID,
                                                       call->GrantVersion, call->Deadline);
  if (!digest || *digest != call->CanonicalRequestDigest) __builtin_trap();
  auto failed = cspapplication::FailedCallPayload(call->Request.RequestID, "CALL_INVALID", "m",
                                                  "not_executed", false, now);
  if (!failed || cspapplication::ValidateCallResponse(*failed, call->Request.RequestID))
    __builtin_trap();
  return 0;
}
