#include "platformhost/keyboard.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace platformhost {
namespace {

protocolError Failure(const char* code, const char* message) {
  return protocolError{code, message, false};
}

bool Expired(const base::WallClock& clock, base::WallTime deadline) {
  return !(clock.Now() < deadline);
}

// Code points of valid UTF-8 (the classic reader replaced invalid bytes).
std::optional<std::u32string> CodePoints(std::string_view text, std::size_t limit) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!base::DecodeUTF8(text, pos, c) || out.size() == limit) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

bool OptionalBool(const base::ClassicObject& arguments, std::string_view name, bool& out) {
  const base::ClassicValue* value = arguments.Find(name);
  if (value == nullptr) return true;
  if (value->AsBool() == nullptr) return false;
  out = *value->AsBool();
  return true;
}

bool IsSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// White space trimmed at both ends, every "_" removed, ASCII letters upper.
std::string NormalizeKeyName(std::string_view key) {
  std::u32string points = CodePoints(key, key.size()).value_or(std::u32string());
  std::size_t begin = 0, end = points.size();
  while (begin < end && IsSpace(points[begin])) ++begin;
  while (end > begin && IsSpace(points[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    char32_t c = points[i];
    if (c == '_') continue;
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('\x80');  // nothing in the table holds other characters
    }
  }
  return out;
}

std::optional<long long> FunctionKeyNumber(std::string_view digits) {
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

void AddKey(std::vector<windowsKeyboardInput>& out, std::uint16_t vk) {
  out.push_back({vk, 0, 0});
  out.push_back({vk, 0, kKeyUp});
}

OperationResult Shortfall(std::size_t totalInserted) {
  return std::unexpected(
      Failure(totalInserted == 0 ? "INPUT_INJECTION_FAILED" : "INPUT_INJECTION_PARTIAL",
              "Windows rejected native keyboard injection"));
}

OperationResult TypeText(const base::ClassicObject& arguments, base::WallTime deadline,
                         KeyboardBackend& backend, const base::WallClock& clock,
                         const base::Context& session) {
  auto request = parseTypeTextRequest(arguments);
  if (!request)
    return std::unexpected(
        Failure("PLATFORM_ARGUMENTS_INVALID", "text input arguments are invalid"));
  std::vector<windowsKeyboardInput> records = windowsTextEvents(request->text);
  std::size_t total = 0;
  if (!records.empty()) {
    std::unique_ptr<KeyboardInjector> injector = backend.Open();
    std::size_t batch = request->intervalMs == 0 ? records.size() : 2;
    for (std::size_t start = 0; start < records.size(); start += batch) {
      if (request->intervalMs > 0 && (Expired(clock, deadline) || session.Done())) {
        releaseWindowsModifiers(*injector);
        return std::unexpected(
            Failure("INPUT_INJECTION_PARTIAL", "input deadline expired after partial delivery"));
      }
      std::span<const windowsKeyboardInput> part(records.data() + start,
                                                 std::min(batch, records.size() - start));
      SendResult sent = injector->Send(part);
      total += std::min(sent.inserted, part.size());
      if (sent.inserted < part.size()) {
        releaseInsertedWindowsInput(*injector, part, sent.inserted);
        return Shortfall(total);
      }
      if (start + batch < records.size() && request->intervalMs > 0)
        session.WaitFor(std::chrono::milliseconds(request->intervalMs));
    }
  }
  base::ClassicObject result;
  result.Set("typed_characters",
             base::ClassicValue::Number(static_cast<double>(request->text.size())));
  result.Set("native_events", base::ClassicValue::Number(static_cast<double>(total)));
  result.Set("layout", base::ClassicValue::String(request->layout));
  return result;
}

OperationResult PressKey(const base::ClassicObject& arguments, KeyboardBackend& backend) {
  auto request = parsePressKeyRequest(arguments);
  if (!request)
    return std::unexpected(
        Failure("PLATFORM_ARGUMENTS_INVALID", "key input arguments are invalid"));
  auto key = windowsNamedKey(request->Key);
  if (!key)
    return std::unexpected(Failure("INPUT_KEY_UNSUPPORTED", "Windows key name is unsupported"));
  std::vector<windowsKeyboardInput> records = pressKeyEvents(*request, *key);
  std::unique_ptr<KeyboardInjector> injector = backend.Open();
  SendResult sent = injector->Send(records);
  std::size_t inserted = std::min(sent.inserted, records.size());
  if (inserted < records.size()) {
    releaseInsertedWindowsInput(*injector, records, inserted);
    return Shortfall(inserted);
  }
  std::string upper = request->Key;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  base::ClassicObject result;
  result.Set("key", base::ClassicValue::String(upper));
  result.Set("native_events", base::ClassicValue::Number(static_cast<double>(inserted)));
  result.Set("modifiers_released", base::ClassicValue::Bool(true));
  result.Set("layout", base::ClassicValue::String(request->Layout));
  return result;
}

}  // namespace

std::optional<long long> boundedInteger(const base::ClassicValue* value, long long low,
                                        long long high) {
  if (value == nullptr || value->AsNumber() == nullptr) return std::nullopt;
  double d = *value->AsNumber();
  if (!std::isfinite(d) || std::trunc(d) != d || d < static_cast<double>(low) ||
      d > static_cast<double>(high))
    return std::nullopt;
  return static_cast<long long>(d);
}

std::optional<std::string> optionalLayout(const base::ClassicObject& arguments) {
  const base::ClassicValue* layout = arguments.Find("layout");
  if (layout == nullptr) return std::string();
  const std::string* text = layout->AsString();
  if (text == nullptr || text->size() > 16 || !base::ValidUTF8(*text)) return std::nullopt;
  return *text;
}

std::optional<typeTextRequest> parseTypeTextRequest(const base::ClassicObject& arguments) {
  typeTextRequest request;
  const base::ClassicValue* text = arguments.Find("text");
  if (text == nullptr || text->AsString() == nullptr) return std::nullopt;
  auto points = CodePoints(*text->AsString(), kMaxTextCharacters);
  if (!points || points->find(U'\0') != std::u32string::npos) return std::nullopt;
  request.text = std::move(*points);
  if (const base::ClassicValue* interval = arguments.Find("character_interval_ms")) {
    auto ms = boundedInteger(interval, 0, kMaxCharacterIntervalMs);
    if (!ms) return std::nullopt;
    request.intervalMs = static_cast<int>(*ms);
  }
  auto layout = optionalLayout(arguments);
  if (!layout) return std::nullopt;
  request.layout = std::move(*layout);
  return request;
}

std::optional<pressKeyRequest> parsePressKeyRequest(const base::ClassicObject& arguments) {
  pressKeyRequest request;
  const base::ClassicValue* key = arguments.Find("key");
  if (key == nullptr || key->AsString() == nullptr || key->AsString()->empty() ||
      !CodePoints(*key->AsString(), 32))
    return std::nullopt;
  request.Key = *key->AsString();
  auto layout = optionalLayout(arguments);
  if (!layout) return std::nullopt;
  request.Layout = std::move(*layout);
  if (!OptionalBool(arguments, "ctrl", request.Ctrl) ||
      !OptionalBool(arguments, "alt", request.Alt) ||
      !OptionalBool(arguments, "shift", request.Shift) ||
      !OptionalBool(arguments, "meta", request.Meta))
    return std::nullopt;
  return request;
}

std::vector<windowsKeyboardInput> windowsTextEvents(std::u32string_view text) {
  std::vector<windowsKeyboardInput> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c == '\n' && i > 0 && text[i - 1] == '\r') continue;
    if (c == '\t') {
      AddKey(out, 0x09);
    } else if (c == '\n' || c == '\r') {
      AddKey(out, 0x0D);
    } else {
      std::uint16_t units[2];
      std::size_t count = 1;
      if (c >= 0x10000) {
        char32_t v = c - 0x10000;
        units[0] = static_cast<std::uint16_t>(0xD800 + (v >> 10));
        units[1] = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
        count = 2;
      } else {
        units[0] = static_cast<std::uint16_t>(c);
      }
      for (std::size_t u = 0; u < count; ++u) {
        out.push_back({0, units[u], kKeyUnicode});
        out.push_back({0, units[u], kKeyUnicode | kKeyUp});
      }
    }
  }
  return out;
}

