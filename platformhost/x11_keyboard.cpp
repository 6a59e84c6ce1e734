#include "platformhost/x11_keyboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platformhost/x11_display.h"

// Last: Xlib's macros clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platformhost {
namespace {

// How long a remapped keycode stays after the server handled its events, so
// that clients have read the mapping they were told about.
constexpr auto kMappingHold = std::chrono::milliseconds(50);

// Requests type at the same time on connections of their own: each spare
// keycode is held by one request at a time, so that none changes or gives
// back a keycode another is typing on.
std::mutex& SparesMutex() {
  static std::mutex mu;
  return mu;
}
std::set<KeyCode>& ClaimedSpares() {
  static std::set<KeyCode> claimed;
  return claimed;
}

class XTestInjector : public KeyboardInjector {
 public:
  XTestInjector() {
    Display* d = connection_.display();
    if (d == nullptr) return;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &event, &error, &major, &minor)) return;
    XDisplayKeycodes(d, &minKeycode_, &maxKeycode_);
    int count = maxKeycode_ - minKeycode_ + 1;
    // Without the spares other requests hold: their symbols are theirs and go
    // away with them. A spare is held before it is changed and given back
    // after it was restored, so reading under the lock sees each consistently.
    std::lock_guard lock(SparesMutex());
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode_), count, &perKeycode_);
    if (syms == nullptr) return;
    mapping_.assign(syms,
                    syms + static_cast<std::size_t>(count) * static_cast<std::size_t>(perKeycode_));
    XFree(syms);
    for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
      if (ClaimedSpares().contains(static_cast<KeyCode>(kc))) continue;
      bool empty = true;
      for (int i = 0; i < perKeycode_; ++i) empty = empty && Sym(kc, i) == NoSymbol;
      if (empty) spares_.push_back(static_cast<KeyCode>(kc));
      if (Sym(kc, 0) != NoSymbol) firstSyms_.emplace(Sym(kc, 0), static_cast<KeyCode>(kc));
    }
    ready_ = true;
  }

  ~XTestInjector() override {
    if (remapped_.empty()) return;
    Hold();
    for (KeyCode kc : remapped_) SetKeycode(kc, NoSymbol);
    XSync(connection_.display(), False);
    std::lock_guard lock(SparesMutex());
    for (KeyCode kc : remapped_) ClaimedSpares().erase(kc);
  }

  SendResult Send(std::span<const windowsKeyboardInput> records) override {
    if (!ready_) {
      return {0, fmt::format("SendInput inserted 0 of {} events: {}", records.size(),
                             connection_.display() == nullptr ? "no X display"
                                                              : "XTEST extension is missing")};
    }
    Display* d = connection_.display();
    connection_.SyncErrors();            // errors of earlier calls are theirs
    std::vector<unsigned long> serials;  // per record: its event's serial, 0 for none
    std::size_t sent = 0;
    std::string failure;
    for (const windowsKeyboardInput& r : records) {
      auto event = EventFor(r);
      if (!event) {
        if (unplaced_) {
          // Typing on would skip the character while counting it.
          unplaced_ = false;
          failure = "no spare keycode is free for a character";
          break;
        }
        serials.push_back(0);
        ++sent;
        continue;
      }
      unsigned long serial = NextRequest(d);
      if (XTestFakeKeyEvent(d, event->keycode, event->down ? True : False, CurrentTime) == 0) {
        failure = "XTestFakeKeyEvent failed";
        break;
      }
      serials.push_back(serial);
      ++sent;
    }
    unsigned long firstError = connection_.SyncErrors();
    std::size_t inserted = sent;
    if (firstError != 0) {
      // The records before the first event sent at or after the failed request.
      for (std::size_t i = 0; i < serials.size(); ++i) {
        if (serials[i] != 0 && serials[i] >= firstError) {
          inserted = i;
          break;
        }
      }
      if (failure.empty()) failure = "X server refused a key event";
    }
    if (inserted == records.size()) return {inserted, {}};
    return {inserted, fmt::format("SendInput inserted {} of {} events: {}", inserted,
                                  records.size(), failure)};
  }

 private:
  struct Event {
    KeyCode keycode;
    bool down;
  };

  KeySym Sym(int keycode, int index) const {
    return mapping_[static_cast<std::size_t>(keycode - minKeycode_) *
                        static_cast<std::size_t>(perKeycode_) +
                    static_cast<std::size_t>(index)];
  }

  std::optional<Event> EventFor(const windowsKeyboardInput& r) {
    bool down = (r.Flags & kKeyUp) == 0;
    KeySym sym = NoSymbol;
    if ((r.Flags & kKeyUnicode) == 0) {
      sym = VirtualKeySym(r.VirtualKey);
    } else {
      char16_t& high = down ? highDown_ : highUp_;
      char16_t unit = r.ScanCode;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        high = unit;
        return std::nullopt;
      }
      char32_t point = unit;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (high == 0) return std::nullopt;
        point = 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00);
      }
      high = 0;
      sym = CharacterKeySym(point);
    }
    if (sym == NoSymbol) return std::nullopt;
    if (!down) {
      // The key goes up where it went down.
      auto it = pressed_.find(sym);
      if (it != pressed_.end()) {
        KeyCode kc = it->second;
        pressed_.erase(it);
        return Event{kc, false};
      }
      KeyCode kc = MappedKeycode(sym);
      if (kc == 0) return std::nullopt;
      return Event{kc, false};
    }
    KeyCode kc = MappedKeycode(sym);
    if (kc == 0) kc = Remap(sym);
    if (kc == 0) {
      unplaced_ = true;
      return std::nullopt;
    }
    pressed_[sym] = kc;
    return Event{kc, true};
  }

  // A keycode whose first symbol is `sym` (so no modifier is needed).
  KeyCode MappedKeycode(KeySym sym) const {
    auto it = ours_.find(sym);
    if (it != ours_.end()) return it->second;
    auto first = firstSyms_.find(sym);
    return first != firstSyms_.end() ? first->second : 0;
  }

  KeyCode Remap(KeySym sym) {
    KeyCode kc = ClaimSpare(sym);
    if (kc != 0) {
      remapped_.push_back(kc);
    } else {
      // Every spare free to this request holds one of its characters: reuse
      // the oldest one that is not held down, once clients have read it.
      auto it = std::find_if(order_.begin(), order_.end(), [&](KeyCode c) {
        return std::none_of(pressed_.begin(), pressed_.end(),
                            [&](const auto& p) { return p.second == c; });
      });
      if (it == order_.end()) return 0;
      kc = *it;
      order_.erase(it);
      Hold();
      for (auto o = ours_.begin(); o != ours_.end();)
        o = o->second == kc ? ours_.erase(o) : std::next(o);
      SetKeycode(kc, sym);
    }
    order_.push_back(kc);
    ours_[sym] = kc;
    return kc;
  }

  // A spare that no request of this process holds, taken for this one and
  // given `sym`; 0 when none is free. Readers of the mapping leave out held
  // spares, so the change need not have reached the server yet.
  KeyCode ClaimSpare(KeySym sym) {
    std::lock_guard lock(SparesMutex());
    for (KeyCode kc : spares_) {
      if (!ClaimedSpares().insert(kc).second) continue;
      SetKeycode(kc, sym);
      return kc;
    }
    return 0;
  }

  void SetKeycode(KeyCode kc, KeySym sym) {
    std::vector<KeySym> syms(static_cast<std::size_t>(perKeycode_), sym);
    XChangeKeyboardMapping(connection_.display(), kc, perKeycode_, syms.data(), 1);
    for (int i = 0; i < perKeycode_; ++i)
      mapping_[static_cast<std::size_t>(kc - minKeycode_) * static_cast<std::size_t>(perKeycode_) +
               static_cast<std::size_t>(i)] = sym;
  }

  void Hold() {
    XSync(connection_.display(), False);
    std::this_thread::sleep_for(kMappingHold);
  }

  X11Connection connection_;
  bool ready_ = false;
  int minKeycode_ = 0;
  int maxKeycode_ = 0;
  int perKeycode_ = 0;
  std::vector<KeySym> mapping_;
  std::vector<KeyCode> spares_;
  std::vector<KeyCode> remapped_;        // spares changed by this request
  std::deque<KeyCode> order_;            // remapped spares, oldest first
  std::map<KeySym, KeyCode> firstSyms_;  // the lowest keycode of each first symbol, as read
  std::map<KeySym, KeyCode> ours_;       // characters on spares
  std::map<KeySym, KeyCode> pressed_;
  bool unplaced_ = false;  // the last key-down found no keycode
  char16_t highDown_ = 0;
  char16_t highUp_ = 0;
};

}  // namespace

