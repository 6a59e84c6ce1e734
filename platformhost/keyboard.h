// "input.type_text" and "input.press_key": the keyboard records of the
// protocol (virtual keys and UTF-16 Unicode records, as outside cores know
// them) built by pure code, and sent through a KeyboardBackend.
//
// Texts go as Unicode records, named keys and letters as virtual keys; an
// unpaced text is one call, paced typing one call per key press. When a call
// inserts only part of its records, what that part left pressed is released,
// then the four modifiers. Codes and messages keep the protocol's words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/classic_json.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/wall_time.h"
#include "platformhost/protocol.h"

namespace platformhost {

inline constexpr std::uint32_t kKeyExtended = 0x1;
inline constexpr std::uint32_t kKeyUp = 0x2;
inline constexpr std::uint32_t kKeyUnicode = 0x4;

inline constexpr std::uint16_t kVirtualKeyCtrl = 0x11;
inline constexpr std::uint16_t kVirtualKeyAlt = 0x12;
inline constexpr std::uint16_t kVirtualKeyShift = 0x10;
inline constexpr std::uint16_t kVirtualKeyMeta = 0x5B;

inline constexpr std::size_t kMaxTextCharacters = 4096;
inline constexpr int kMaxCharacterIntervalMs = 500;

// One keyboard record: a virtual key, or (kKeyUnicode) a UTF-16 code unit in
// ScanCode with VirtualKey 0.
struct windowsKeyboardInput {
  std::uint16_t VirtualKey = 0;
  std::uint16_t ScanCode = 0;
  std::uint32_t Flags = 0;
  friend bool operator==(const windowsKeyboardInput&, const windowsKeyboardInput&) = default;
};

// What one call inserted; `error` is set when fewer than given were inserted.
struct SendResult {
  std::size_t inserted = 0;
  std::string error;
};

// The records of one request go through one injector, in order; it gives
// back whatever it changed on the desktop when destroyed.
class KeyboardInjector {
 public:
  virtual ~KeyboardInjector() = default;
  // Inserts the records as one block; stops at the first failure.
  virtual SendResult Send(std::span<const windowsKeyboardInput> records) = 0;
};

class KeyboardBackend {
 public:
  virtual ~KeyboardBackend() = default;
  // An injector for one request (one that inserts nothing when the desktop
  // cannot be reached).
  virtual std::unique_ptr<KeyboardInjector> Open() = 0;
};

struct typeTextRequest {
  std::u32string text;
  int intervalMs = 0;
  std::string layout;
};

struct pressKeyRequest {
  std::string Key;
  std::string Layout;
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Meta = false;
};

struct namedKey {
  std::uint16_t virtualKey = 0;
  bool extended = false;
};

// A whole number within [low, high] (a finite number equal to its whole part).
std::optional<long long> boundedInteger(const base::ClassicValue* value, long long low,
                                        long long high);
// "layout": "" when absent, else a string of at most 16 bytes of UTF-8.
std::optional<std::string> optionalLayout(const base::ClassicObject& arguments);
std::optional<typeTextRequest> parseTypeTextRequest(const base::ClassicObject& arguments);
std::optional<pressKeyRequest> parsePressKeyRequest(const base::ClassicObject& arguments);

// The records of a text: CR LF as one Enter, tab and line ends as virtual
// keys, everything else as Unicode records per UTF-16 unit (down, then up).
std::vector<windowsKeyboardInput> windowsTextEvents(std::u32string_view text);

// The named-key table (trimmed, "_" removed, upper case; F1 to F24; one
// letter or digit as given). nullopt for an unsupported name.
std::optional<namedKey> windowsNamedKey(std::string_view key);

// The records of a key press with its modifiers (Ctrl, Alt, Shift, Meta down
// in that order, the key down and up, the modifiers up in reverse).
std::vector<windowsKeyboardInput> pressKeyEvents(const pressKeyRequest& request,
                                                 const namedKey& key);

// Key-ups for what the inserted prefix of `records` left pressed, newest
// first, then the modifier key-ups (Meta, Alt, Shift, Ctrl).
void releaseInsertedWindowsInput(KeyboardInjector& injector,
                                 std::span<const windowsKeyboardInput> records,
                                 std::size_t inserted);
void releaseWindowsModifiers(KeyboardInjector& injector);

// Runs "input.type_text" or "input.press_key" against the deadline read on
// `clock`. Paced typing also stops, as at its deadline, when `session` ends:
// the pause between presses ends with it, so no typing outlives the session.
OperationResult performPlatformInput(const std::string& operation,
                                     const base::ClassicObject& arguments, base::WallTime deadline,
                                     KeyboardBackend& backend,
                                     const base::WallClock& clock = base::SystemWallClock(),
                                     const base::Context& session = base::Context::Background());

}  // namespace platformhost