std::optional<namedKey> windowsNamedKey(std::string_view key) {
  struct Entry {
    const char* name;
    std::uint16_t vk;
    bool extended;
  };
  static constexpr Entry kTable[] = {
      {"BACKSPACE", 0x08, false}, {"TAB", 0x09, false},       {"ENTER", 0x0D, false},
      {"RETURN", 0x0D, false},    {"ESC", 0x1B, false},       {"ESCAPE", 0x1B, false},
      {"SPACE", 0x20, false},     {"PAGEUP", 0x21, true},     {"PAGEDOWN", 0x22, true},
      {"END", 0x23, true},        {"HOME", 0x24, true},       {"LEFT", 0x25, true},
      {"ARROWLEFT", 0x25, true},  {"UP", 0x26, true},         {"ARROWUP", 0x26, true},
      {"RIGHT", 0x27, true},      {"ARROWRIGHT", 0x27, true}, {"DOWN", 0x28, true},
      {"ARROWDOWN", 0x28, true},  {"INSERT", 0x2D, true},     {"DELETE", 0x2E, true},
  };
  std::string name = NormalizeKeyName(key);
  for (const Entry& e : kTable)
    if (name == e.name) return namedKey{e.vk, e.extended};
  if (name.size() > 1 && name[0] == 'F') {
    auto n = FunctionKeyNumber(std::string_view(name).substr(1));
    if (n && *n >= 1 && *n <= 24) return namedKey{static_cast<std::uint16_t>(0x6F + *n), false};
  }
  if (key.size() == 1) {
    char c = key[0];
    if (c >= 'a' && c <= 'z') return namedKey{static_cast<std::uint16_t>(c - 32), false};
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      return namedKey{static_cast<std::uint16_t>(c), false};
  }
  return std::nullopt;
}

