#include "companion/cmd/qs-companion/productbootstrap/temporary_access.h"

#include <ctime>

#include <fmt/format.h>

#include "base/bytes.h"
#include "companion/cspwire/json_writer.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace productbootstrap {

std::string rfc3339Seconds(cspwormhole::Time t) {
  std::int64_t ns = t.UnixNanos();
  std::int64_t s = ns / 1'000'000'000;
  if (ns % 1'000'000'000 < 0) --s;
  const std::time_t tt = static_cast<std::time_t>(s);
  std::tm tm{};
  if (!::gmtime_r(&tt, &tm)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string encodeTemporaryAccess(const temporaryOPAQUEMaterial& m) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("computer_id");
  w.String(m.computerID);
  w.Key("expires_at");
  w.String(rfc3339Seconds(m.expiresAt));
  w.Key("password_file");
  w.String(m.passwordFile);
  w.Key("relay_address");
  w.String(m.relayAddress);
  w.EndObject();
  return out;
}

base::Error publishMobileTemporaryAccess(std::string_view path,
                                         const temporaryOPAQUEMaterial& material) {
  if (path.empty() || material.expiresAt.IsZero()) return ErrAccessDisplay;
  const std::string text = encodeTemporaryAccess(material);
  if (!ownerfile::WriteExclusive(path, base::AsBytes(text))) return ErrAccessDisplay;
  return base::Error();
}

}  // namespace productbootstrap
