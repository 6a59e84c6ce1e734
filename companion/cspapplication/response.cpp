#include "companion/cspapplication/response.h"

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "companion/cspapplication/digest.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/payload.h"
#include "companion/cspapplication/writer.h"

namespace cspapplication {
namespace {

using cspwire::JSONMember;
using cspwire::JSONRaw;

struct callResponseShape {
  std::string RequestID;
  std::string State;
  std::string OperationRef;
  std::string StatusURL;
  std::string Effect;
  JSONRaw Result;
  JSONRaw Error;
  JSONRaw Evidence;
  JSONRaw ContextDelta;
  static constexpr auto JSONFields() {
    using S = callResponseShape;
    return cspwire::JSONMembers(
        JSONMember<&S::RequestID>("request_id"), JSONMember<&S::State>("state"),
        JSONMember<&S::OperationRef>("operation_ref"), JSONMember<&S::StatusURL>("status_url"),
        JSONMember<&S::Effect>("effect"), JSONMember<&S::Result>("result"),
        JSONMember<&S::Error>("error"), JSONMember<&S::Evidence>("evidence"),
        JSONMember<&S::ContextDelta>("context_delta"));
  }
};

struct responseError {
  std::string Code;
  std::string Message;
  std::optional<bool> Retryable;
  std::string Effect;
  JSONRaw Details;
  static constexpr auto JSONFields() {
    using S = responseError;
    return cspwire::JSONMembers(JSONMember<&S::Code>("code"), JSONMember<&S::Message>("message"),
                                JSONMember<&S::Retryable>("retryable"),
                                JSONMember<&S::Effect>("effect"),
                                JSONMember<&S::Details>("details"));
  }
};

struct responseContext {
  std::optional<std::uint64_t> StateRevision;
  std::string ObservedAt;
  JSONRaw Input;
  JSONRaw ActiveWindow;
  JSONRaw Windows;
  JSONRaw Screen;
  bool TransportChanged = false;
  bool PermissionChanged = false;
  std::string Endpoint;
  std::string Route;
  std::vector<std::string> Cleared;
  static constexpr auto JSONFields() {
    using S = responseContext;
    return cspwire::JSONMembers(
        JSONMember<&S::StateRevision>("state_revision"), JSONMember<&S::ObservedAt>("observed_at"),
        JSONMember<&S::Input>("input"), JSONMember<&S::ActiveWindow>("active_window"),
        JSONMember<&S::Windows>("windows"), JSONMember<&S::Screen>("screen"),
        JSONMember<&S::TransportChanged>("transport_changed"),
        JSONMember<&S::PermissionChanged>("permission_changed"),
        JSONMember<&S::Endpoint>("endpoint"), JSONMember<&S::Route>("route"),
        JSONMember<&S::Cleared>("cleared"));
  }
};

bool Present(const JSONRaw& raw) { return !raw.Text.empty(); }

// The parsed raw member when it is an object under the bounded reader.
std::optional<jsonValue> Object(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  base::Result<jsonValue> value = parseJSON(raw);
  if (!value || value->kind != jsonKind::kObject) return std::nullopt;
  return std::move(*value);
}

bool ThreeEffects(std::string_view effect) {
  return effect == "not_executed" || effect == "executed" || effect == "unknown";
}

bool validCode(std::string_view code) {
  if (code.empty() || code.size() > 64 || code[0] < 'A' || code[0] > 'Z') return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool Digits(std::string_view text, std::size_t pos, std::size_t n, int& value) {
  if (pos + n > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

bool validRFC3339(std::string_view t) {
  int year, month, day, hour, minute, second;
  if (!Digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, month) ||
      t[7] != '-' || !Digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') ||
      !Digits(t, 11, 2, hour) || t[13] != ':' || !Digits(t, 14, 2, minute) || t[16] != ':' ||
      !Digits(t, 17, 2, second)) {
    return false;
  }
  using namespace std::chrono;
  year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                      std::chrono::day(unsigned(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return false;
  std::size_t pos = 19;
  if (t[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start || pos - start > 9) return false;
  }
  std::string_view zone = t.substr(pos);
  if (zone == "Z" || zone == "z") return true;
  int offsetHour, offsetMinute;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && Digits(zone, 1, 2, offsetHour) &&
         zone[3] == ':' && Digits(zone, 4, 2, offsetMinute) && offsetHour <= 23 &&
         offsetMinute <= 59;
}

std::string FormatRFC3339UTC(base::WallTime time) {
  using namespace std::chrono;
  std::int64_t ms = time.UnixMillis().value_or(0);
  sys_time<milliseconds> point{milliseconds(ms)};
  sys_days days = floor<std::chrono::days>(point);
  year_month_day date{days};
  hh_mm_ss<milliseconds> clock{point - days};
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", int(date.year()),
                        unsigned(date.month()), unsigned(date.day()), int(clock.hours().count()),
                        int(clock.minutes().count()), int(clock.seconds().count()));
  std::string out(buf, static_cast<std::size_t>(n));
  if (auto fraction = clock.subseconds().count(); fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", int(fraction));
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  return out + "Z";
}

bool validResponseError(std::string_view raw) {
  if (!Object(raw)) return false;
  responseError error;
  if (decodeStrictPayload(raw, &error)) return false;
  if (!error.Retryable || !validCode(error.Code) || error.Message.empty() ||
      error.Message.size() > 1024 || !ThreeEffects(error.Effect)) {
    return false;
  }
  if (Present(error.Details)) {
    std::optional<jsonValue> details = Object(error.Details.Text);
    if (!details || details->members.size() > 32) return false;
  }
  return true;
}

bool validResponseContext(std::string_view raw) {
  if (!Object(raw)) return false;
  responseContext context;
  if (decodeStrictPayload(raw, &context)) return false;
  if (!context.StateRevision || *context.StateRevision > kMaxSafeInteger ||
      !validRFC3339(context.ObservedAt)) {
    return false;
  }
  for (const JSONRaw* member :
       {&context.Input, &context.ActiveWindow, &context.Windows, &context.Screen})
    if (Present(*member) && !Object(member->Text)) return false;
  if (!context.Endpoint.empty() && context.Endpoint != "mobile" && context.Endpoint != "companion")
    return false;
  if (!context.Route.empty() && context.Route != "direct" && context.Route != "via_mobile")
    return false;
  if (context.Cleared.size() > 4) return false;
  std::set<std::string_view> seen;
  for (const std::string& name : context.Cleared) {
    if (name != "active_window" && name != "input" && name != "screen" && name != "windows")
      return false;
    if (!seen.insert(name).second) return false;
  }
  return true;
}

bool validResponseEvidence(std::string_view raw) {
  std::optional<jsonValue> evidence = Object(raw);
  if (!evidence) return false;
  const jsonValue* kind = nullptr;
  const jsonValue* observedAt = nullptr;
  for (const jsonMember& m : evidence->members) {
    if (m.name == "kind") kind = &m.value;
    if (m.name == "observed_at") observedAt = &m.value;
  }
  return kind && kind->kind == jsonKind::kString && !kind->text.empty() &&
         kind->text.size() <= 64 && observedAt && observedAt->kind == jsonKind::kString &&
         validRFC3339(observedAt->text);
}

base::Error ValidateCallResponse(std::string_view document, std::string_view requestID) {
  if (!validRequestID(requestID)) return ErrCallResponseRequestID;
  callResponseShape r;
  if (decodeStrictPayload(document, &r) || r.RequestID != requestID) return ErrCallResponse;
  const bool context = validResponseContext(r.ContextDelta.Text);
  if (r.State == "failed") {
    if (!r.OperationRef.empty() || !r.StatusURL.empty() || !r.Effect.empty() || Present(r.Result) ||
        Present(r.Evidence) || !validResponseError(r.Error.Text) || !context) {
      return ErrFailedCallResponse;
    }
  } else if (r.State == "accepted") {
    if (!validRequestID(r.OperationRef) || r.StatusURL.empty() || r.StatusURL.size() > 256 ||
        (r.Effect != "not_executed" && r.Effect != "unknown") || Present(r.Result) ||
        Present(r.Error) || Present(r.Evidence) || !context) {
      return ErrAcceptedCallResponse;
    }
  } else if (r.State == "cancelled") {
    if (!r.OperationRef.empty() || !r.StatusURL.empty() || Present(r.Error) ||
        !ThreeEffects(r.Effect) || (Present(r.Result) && !Object(r.Result.Text)) || !context) {
      return ErrCancelledCallResponse;
    }
  } else if (r.State == "completed") {
    if (!r.OperationRef.empty() || !r.StatusURL.empty() || !r.Effect.empty() ||
        !Object(r.Result.Text) || Present(r.Error) || !validResponseEvidence(r.Evidence.Text) ||
        !context) {
      return ErrCompletedCallResponse;
    }
  } else {
    return ErrUnknownCallResponseState;
  }
  // A completed response's evidence was checked above.
  if (r.State != "completed" && Present(r.Evidence) && !validResponseEvidence(r.Evidence.Text))
    return ErrCallResponseEvidence;
  return {};
}

base::Result<std::string> FailedCallPayload(std::string_view requestID, std::string_view code,
                                            std::string_view message, std::string_view effect,
                                            bool retryable, base::WallTime now,
                                            std::span<const std::string_view> contexts) {
  if (!validRequestID(requestID) || !validCode(code) || message.empty() || message.size() > 1024 ||
      !ThreeEffects(effect)) {
    return base::Fail(ErrFailedCallProjection);
  }
  if (contexts.size() > 1) return base::Fail(ErrFailedCallContextProjection);
  std::string context;
  if (contexts.empty() || contexts[0].empty()) {
    if (now.IsZero()) return base::Fail(ErrFailedCallContextProjection);
    JSONObjectWriter w;
    w.String("observed_at", FormatRFC3339UTC(now));
    w.Uint("state_revision", 0);
    context = w.Finish();
  } else {
    // Checked before it is rewritten: the compactor trusts its input.
    if (!validResponseContext(contexts[0])) return base::Fail(ErrFailedCallContextProjection);
    AppendCompactJSON(context, contexts[0]);
  }
  if (!validResponseContext(context)) return base::Fail(ErrFailedCallContextProjection);

  JSONObjectWriter error;
  error.String("code", code);
  error.String("message", message);
  error.Bool("retryable", retryable);
  error.String("effect", effect);
  JSONObjectWriter document;
  document.String("request_id", requestID);
  document.String("state", "failed");
  document.Value("error", error.Finish());
  document.Value("context_delta", std::move(context));
  return document.Finish();
}

}  // namespace cspapplication
