#include "companion/linkapi/call.h"

#include <cstdio>

#include "companion/cspapplication/json.h"
#include "companion/cspapplication/writer.h"

namespace linkapi {
namespace {

// Members in the order added; a writer of one record.
class Record {
 public:
  void Name(std::string_view name) {
    out_ += out_.size() == 1 ? "" : ",";
    cspapplication::AppendJSONString(out_, name);
    out_ += ':';
  }
  void String(std::string_view name, std::string_view value) {
    Name(name);
    cspapplication::AppendJSONString(out_, value);
  }
  void StringIfSet(std::string_view name, std::string_view value) {
    if (!value.empty()) String(name, value);
  }
  void Bool(std::string_view name, bool value) {
    Name(name);
    out_ += value ? "true" : "false";
  }
  void Uint(std::string_view name, std::uint64_t value) {
    Name(name);
    out_ += std::to_string(value);
  }
  void Value(std::string_view name, std::string_view written) {
    Name(name);
    out_ += written;
  }
  // Raw JSON, checked to read and written compact.
  bool Raw(std::string_view name, std::string_view raw) {
    if (!cspapplication::parseJSON(raw)) return false;
    Name(name);
    cspapplication::AppendCompactJSON(out_, raw);
    return true;
  }
  bool RawIfSet(std::string_view name, std::string_view raw) {
    return raw.empty() || Raw(name, raw);
  }
  // A map of raw values, members sorted by name (std::map order is byte order).
  bool RawMap(std::string_view name, const std::map<std::string, std::string>& map) {
    Record inner;
    for (const auto& [k, v] : map) {
      if (!inner.Raw(k, v)) return false;
    }
    Value(name, inner.Finish());
    return true;
  }
  std::string Finish() { return out_ + "}"; }

 private:
  std::string out_ = "{";
};

base::Result<std::string> rejected() { return std::unexpected(ErrRawJSONRejected); }

}  // namespace

std::string FormatTime(SystemTime t) {
  using namespace std::chrono;
  const auto days = floor<std::chrono::days>(t);
  const year_month_day ymd{days};
  const auto ns = (t - days).count();
  const std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out = buf;
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

base::Result<std::string> WriteCall(const Call& call) {
  Record r;
  r.String("request_id", call.RequestID);
  r.String("operation", call.Operation);
  if (!r.Raw("arguments", call.Arguments)) return rejected();
  r.StringIfSet("deadline", call.Deadline);
  r.StringIfSet("idempotency_key", call.IdempotencyKey);
  return r.Finish();
}

base::Result<std::string> WriteAPIError(const APIError& error) {
  Record r;
  r.String("code", error.Code);
  r.String("message", error.Message);
  r.Bool("retryable", error.Retryable);
  r.StringIfSet("effect", error.Effect);
  if (!error.Details.empty() && !r.RawMap("details", error.Details)) return rejected();
  return r.Finish();
}

base::Result<std::string> WriteContextDelta(const ContextDelta& delta) {
  Record r;
  r.Uint("state_revision", delta.StateRevision);
  r.String("observed_at", delta.ObservedAt);
  if (delta.Input && !r.RawMap("input", *delta.Input)) return rejected();
  if (!r.RawIfSet("active_window", delta.ActiveWindow) || !r.RawIfSet("windows", delta.Windows) ||
      !r.RawIfSet("screen", delta.Screen)) {
    return rejected();
  }
  if (delta.TransportChanged) r.Bool("transport_changed", *delta.TransportChanged);
  if (delta.PermissionChanged) r.Bool("permission_changed", *delta.PermissionChanged);
  r.StringIfSet("endpoint", delta.Endpoint);
  r.StringIfSet("route", delta.Route);
  if (!delta.Cleared.empty()) {
    std::string list = "[";
    for (std::size_t i = 0; i < delta.Cleared.size(); ++i) {
      if (i) list += ',';
      cspapplication::AppendJSONString(list, delta.Cleared[i]);
    }
    r.Value("cleared", list + "]");
  }
  return r.Finish();
}

base::Result<std::string> WriteResult(const Result& result) {
  Record r;
  r.String("request_id", result.RequestID);
  r.String("state", result.State);
  if (!r.RawIfSet("result", result.Result)) return rejected();
  if (result.Error) {
    auto e = WriteAPIError(*result.Error);
    if (!e) return e;
    r.Value("error", *e);
  }
  if (result.Evidence) {
    Record ev;
    ev.String("kind", result.Evidence->Kind);
    ev.String("observed_at", result.Evidence->ObservedAt);
    ev.StringIfSet("source", result.Evidence->Source);
    r.Value("evidence", ev.Finish());
  }
  if (result.Context) {
    auto c = WriteContextDelta(*result.Context);
    if (!c) return c;
    r.Value("context_delta", *c);
  }
  r.StringIfSet("effect", result.Effect);
  r.StringIfSet("operation_ref", result.OperationRef);
  r.StringIfSet("status_url", result.StatusURL);
  return r.Finish();
}

}  // namespace linkapi
