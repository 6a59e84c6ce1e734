#include "companion/linkapi/native.h"

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <utility>

#include "base/encoding.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/writer.h"
#include "companion/cspwire/json.h"

namespace linkapi {
namespace {

using cspapplication::jsonKind;
using cspapplication::jsonMember;
using cspapplication::jsonValue;

struct companionRow {
  std::string_view canonical, native, category;
};

constexpr std::array<companionRow, 35> kCompanionTable = {{
    {"session_status", "session.status", "session"},
    {"session_pause", "session.pause", "session"},
    {"session_resume", "session.pause", "session"},
    {"session_end", "session.end", "session"},
    {"companion_system_info", "system.info", "system"},
    {"companion_direct_invitation_get", "system.direct_invitation", "system"},
    {"companion_exec_run", "exec.run", "exec"},
    {"companion_exec_open", "exec.open", "exec"},
    {"companion_exec_write", "exec.write", "exec"},
    {"companion_exec_read", "exec.read", "exec"},
    {"companion_exec_signal", "exec.signal", "exec"},
    {"companion_exec_close", "exec.close", "exec"},
    {"companion_process_list", "processes.list", "processes"},
    {"companion_process_status", "processes.list", "processes"},
    {"companion_process_cancel", "processes.cancel", "processes"},
    {"companion_process_terminate", "processes.cancel", "processes"},
    {"companion_files_stat", "files.stat", "files"},
    {"companion_files_list", "files.list", "files"},
    {"companion_files_read", "files.read", "files"},
    {"companion_files_write", "files.write", "files"},
    {"companion_files_move", "files.move", "files"},
    {"companion_files_remove", "files.delete", "files"},
    {"companion_desktop_status", "desktop.status", "desktop"},
    {"companion_desktop_capture", "desktop.capture", "desktop"},
    {"companion_desktop_ocr", "desktop.ocr", "desktop"},
    {"companion_desktop_calibrate", "desktop.calibration", "desktop"},
    {"artifact_stat", "desktop.artifact_stat", "desktop"},
    {"artifact_read", "desktop.artifact_read", "desktop"},
    {"artifact_release", "desktop.artifact_release", "desktop"},
    {"companion_input_type_text", "input.type_text", "input"},
    {"companion_input_press_key", "input.press_key", "input"},
    {"companion_privilege_status", "privilege.status", "privilege"},
    {"companion_privilege_request", "privilege.prepare_helper", "privilege"},
    {"companion_privilege_exec", "privilege.exec", "privilege"},
    {"companion_privilege_revoke", "privilege.revoke", "privilege"},
}};

struct mobileRow {
  std::string_view canonical, catalog;
};

constexpr std::array<mobileRow, 13> kMobileCommon = {{
    {"session_status", "session"},
    {"session_pause", "session"},
    {"session_resume", "session"},
    {"session_end", "session"},
    {"operation_status", "operation"},
    {"operation_wait", "operation"},
    {"operation_cancel", "operation"},
    {"context_snapshot", "context"},
    {"context_events", "context"},
    {"artifact_stat", "artifact"},
    {"artifact_read", "artifact"},
    {"artifact_release", "artifact"},
    {"input_release_all", "input.safety"},
}};

// The arguments as an object; anything else is an empty object.
jsonValue argumentsObject(std::string_view arguments) {
  auto parsed = cspapplication::parseJSON(arguments);
  if (parsed && parsed->kind == jsonKind::kObject) return std::move(*parsed);
  jsonValue empty;
  empty.kind = jsonKind::kObject;
  return empty;
}

jsonValue* member(jsonValue& object, std::string_view name) {
  for (jsonMember& m : object.members)
    if (m.name == name) return &m.value;
  return nullptr;
}

// Replaces the member in place, or appends it.
void setMember(jsonValue& object, std::string_view name, jsonValue value) {
  if (jsonValue* existing = member(object, name)) {
    *existing = std::move(value);
    return;
  }
  object.members.push_back(jsonMember{std::string(name), std::move(value)});
}

void removeMember(jsonValue& object, std::string_view name) {
  std::erase_if(object.members, [&](const jsonMember& m) { return m.name == name; });
}

jsonValue boolean(bool b) {
  jsonValue v;
  v.kind = jsonKind::kBool;
  v.boolean = b;
  return v;
}

jsonValue number(double d) {
  jsonValue v;
  v.kind = jsonKind::kNumber;
  v.number = d;
  v.numberText = cspapplication::numberToJCS(d);
  return v;
}

void writeValue(std::string& out, const jsonValue& v) {
  switch (v.kind) {
    case jsonKind::kNull:
      out += "null";
      return;
    case jsonKind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case jsonKind::kNumber:
      out += v.numberText.empty() ? cspapplication::numberToJCS(v.number) : v.numberText;
      return;
    case jsonKind::kString:
      cspapplication::AppendJSONString(out, v.text);
      return;
    case jsonKind::kArray:
      out += '[';
      for (std::size_t i = 0; i < v.elements.size(); ++i) {
        if (i) out += ',';
        writeValue(out, v.elements[i]);
      }
      out += ']';
      return;
    case jsonKind::kObject:
      out += '{';
      for (std::size_t i = 0; i < v.members.size(); ++i) {
        if (i) out += ',';
        cspapplication::AppendJSONString(out, v.members[i].name);
        out += ':';
        writeValue(out, v.members[i].value);
      }
      out += '}';
      return;
  }
}

std::string written(const jsonValue& v) {
  std::string out;
  writeValue(out, v);
  return out;
}

bool integralWithin(const jsonValue& v, double low, double high) {
  return v.kind == jsonKind::kNumber && std::isfinite(v.number) &&
         std::trunc(v.number) == v.number && v.number >= low && v.number <= high;
}

// The stdout policy of exec.run and exec.open, rewritten in place.
base::Error rewriteStdout(jsonValue& args, bool run) {
  jsonValue* stdoutPolicy = member(args, "stdout");
  if (!stdoutPolicy) return {};
  if (stdoutPolicy->kind != jsonKind::kObject)
    return base::Error::New("stdout policy must be a bounded object");
  jsonValue policy = *stdoutPolicy;
  if (jsonValue* overflow = member(policy, "overflow");
      overflow && overflow->kind == jsonKind::kString) {
    if (overflow->text != "truncate" && overflow->text != "artifact")
      return base::Error::New("unsupported stdout overflow policy");
    if (overflow->text == "artifact" && !run)
      return base::Error::New("persistent output artifacts are unsupported");
    setMember(args, "output_overflow", *overflow);
  }
  if (jsonValue* inlineMax = member(policy, "inline_max_bytes")) {
    if (!integralWithin(*inlineMax, 1024, 262144))
      return base::Error::New("stdout inline limit is outside advertised bounds");
    setMember(args, "output_limit", *inlineMax);
  }
  if (jsonValue* artifactMax = member(policy, "artifact_max_bytes")) {
    if (!run) return base::Error::New("persistent output artifacts are unsupported");
    if (!integralWithin(*artifactMax, 262144, 1073741824))
      return base::Error::New("stdout artifact limit is outside advertised bounds");
    setMember(args, "output_artifact_max_bytes", *artifactMax);
  }
  removeMember(args, "stdout");
  return {};
}

}  // namespace

base::Result<NativeOperation> translateCompanion(std::string_view operation,
                                                 std::string_view arguments) {
  jsonValue args = argumentsObject(arguments);
  const companionRow* row = nullptr;
  for (const companionRow& r : kCompanionTable)
    if (r.canonical == operation) row = &r;
  if (!row)
    return base::Fail(std::string(operation) +
                      " is catalogued but not implemented by this Companion revision");
  if (operation == "session_pause") setMember(args, "paused", boolean(true));
  if (operation == "session_resume") setMember(args, "paused", boolean(false));
  if (operation == "companion_exec_run" || operation == "companion_exec_open") {
    if (jsonValue* timeout = member(args, "timeout_ms");
        timeout && timeout->kind == jsonKind::kNumber) {
      jsonValue seconds = number(timeout->number / 1000);
      removeMember(args, "timeout_ms");
      setMember(args, "timeout_seconds", std::move(seconds));
    }
    if (jsonValue* environment = member(args, "environment")) {
      jsonValue value = *environment;
      removeMember(args, "environment");
      setMember(args, "env", std::move(value));
    }
    if (base::Error err = rewriteStdout(args, operation == "companion_exec_run"))
      return base::Fail(err);
  }
  return NativeOperation{std::string(row->native), written(args), std::string(row->category)};
}

base::Result<NativeOperation> translateMobile(std::string_view operation,
                                              std::string_view arguments,
                                              std::string_view catalog) {
  std::string args = written(argumentsObject(arguments));
  for (const mobileRow& r : kMobileCommon) {
    if (r.canonical != operation) continue;
    if (catalog != r.catalog)
      return base::Fail(std::string(operation) + " Mobile catalog binding rejected");
    return NativeOperation{std::string(operation), std::move(args), std::string(catalog)};
  }
  if (!operation.starts_with("mobile_") || !catalog.starts_with("mobile."))
    return base::Fail(std::string(operation) + " is not a Mobile operation");
  return NativeOperation{std::string(operation), std::move(args), std::string(catalog)};
}

bool hybridCompanionArtifactRoute(std::string_view operation, std::string_view arguments) {
  if (operation != "artifact_stat" && operation != "artifact_read" &&
      operation != "artifact_release")
    return false;
  auto parsed = cspapplication::parseJSON(arguments);
  if (!parsed || parsed->kind != jsonKind::kObject) return false;
  jsonValue* ref = member(*parsed, "artifact_ref");
  return ref && ref->kind == jsonKind::kString && ref->text.size() >= 10 &&
         ref->text.starts_with("companion:");
}

base::Result<std::string> WriteNativeRequest(const NativeRequest& request) {
  auto args = cspapplication::parseJSON(request.Arguments);
  if (!args || args->kind != jsonKind::kObject) return base::Fail(ErrRawJSONRejected);
  auto str = [](std::string& out, std::string_view name, std::string_view value) {
    cspapplication::AppendJSONString(out, name);
    out += ':';
    cspapplication::AppendJSONString(out, value);
  };
  const std::int64_t deadlineMS =
      std::chrono::floor<std::chrono::milliseconds>(request.Deadline.time_since_epoch()).count();

  std::string payload = "{";
  str(payload, "operation", request.Operation);
  payload += ",\"arguments\":" + written(*args);
  if (!request.IdempotencyKey.empty()) {
    payload += ',';
    str(payload, "idempotency_key", request.IdempotencyKey);
  }
  if (!request.ExpectedTargetBinding.empty()) {
    payload += ',';
    str(payload, "expected_target_binding", request.ExpectedTargetBinding);
  }
  payload += '}';

  std::string message = "{\"version\":1,";
  str(message, "session_id", request.SessionID);
  message += ',';
  str(message, "message_id", request.MessageID);
  message += ",\"sequence\":" + std::to_string(request.Sequence);
  message += ",\"type\":\"request\",\"payload\":" + payload + '}';

  std::string out = "{\"version\":1,";
  str(out, "profile", kNativeProfile);
  out += ',';
  str(out, "session_id", request.SessionID);
  out += ',';
  str(out, "request_id", request.RequestID);
  out += ',';
  str(out, "category", request.Category);
  out += ",\"deadline_unix_ms\":" + std::to_string(deadlineMS);
  out += ",\"type\":\"request\",\"companion_message\":" + message + '}';
  return out;
}

std::string randomID(std::string_view prefix, base::Random& random) {
  base::Bytes bytes = random.Draw(18);
  return std::string(prefix) + base::EncodeBase64url(bytes);
}

namespace {

using rawObject = std::map<std::string, cspwire::JSONRaw>;

std::optional<rawObject> readObject(std::string_view text) {
  rawObject out;
  if (cspwire::DecodeJSONObjectWithin(text, kMaxNativeReplyBytes, kMaxNativeReplyValues, out))
    return std::nullopt;
  return out;
}

const std::string* rawMember(const rawObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second.Text;
}

// A member that is a JSON string, decoded.
std::optional<std::string> stringMember(const rawObject& object, std::string_view name) {
  const std::string* raw = rawMember(object, name);
  if (!raw) return std::nullopt;
  std::map<std::string, std::string> wrapper;
  if (cspwire::DecodeJSONObjectWithin("{\"v\":" + *raw + "}", kMaxNativeReplyBytes,
                                      kMaxNativeReplyValues, wrapper))
    return std::nullopt;
  return wrapper["v"];
}

bool trueMember(const rawObject& object, std::string_view name) {
  const std::string* raw = rawMember(object, name);
  return raw && *raw == "true";
}

}  // namespace

std::optional<NativeReply> readNativeReply(std::string_view reply) {
  auto top = readObject(reply);
  if (!top || stringMember(*top, "type") != "result") return std::nullopt;
  const std::string* messageText = rawMember(*top, "companion_message");
  if (!messageText) return std::nullopt;
  auto message = readObject(*messageText);
  if (!message || stringMember(*message, "type") != "result") return std::nullopt;
  const std::string* payloadText = rawMember(*message, "payload");
  if (!payloadText) return std::nullopt;
  auto payload = readObject(*payloadText);
  if (!payload) return std::nullopt;

  NativeReply out;
  out.OK = trueMember(*payload, "ok");
  if (const std::string* result = rawMember(*payload, "result")) out.Result = *result;
  if (const std::string* context = rawMember(*payload, "runtime_context"))
    out.RuntimeContext = *context;
  if (const std::string* errorText = rawMember(*payload, "error")) {
    if (auto error = readObject(*errorText)) {
      out.ErrorCode = stringMember(*error, "code").value_or("");
      out.ErrorMessage = stringMember(*error, "message").value_or("");
      out.ErrorRetryable = trueMember(*error, "retryable");
    }
  }
  return out;
}

std::optional<ContextDelta> nativeRuntimeContext(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto object = readObject(raw);
  if (!object) return std::nullopt;
  ContextDelta delta;
  bool reported = false;
  if (const std::string* input = rawMember(*object, "input")) {
    if (auto members = readObject(*input)) {
      delta.Input.emplace();
      for (auto& [name, value] : *members) (*delta.Input)[name] = value.Text;
      reported = true;
    }
  }
  if (const std::string* screen = rawMember(*object, "screen"); screen && !screen->empty()) {
    delta.Screen = *screen;
    reported = true;
  }
  if (!reported) return std::nullopt;
  return delta;
}

std::optional<std::string> compactJSON(std::string_view raw) {
  auto parsed = cspapplication::parseJSON(raw);
  if (!parsed) return std::nullopt;
  return written(*parsed);
}

}  // namespace linkapi
