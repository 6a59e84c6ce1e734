// "secure_channel.confirm": a yes/no box that shows the comparison code and
// the companion's exit policy to the person at this computer.
//
// The box is zenity's question (MessageBox::Ask); its text and title, which
// only the person reads, say "this Linux computer" and "Telvora Companion ·
// Linux — " with the code, whose bytes outside 0x21–0x7E are shown as \xNN so
// that a code cannot draw other text into the box. 500 ms before the
// request's deadline the box is ended by its process id and No is answered at
// once; a waiter task reaps the box.
#pragma once

#include <string>
#include <string_view>

#include "base/classic_json.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/wall_time.h"
#include "platformhost/message_box.h"
#include "platformhost/protocol.h"

namespace platformhost {

// The code as shown: bytes 0x21 to 0x7E as they are, every other byte \xNN
// (two lower-case hexadecimal digits).
std::string ShownComparisonCode(std::string_view code);

struct ConfirmationBox {
  std::string title;
  std::string text;
};

// The box for valid arguments, else "PLATFORM_ARGUMENTS_INVALID" with
// "secure channel confirmation is invalid".
std::expected<ConfirmationBox, protocolError> confirmationBox(const base::ClassicObject& arguments);

// Asks and answers {"confirmed": bool}: true only for Yes; No, a box that
// cannot be shown, the time limit and the end of `session` give false. A box
// open when `session` ends is closed like one whose time ran out, so that no
// box outlives the session nor holds its end back until its deadline.
OperationResult confirmSecureChannel(const base::ClassicObject& arguments, base::WallTime deadline,
                                     MessageBox& box,
                                     const base::Context& session = base::Context::Background(),
                                     const base::WallClock& clock = base::SystemWallClock());

}  // namespace platformhost