KeySym VirtualKeySym(std::uint16_t vk) {
  switch (vk) {
    case 0x08:
      return XK_BackSpace;
    case 0x09:
      return XK_Tab;
    case 0x0D:
      return XK_Return;
    case 0x1B:
      return XK_Escape;
    case 0x20:
      return XK_space;
    case 0x21:
      return XK_Prior;
    case 0x22:
      return XK_Next;
    case 0x23:
      return XK_End;
    case 0x24:
      return XK_Home;
    case 0x25:
      return XK_Left;
    case 0x26:
      return XK_Up;
    case 0x27:
      return XK_Right;
    case 0x28:
      return XK_Down;
    case 0x2D:
      return XK_Insert;
    case 0x2E:
      return XK_Delete;
    case kVirtualKeyCtrl:
      return XK_Control_L;
    case kVirtualKeyAlt:
      return XK_Alt_L;
    case kVirtualKeyShift:
      return XK_Shift_L;
    case kVirtualKeyMeta:
      return XK_Super_L;
    default:
      break;
  }
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  return NoSymbol;
}

KeySym CharacterKeySym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return c;
  return 0x1000000 + c;
}

std::unique_ptr<KeyboardInjector> XTestKeyboard::Open() {
  return std::make_unique<XTestInjector>();
}

}  // namespace platformhost
