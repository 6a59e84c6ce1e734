// Passphrase normalisation and screening.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace cspvault {

inline constexpr std::size_t kMinPassphraseCodePoints = 15;
inline constexpr std::size_t kMaxPassphraseBytes = 1024;

// Normalises `passphrase` to Unicode NFC and screens it. Returns the NFC bytes,
// which are what the key derivation takes; the caller wipes them (SecretBytes
// does on destruction).
//
// Errors, in the order they are checked:
//   ErrPassphraseNotUTF8   not valid UTF-8
//   ErrPassphraseNUL       a U+0000 anywhere (checked before the length)
//   ErrPassphraseLength    fewer than 15 code points or more than 1024 bytes after NFC
//   ErrPassphraseTrivial   equal, after full case folding, to "password", "passwort",
//                          "administrator", "qwerty" or one of `trivialWords` (each
//                          taken as NFC and case-folded; a word that is not valid
//                          UTF-8 cannot match); or made only of decimal digits
//                          (ASCII digits, or category Nd above U+00FF); or one code
//                          point repeated
// Every intermediate copy of the passphrase is wiped before returning.
base::Result<base::SecretBytes> NormalizePassphrase(std::string_view passphrase,
                                                    std::span<const std::string> trivialWords);

}  // namespace cspvault
