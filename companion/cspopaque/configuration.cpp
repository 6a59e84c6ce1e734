#include "companion/cspopaque/configuration.h"

namespace cspopaque {

base::Result<Configuration> Configuration::Make(base::ByteView context) {
  if (context.empty() || context.size() > kMaxContextSize) return base::Fail(ErrContextBounds);
  Configuration config;
  config.context_ = base::ToBytes(context);
  base::Bytes encoded = config.Serialize();
  if (encoded.size() != context.size() + 8) return base::Fail(ErrConfigurationSelfCheck);
  auto decoded = Deserialize(encoded);
  if (!decoded || !(*decoded == config)) return base::Fail(ErrConfigurationSelfCheck);
  return config;
}

base::Bytes Configuration::Serialize() const {
  base::Bytes out;
  out.reserve(8 + context_.size());
  for (std::uint8_t id :
       {static_cast<std::uint8_t>(oprf_), static_cast<std::uint8_t>(akeGroup_),
        static_cast<std::uint8_t>(kdf_), static_cast<std::uint8_t>(mac_),
        static_cast<std::uint8_t>(hash_), static_cast<std::uint8_t>(ksf_)})
    out.push_back(id);
  out.push_back(static_cast<std::uint8_t>(context_.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(context_.size()));
  out.insert(out.end(), context_.begin(), context_.end());
  return out;
}

base::Result<Configuration> Configuration::Deserialize(base::ByteView encoded) {
  if (encoded.size() < 8) return base::Fail(ErrConfigurationEncoding);
  Configuration config;
  if (encoded[0] != static_cast<std::uint8_t>(config.oprf_) ||
      encoded[1] != static_cast<std::uint8_t>(config.akeGroup_) ||
      encoded[2] != static_cast<std::uint8_t>(config.kdf_) ||
      encoded[3] != static_cast<std::uint8_t>(config.mac_) ||
      encoded[4] != static_cast<std::uint8_t>(config.hash_) ||
      encoded[5] != static_cast<std::uint8_t>(config.ksf_))
    return base::Fail(ErrConfigurationEncoding);
  std::size_t length = (std::size_t(encoded[6]) << 8) | encoded[7];
  if (length == 0 || length > kMaxContextSize || encoded.size() - 8 != length)
    return base::Fail(ErrConfigurationEncoding);
  config.context_ = base::ToBytes(encoded.subspan(8));
  return config;
}

}  // namespace cspopaque
