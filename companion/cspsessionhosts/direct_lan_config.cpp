#include "companion/cspsessionhosts/direct_lan_config.h"

#include <optional>

namespace cspsessionhosts {

std::string directLANListenAddress(std::string_view host, std::uint16_t port) {
  const std::string p = std::to_string(port == 0 ? kDirectLANDefaultPort : port);
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + p;
  return std::string(host) + ":" + p;
}

bool directLANPasswordWellFormed(base::ByteView password) {
  std::optional<base::Bytes> decoded = base::FromHex(base::AsString(password));
  if (!decoded) return false;
  bool ok = decoded->size() == 24;
  if (ok) {
    std::string again = base::ToHex(*decoded);
    ok = again == base::AsString(password);
    base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(again.data()), again.size()));
  }
  base::Wipe(*decoded);
  return ok;
}

base::Error checkDirectLANConfig(const DirectLANConfig& config) {
  if (!config.Admission || config.Admission->LocalProduct() != kDirectLANOwnProduct ||
      !config.Run.ConfirmJoin || !config.Run.ConfirmLogin || !config.Run.Caller ||
      !directLANPasswordWellFormed(config.TemporaryPassword))
    return ErrDirectLANConfig;
  return base::Error();
}

}  // namespace cspsessionhosts
