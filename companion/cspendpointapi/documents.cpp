#include "companion/cspendpointapi/documents.h"

#include <cmath>
#include <set>

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspendpointapi/challenge.h"
#include "companion/linkapi/call.h"

namespace cspendpointapi {
namespace {

using cspapplication::jsonKind;
using cspapplication::jsonValue;

// Members in the order written.
class ordered {
 public:
  ordered& String(std::string_view name, std::string_view value) {
    Name(name);
    cspapplication::AppendJSONString(out_, value);
    return *this;
  }
  ordered& Uint(std::string_view name, std::uint64_t value) {
    Name(name);
    out_ += std::to_string(value);
    return *this;
  }
  ordered& Bool(std::string_view name, bool value) {
    Name(name);
    out_ += value ? "true" : "false";
    return *this;
  }
  ordered& Written(std::string_view name, std::string_view json) {
    Name(name);
    out_ += json;
    return *this;
  }
  std::string Finish() { return out_ + "}"; }

 private:
  void Name(std::string_view name) {
    if (out_.size() > 1) out_ += ',';
    cspapplication::AppendJSONString(out_, name);
    out_ += ':';
  }
  std::string out_ = "{";
};

template <typename T, typename F>
std::string array(const std::vector<T>& items, F write) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += write(items[i]);
  }
  return out + "]";
}

std::string writeEntry(const cspendpointcatalog::Entry& e) {
  return ordered()
      .String("endpoint", e.Endpoint)
      .String("state", e.State)
      .String("reason", e.Reason)
      .Finish();
}

std::string writeEvent(const eventResult& e) {
  return ordered()
      .Uint("event_version", e.EventVersion)
      .String("event", e.Event)
      .String("attachment_id", e.AttachmentID)
      .String("boot_generation", e.BootGeneration)
      .Uint("event_sequence", e.EventSequence)
      .String("endpoint", e.Endpoint)
      .String("state", e.State)
      .String("reason", e.Reason)
      .Uint("previous_catalog_version", e.PreviousCatalogVersion)
      .Uint("catalog_version", e.CatalogVersion)
      .String("catalog_digest", e.CatalogDigest)
      .String("event_digest", e.EventDigest)
      .Uint("emitted_at_unix_ms", e.EmittedAtUnixMS)
      .Finish();
}

// The members of one arguments object by exact name; every name must be
// known and appear once (the reader refuses repeats).
base::Result<std::vector<cspapplication::jsonMember>> members(
    std::string_view json, std::initializer_list<std::string_view> known) {
  auto parsed = cspapplication::parseJSON(json, cspapplication::IntegerRule::kExactIntegers);
  if (!parsed || parsed->kind != jsonKind::kObject) return base::Fail(ErrArgumentsRejected);
  for (const auto& m : parsed->members)
    if (std::find(known.begin(), known.end(), m.name) == known.end())
      return base::Fail(ErrArgumentsRejected);
  return std::move(parsed->members);
}

const jsonValue* find(const std::vector<cspapplication::jsonMember>& ms, std::string_view name) {
  for (const auto& m : ms)
    if (m.name == name) return &m.value;
  return nullptr;
}

// A number whose value is an integer from `min` to `max` (the schema's
// integers: "3.0" and "3e0" are 3); within 2^53 − 1 the double is exact.
std::optional<std::uint64_t> integer(const jsonValue* v, std::uint64_t min, std::uint64_t max) {
  if (!v || v->kind != jsonKind::kNumber || !std::isfinite(v->number)) return std::nullopt;
  const double d = v->number == 0 ? 0.0 : v->number;  // "-0" is 0
  if (d < 0 || d != std::floor(d) || d > static_cast<double>(kMaxSafeInteger)) return std::nullopt;
  const auto n = static_cast<std::uint64_t>(d);
  if (n < min || n > max) return std::nullopt;
  return n;
}

std::optional<std::string> string(const jsonValue* v) {
  if (!v || v->kind != jsonKind::kString) return std::nullopt;
  return v->text;
}

}  // namespace

base::Result<pollArguments> readPollArguments(std::string_view json) {
  auto ms = members(json, {"after_event_sequence", "limit"});
  if (!ms) return base::Fail(ms.error());
  pollArguments out;
  auto after = integer(find(*ms, "after_event_sequence"), 0, kMaxSafeInteger);
  if (!after) return base::Fail(ErrArgumentsRejected);
  out.AfterEventSequence = *after;
  if (const jsonValue* limit = find(*ms, "limit")) {
    auto n = integer(limit, 1, 128);
    if (!n) return base::Fail(ErrArgumentsRejected);
    out.Limit = static_cast<int>(*n);
  }
  return out;
}

base::Result<confirmArguments> readConfirmArguments(std::string_view json) {
  auto ms = members(json, {"catalog_version", "catalog_digest", "confirmation_challenge",
                           "confirmation_epoch", "confirmation_sequence"});
  if (!ms) return base::Fail(ms.error());
  auto version = integer(find(*ms, "catalog_version"), 0, kMaxSafeInteger);
  auto digest = string(find(*ms, "catalog_digest"));
  auto challenge = string(find(*ms, "confirmation_challenge"));
  auto epoch = string(find(*ms, "confirmation_epoch"));
  auto sequence = integer(find(*ms, "confirmation_sequence"), 0, kMaxSafeInteger);
  if (!version || !digest || !challenge || !epoch || !sequence)
    return base::Fail(ErrArgumentsRejected);
  return confirmArguments{*version, *digest, *challenge, *epoch, *sequence};
}

