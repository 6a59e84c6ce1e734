// The product window's frames: the state the companion shows and the actions
// the renderer sends back.
//
// The renderer draws the window from a state frame written to its standard
// input every 200 ms, and writes one action frame to its standard output per
// button press, choice or key. Both are single lines of JSON (frame_writer.h,
// frame_reader.h); this header holds the records and their rules.
//
// Texts are UTF-8 and limits count bytes. A window text of at most N bytes is
// valid UTF-8 of at most N bytes without control characters (U+0000..U+001F,
// U+007F..U+009F); the output text may also hold tab, line feed and carriage
// return, up to 32768 bytes.
//
// Errors are three fixed values and nothing else: ErrFrame (framing, JSON,
// size or writing), ErrState (a State that breaks a rule) and ErrAction (an
// Action that breaks a rule, or an invalid key). Recognise them with base::Is.
//
// No state is kept; every function is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "companion/cspwire/json.h"

namespace companionwindow {

inline const base::FixedError ErrFrame{"invalid companion window frame"};
inline const base::FixedError ErrState{"invalid companion window state"};
inline const base::FixedError ErrAction{"invalid companion window action"};

// One element of the account's choices.
struct Choice {
  std::string Index;      // 1 to 64 bytes, unique within the list
  std::string Label;      // at most 512 bytes
  bool Selected = false;  // at most one element of a list

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&Choice::Index>("index"),
                                JSONMember<&Choice::Label>("label"),
                                JSONMember<&Choice::Selected>("selected"));
  }
  friend bool operator==(const Choice&, const Choice&) = default;
};

// The account panel as the window shows it. When Unavailable, only Status may
// be set: the other texts are empty, the flags false and Choices empty.
struct AccountView {
  bool Unavailable = false;
  std::string Status;     // at most 512 bytes
  std::string Name;       // at most 512 bytes
  std::string Company;    // at most 512 bytes
  std::string Error;      // at most 2048 bytes
  std::string Token;      // at most 256 bytes; handed back by a "context" action
  bool SignedIn = false;  // never together with SignedOut
  bool SignedOut = false;
  bool Busy = false;            // an account operation or the start-up is running
  bool Cancelable = false;      // the running account operation can be cancelled
  std::vector<Choice> Choices;  // at most 64; always written as an array

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&AccountView::Unavailable>("unavailable"),
        JSONMember<&AccountView::Status>("status"), JSONMember<&AccountView::Name>("name"),
        JSONMember<&AccountView::Company>("company"), JSONMember<&AccountView::Error>("error"),
        JSONMember<&AccountView::Token>("token"), JSONMember<&AccountView::SignedIn>("signed_in"),
        JSONMember<&AccountView::SignedOut>("signed_out"), JSONMember<&AccountView::Busy>("busy"),
        JSONMember<&AccountView::Cancelable>("cancelable"),
        JSONMember<&AccountView::Choices>("choices"));
  }
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// Media permission states: Screen and Input are each "allowed", "required" or
// "unknown"; Audio is "check-on-use" or "unknown".
struct MediaPermissions {
  std::string Screen;
  std::string Input;
  std::string Audio;
  bool Busy = false;  // a refresh is running

  // Whether the three states hold allowed values.
  bool Valid() const;

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&MediaPermissions::Screen>("screen"),
                                JSONMember<&MediaPermissions::Input>("input"),
                                JSONMember<&MediaPermissions::Audio>("audio"),
                                JSONMember<&MediaPermissions::Busy>("busy"));
  }
  friend bool operator==(const MediaPermissions&, const MediaPermissions&) = default;
};

// The identity choice for this start and the next one.
struct StartupPreference {
  bool PersistentIdentity = false;      // this run uses the persistent identity
  bool NextPersistentIdentity = false;  // the choice stored for the next start

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&StartupPreference::PersistentIdentity>("persistent_identity"),
        JSONMember<&StartupPreference::NextPersistentIdentity>("next_persistent_identity"));
  }
  friend bool operator==(const StartupPreference&, const StartupPreference&) = default;
};

// One state frame: the whole picture of the window. Members are written in
// this order; Activity and Version are left out when empty, MediaPermissions
// and Startup when absent.
struct State {
  std::string Status;        // at most 512 bytes
  std::string Error;         // at most 2048 bytes; empty when there is none
  std::string WormholeCode;  // at most 256 bytes; the current direct invitation code
  std::int64_t Active = 0;   // active connections, 0 to 1024
  std::string Activity;      // at most 512 bytes
  bool Parked = false;       // admission is parked
  AccountView Account;
  std::uint64_t ShowSequence = 0;  // raised each time the window comes to the front
  std::string Output;              // output text, at most 32768 bytes
  std::string TemporaryPassword;   // at most 128 bytes
  std::string Footer;              // at most 1024 bytes
  std::string Version;             // at most 256 bytes
  std::optional<MediaPermissions> Media;
  std::optional<StartupPreference> Startup;  // never with an unavailable account

  // No error, or ErrState.
  base::Error Validate() const;

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&State::Status>("status"), JSONMember<&State::Error>("error"),
        JSONMember<&State::WormholeCode>("wormhole_code"), JSONMember<&State::Active>("active"),
        JSONMember<&State::Activity>("activity"), JSONMember<&State::Parked>("parked"),
        JSONMember<&State::Account>("account"), JSONMember<&State::ShowSequence>("show_sequence"),
        JSONMember<&State::Output>("output"),
        JSONMember<&State::TemporaryPassword>("temporary_password"),
        JSONMember<&State::Footer>("footer"), JSONMember<&State::Version>("version"),
        JSONMember<&State::Media>("media_permissions"), JSONMember<&State::Startup>("startup"));
  }
  friend bool operator==(const State&, const State&) = default;
};

// One action frame. Absent members keep their zero values, so {"kind":"stop"}
// is a whole frame.
//
// Rules: Token is window text of at most 256 bytes, Choice of at most 64; Key
// is empty unless Kind is "key". By kind:
//   "key"      Remember false, Token and Choice empty, Key a ValidKey;
//   "login"    Token and Choice empty, Remember may be true;
//   "context"  Remember false, Token and Choice both non-empty;
//   "park", "stop", "retry", "cancel", "logout", "resume", "restore-saved",
//   "identity-session", "identity-persistent", "media-input-settings",
//   "media-screen-settings", "media-permissions-refresh"
//              Remember false, Token and Choice empty;
//   any other kind is refused.
struct Action {
  std::string Kind;
  bool Remember = false;
  std::string Token;
  std::string Choice;
  std::string Key;

  // No error, or ErrAction.
  base::Error Validate() const;

  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    return cspwire::JSONMembers(
        JSONMember<&Action::Kind>("kind"), JSONMember<&Action::Remember>("remember"),
        JSONMember<&Action::Token>("token"), JSONMember<&Action::Choice>("choice"),
        JSONMember<&Action::Key>("key"));
  }
  friend bool operator==(const Action&, const Action&) = default;
};

// One of the window's keys: a single upper-case character out of
// 0 1 2 A C D F H I L M N O P Q R U V X Y, or "CTRL-C". Lower case is refused.
bool ValidKey(std::string_view key);

}  // namespace companionwindow
