// The settings of one direct LAN listener and the checks the direct LAN host
// makes on them before it builds anything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace cspsessionhosts {

inline const base::FixedError ErrDirectLANConfig{"direct LAN Companion configuration rejected"};
inline const base::FixedError ErrDirectLANJoinAdmission{
    "direct Companion Join admission unavailable"};
inline const base::FixedError ErrMobileDirectLAN{"Mobile Companion direct LAN unavailable"};

inline constexpr std::uint16_t kDirectLANDefaultPort = 47641;
inline constexpr std::string_view kDirectLANOwnProduct = "qs-companion";

struct DirectLANConfig {
  std::string Host;        // IPv4 or IPv6 address (no brackets) or a name
  std::uint16_t Port = 0;  // kDirectLANDefaultPort when 0
  // Exactly 48 lower-case hexadecimal characters (24 random bytes).
  base::Bytes TemporaryPassword;
  std::shared_ptr<const cspproductadmission::Admission> Admission;  // own product "qs-companion"
  ProductRunConfig Run;
  std::function<base::Error()> OnAuthenticated;  // once per ready application channel
  std::function<void()> OnDisconnected;          // when such a session ends
};

// "host:port", or "[host]:port" when the host contains a colon; port 0
// stands for kDirectLANDefaultPort.
std::string directLANListenAddress(std::string_view host, std::uint16_t port);

// True when `password` decodes to exactly 24 bytes and encoding them again
// as lower-case hexadecimal gives exactly `password`. The decoded bytes and
// the re-encoded text are wiped before this returns.
bool directLANPasswordWellFormed(base::ByteView password);

// The checks made before anything is built: the admission's own product,
// the run's join and login prompts and caller, the password's form.
// ErrDirectLANConfig when one fails.
base::Error checkDirectLANConfig(const DirectLANConfig& config);

}  // namespace cspsessionhosts