base::Result<ackArguments> readAckArguments(std::string_view json) {
  auto ms = members(json, {"confirmation_epoch", "confirmation_sequence"});
  if (!ms) return base::Fail(ms.error());
  auto epoch = string(find(*ms, "confirmation_epoch"));
  auto sequence = integer(find(*ms, "confirmation_sequence"), 0, kMaxSafeInteger);
  if (!epoch || !sequence) return base::Fail(ErrArgumentsRejected);
  return ackArguments{*epoch, *sequence};
}

std::string encode32(const std::array<std::uint8_t, 32>& id) { return base::EncodeBase64url(id); }
std::string encode16(const std::array<std::uint8_t, 16>& id) { return base::EncodeBase64url(id); }

eventResult projectEvent(const cspendpointcatalog::Event& event) {
  const cspendpointcatalog::EventBody& b = event.Body;
  eventResult r;
  r.EventVersion = b.Version;
  r.Event = b.Event;
  r.AttachmentID = encode32(b.AttachmentID);
  r.BootGeneration = encode16(b.BootGeneration);
  r.EventSequence = b.Sequence;
  r.Endpoint = b.Endpoint;
  r.State = b.State;
  r.Reason = b.Reason;
  r.PreviousCatalogVersion = b.PreviousCatalogVersion;
  r.CatalogVersion = b.CatalogVersion;
  r.CatalogDigest = "sha256:" + base::ToHex(b.CatalogDigest);
  r.EventDigest = "sha256:" + base::ToHex(event.Digest);
  r.EmittedAtUnixMS = b.EmittedAtUnixMS;
  return r;
}

std::string writeSnapshotResult(const snapshotResult& r) {
  return ordered()
      .String("attachment_id", r.AttachmentID)
      .String("boot_generation", r.BootGeneration)
      .Uint("high_watermark", r.HighWatermark)
      .Uint("catalog_version", r.CatalogVersion)
      .String("catalog_digest", r.CatalogDigest)
      .Written("entries", array(r.Entries, writeEntry))
      .String("confirmation_challenge", r.ConfirmationChallenge)
      .String("confirmation_epoch", r.ConfirmationEpoch)
      .Uint("confirmation_sequence", r.ConfirmationSequence)
      .Finish();
}

std::string writePollResult(const pollResult& r) {
  ordered w;
  w.Written("events", array(r.Events, writeEvent))
      .Uint("retained_low_watermark", r.RetainedLowWatermark)
      .Uint("current_high_watermark", r.CurrentHighWatermark)
      .Uint("current_catalog_version", r.CurrentCatalogVersion)
      .String("current_catalog_digest", r.CurrentCatalogDigest)
      .Bool("snapshot_required", r.SnapshotRequired);
  if (!r.ConfirmationChallenge.empty()) w.String("confirmation_challenge", r.ConfirmationChallenge);
  if (!r.ConfirmationEpoch.empty()) w.String("confirmation_epoch", r.ConfirmationEpoch);
  if (r.ConfirmationSequence != 0) w.Uint("confirmation_sequence", r.ConfirmationSequence);
  return w.Finish();
}

std::string writeConfirmResult(const confirmResult& r) {
  return ordered()
      .Uint("catalog_version", r.CatalogVersion)
      .String("catalog_digest", r.CatalogDigest)
      .Uint("channel_generation", r.ChannelGeneration)
      .String("confirmation_epoch", r.ConfirmationEpoch)
      .Uint("confirmation_sequence", r.ConfirmationSequence)
      .Bool("mobile_detach_ready", r.MobileDetachReady)
      .Finish();
}

std::string writeAckResult(const ackResult& r) {
  return ordered()
      .String("confirmation_epoch", r.ConfirmationEpoch)
      .Uint("acknowledged_confirmation_sequence", r.AcknowledgedConfirmationSequence)
      .Finish();
}

std::size_t completedSize(const pollResult& r) {
  constexpr std::string_view kLatest = "9999-12-31T23:59:59.999999999Z";
  linkapi::Result envelope;
  envelope.RequestID = std::string(128, 'r');
  envelope.State = std::string(linkapi::kStateCompleted);
  envelope.Result = writePollResult(r);
  envelope.Evidence = linkapi::Evidence{"endpoint_catalog", std::string(kLatest), ""};
  linkapi::ContextDelta delta;
  delta.StateRevision = kMaxSafeInteger;
  delta.ObservedAt = std::string(kLatest);
  delta.Endpoint = "companion";
  delta.Route = "direct";
  envelope.Context = std::move(delta);
  auto written = linkapi::WriteResult(envelope);
  // The page is our own well-formed JSON; a refusal would mean nothing fits.
  return written ? written->size() : static_cast<std::size_t>(-1);
}

bool cutPage(pollResult& r, std::size_t bound) {
  const bool had = !r.Events.empty();
  while (!r.Events.empty() && completedSize(r) > bound) r.Events.pop_back();
  return !had || !r.Events.empty();
}

}  // namespace cspendpointapi
