// The keyboard backend on X11: XTest key events on a connection of the
// request's own, one event per record, the server synchronised once per call.
//
// Virtual keys become the keysyms of their names (BackSpace … Delete, F1 to
// F24, a to z, digits; Control_L, Alt_L, Shift_L, Super_L for the
// modifiers), Unicode records the character's keysym (the code point for
// Latin-1, else 0x1000000 plus it; a high surrogate waits for its low one).
// A keysym the keyboard mapping lacks is put on a spare keycode (one without
// symbols) for the rest of the request: clients read keysyms from the
// server's current mapping lazily, so every remap stays until the request
// ends, and the mapping is given back only after the server has handled the
// events and about 50 ms more. When the spares run out, the same hold comes
// before one is reused. A spare is held by one request of this process at a
// time, so requests typing at once never change each other's keycodes.
//
// A record counts as inserted when its event was sent and the server reported
// no error for it or for any request before it in the call. A character
// that finds no keycode (every spare held down or held by another request)
// stops the call there, uninserted.
#pragma once

#include <memory>

#include "platformhost/keyboard.h"

namespace platformhost {

// The X keysym a virtual key stands for (0, NoSymbol, for other keys).
unsigned long VirtualKeySym(std::uint16_t virtualKey);

// The keysym of a Unicode character.
unsigned long CharacterKeySym(char32_t codePoint);

class XTestKeyboard : public KeyboardBackend {
 public:
  std::unique_ptr<KeyboardInjector> Open() override;
};

}  // namespace platformhost
