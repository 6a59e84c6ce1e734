// Binds arbitrary call payloads against a small fixed catalogue: a bound call
// carries canonical arguments that canonicalise to themselves and the digest
// of its own fields, and a failed-call document for its identifier validates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "companion/cspapplication/call.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/response.h"

namespace {

class Catalogue : public cspapplication::Dispatcher {
 public:
  base::Result<base::Bytes> Call(const base::Context&, const cspapplication::InternalCall&) override {
    return base::Fail("unused");
  }
  base::Result<base::Bytes> Catalog(const base::Context&, std::string_view) override {
    return base::Fail("unused");
  }
  base::Result<base::Bytes> Discovery(const base::Context&) override { return base::Fail("unused"); }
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Catalogue catalogue;
  static const cspapplication::BindingSnapshot snapshot = Snapshot();
  // Seeds put their deadlines near this instant.
  const base::WallTime now = base::WallTime::FromUnixMillis(1767225600000);
  auto call = cspapplication::BindCallRequest(base::ByteView(data, size), &catalogue, now, snapshot);
  if (!call) return 0;
  auto canonical = cspapplication::CanonicalizeArguments(call->CanonicalArguments);
  if (!canonical || *canonical != call->CanonicalArguments) __builtin_trap();
  auto digest = cspapplication::CanonicalRequestDigest(call->Request.Operation, call->CanonicalArguments,
                                                       call->AttachmentID, call->GrantVersion,
                                                       call->Deadline);
  if (!digest || *digest != call->CanonicalRequestDigest) __builtin_trap();
  auto failed = cspapplication::FailedCallPayload(call->Request.RequestID, "CALL_INVALID", "m",
                                                  "not_executed", false, now);
  if (!failed || cspapplication::ValidateCallResponse(*failed, call->Request.RequestID)) __builtin_trap();
  return 0;
}
