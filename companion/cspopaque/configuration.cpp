#include "companion/cspopaque/configuration.h"

namespace cspopaque {

namespace {

std::size_t MaxContextFor(KsfId ksf) {
  return ksf == KsfId::kArgon2id ? kMaxStretchedContextSize : kMaxContextSize;
}

}  // namespace

base::Result<Configuration> Configuration::Make(base::ByteView context) {
  return make(context, KsfId::kIdentity);
}

base::Result<Configuration> Configuration::MakeStretched(base::ByteView context) {
  return make(context, KsfId::kArgon2id);
}

base::Result<Configuration> Configuration::make(base::ByteView context, KsfId ksf) {
  if (context.empty() || context.size() > MaxContextFor(ksf)) return base::Fail(ErrContextBounds);
  Configuration config;
  config.ksf_ = ksf;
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
  for (std::uint8_t id : {static_cast<std::uint8_t>(oprf_), static_cast<std::uint8_t>(akeGroup_),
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
      encoded[4] != static_cast<std::uint8_t>(config.hash_))
    return base::Fail(ErrConfigurationEncoding);
  if (encoded[5] == static_cast<std::uint8_t>(KsfId::kArgon2id))
    config.ksf_ = KsfId::kArgon2id;
  else if (encoded[5] != static_cast<std::uint8_t>(KsfId::kIdentity))
    return base::Fail(ErrConfigurationEncoding);
  std::size_t length = (std::size_t(encoded[6]) << 8) | encoded[7];
  if (length == 0 || length > MaxContextFor(config.ksf_) || encoded.size() - 8 != length)
    return base::Fail(ErrConfigurationEncoding);
  config.context_ = base::ToBytes(encoded.subspan(8));
  return config;
}

}  // namespace cspopaque
