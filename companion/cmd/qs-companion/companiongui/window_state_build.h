// The product window's state frame: the fixed texts, the version line, the
// label mark rule and the fit to the frame bound. The record's own state build
// (companionGUI::nativeCustomerState) gathers the values under the record's
// lock and finishes with these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/companionwindow/frames.h"

namespace companiongui {

inline constexpr std::string_view kNativeWindowError =
    "Das Companion-Fenster konnte nicht zuverlässig geöffnet werden. Bitte die Anwendung erneut "
    "öffnen.";
inline constexpr std::string_view kNativeStoreError =
    "Der einmalige Companion-Speicher konnte nicht sicher vorbereitet oder beendet werden.";
inline constexpr std::string_view kNativeBusyQueue =
    "Die vorherige lokale Aktion läuft noch. Bitte warten.";
inline constexpr std::string_view kNativeActionFailed =
    "Die lokale Aktion ist gerade nicht verfügbar. Bitte Status und Ausgabe prüfen.";
inline constexpr std::string_view kNativeBaseStatus =
    "Geschützter Companion-Start wird vorbereitet …";
inline constexpr std::string_view kNativeBaseActivity = "Verbindungsstatus noch nicht verfügbar.";
inline constexpr std::string_view kNativePreparationFailed =
    "Companion konnte nicht vorbereitet werden. Bitte Status und Konto prüfen.";
inline constexpr std::string_view kNativeAccountUnconfirmed = "Kontostatus nicht bestätigt";
inline constexpr std::string_view kNativeVersionUnavailable = "Versionsinformation nicht verfügbar";
inline constexpr std::string_view kNativeLANUnavailable =
    "Direktes LAN ist in diesem Zustand nicht verfügbar.";
inline constexpr std::string_view kNativeOneCoreRequired =
    "Diese lokale Aktion benötigt genau einen aktiven Companion-Kern. Es wurde keine neue Sitzung "
    "gestartet.";

inline const base::FixedError ErrNativeWindow{kNativeWindowError};
inline const base::FixedError ErrNativeStore{kNativeStoreError};

// "Version <version> · Build <first 12 of commit>", with " · Entwicklung" for
// the "debug" channel; kNativeVersionUnavailable when `sourceCommit` is not 40
// lower-case hexadecimal digits.
std::string nativeCustomerVersionLine(std::string_view version, std::string_view channel,
                                      std::string_view sourceCommit);
// The same for the program's own build and `package`'s source commit.
std::string nativeCustomerVersion(const nativepackage::VerifiedProductNativePackage& package);

// "Laufzeit HH:MM:SS · Aktive Verbindungen: N" for `seconds` of run time
// (negative counts as 0).
std::string nativeCustomerFooter(std::int64_t seconds, std::int64_t active);

// `label` without its leading position mark "<position> · " when it starts
// with exactly the mark of `position` (1-based); unchanged otherwise.
std::string withoutPositionMark(std::string_view label, std::size_t position);

// Drops the oldest output (a quarter of it, at least 1 byte, moved forward to
// a character start) until the state's line fits 65536 bytes or no output is
// left.
void fitNativeCustomerState(companionwindow::State& state);

}  // namespace companiongui