std::vector<windowsKeyboardInput> pressKeyEvents(const pressKeyRequest& request,
                                                 const namedKey& key) {
  std::vector<std::uint16_t> modifiers;
  if (request.Ctrl) modifiers.push_back(kVirtualKeyCtrl);
  if (request.Alt) modifiers.push_back(kVirtualKeyAlt);
  if (request.Shift) modifiers.push_back(kVirtualKeyShift);
  if (request.Meta) modifiers.push_back(kVirtualKeyMeta);
  std::vector<windowsKeyboardInput> out;
  for (std::uint16_t m : modifiers) out.push_back({m, 0, 0});
  std::uint32_t flags = key.extended ? kKeyExtended : 0;
  out.push_back({key.virtualKey, 0, flags});
  out.push_back({key.virtualKey, 0, flags | kKeyUp});
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) out.push_back({*it, 0, kKeyUp});
  return out;
}

void releaseInsertedWindowsInput(KeyboardInjector& injector,
                                 std::span<const windowsKeyboardInput> records,
                                 std::size_t inserted) {
  std::vector<windowsKeyboardInput> pressed;
  for (std::size_t i = 0; i < std::min(inserted, records.size()); ++i) {
    const windowsKeyboardInput& r = records[i];
    if ((r.Flags & kKeyUp) == 0) {
      pressed.push_back(r);
      continue;
    }
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) {
      if (it->VirtualKey == r.VirtualKey && it->ScanCode == r.ScanCode &&
          it->Flags == (r.Flags & ~kKeyUp)) {
        pressed.erase(std::next(it).base());
        break;
      }
    }
  }
  std::vector<windowsKeyboardInput> releases;
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it)
    releases.push_back({it->VirtualKey, it->ScanCode, it->Flags | kKeyUp});
  if (!releases.empty()) injector.Send(releases);
  releaseWindowsModifiers(injector);
}

void releaseWindowsModifiers(KeyboardInjector& injector) {
  const windowsKeyboardInput releases[] = {{kVirtualKeyMeta, 0, kKeyUp},
                                           {kVirtualKeyAlt, 0, kKeyUp},
                                           {kVirtualKeyShift, 0, kKeyUp},
                                           {kVirtualKeyCtrl, 0, kKeyUp}};
  injector.Send(releases);
}

OperationResult performPlatformInput(const std::string& operation,
                                     const base::ClassicObject& arguments, base::WallTime deadline,
                                     KeyboardBackend& backend, const base::WallClock& clock,
                                     const base::Context& session) {
  if (Expired(clock, deadline))
    return std::unexpected(Failure("PLATFORM_DEADLINE_EXPIRED", "input deadline expired"));
  if (operation == "input.press_key") return PressKey(arguments, backend);
  return TypeText(arguments, deadline, backend, clock, session);
}

}  // namespace platformhost
