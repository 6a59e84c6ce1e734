// The instance record: its checks, its encoding and the loopback endpoint.
#include <cmath>
#include <cstdint>
#include <string>

#include "base/classic_json.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspwire/json_writer.h"

namespace instancelease {
namespace {

constexpr std::size_t kRecordMinimum = 32;

bool HexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool validCanonicalToken(std::string_view token) {
  if (token.size() != 64) return false;
  for (char c : token) {
    if (!HexDigit(c)) return false;
  }
  return true;
}

bool validCanonicalArtifactSet(std::string_view artifactSet) {
  return nativepackage::validProductSHA256(artifactSet);
}

std::optional<cspcarrier::NetAddress> loopbackEndpoint(std::string_view endpoint) {
  const std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = endpoint.substr(0, colon);
  const std::string_view port = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;  // an IPv6 host must be bracketed
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (number > 65535) return std::nullopt;
  std::optional<cspconnectioninfo::IPAddress> ip = cspconnectioninfo::ParseIPAddress(host);
  if (!ip || !ip->IsLoopback()) return std::nullopt;
  return cspcarrier::NetAddress{*ip, static_cast<std::uint16_t>(number)};
}

base::Result<canonicalInstanceRecord> parseCanonicalInstanceRecord(std::string_view bytes) {
  if (bytes.size() < kRecordMinimum || bytes.size() > kInstanceRecordLimit) {
    return base::Fail(ErrInstanceMetadataInvalid);
  }
  base::Result<base::ClassicObject> object = base::ReadClassicObject(bytes);
  if (!object) return base::Fail(ErrInstanceMetadataInvalid);
  auto text = [&](std::string_view name) -> const std::string* {
    const base::ClassicValue* v = object->Find(name, base::ClassicMatch::kIgnoreCase);
    return v == nullptr ? nullptr : v->AsString();
  };
  canonicalInstanceRecord record;
  const std::string* format = text("format");
  const std::string* artifactSet = text("artifact_set");
  const std::string* token = text("token");
  const std::string* endpoint = text("endpoint");
  const base::ClassicValue* pid = object->Find("pid", base::ClassicMatch::kIgnoreCase);
  const double* pidNumber = pid == nullptr ? nullptr : pid->AsNumber();
  if (format == nullptr || *format != kInstanceRecordFormat || artifactSet == nullptr ||
      !validCanonicalArtifactSet(*artifactSet) || token == nullptr ||
      !validCanonicalToken(*token) || pidNumber == nullptr || !(*pidNumber >= 1) ||
      *pidNumber > 9007199254740992.0 || std::floor(*pidNumber) != *pidNumber) {
    return base::Fail(ErrInstanceMetadataInvalid);
  }
  if (endpoint == nullptr || !loopbackEndpoint(*endpoint)) {
    return base::Fail(ErrInstanceEndpointNotLocal);
  }
  record.format = *format;
  record.artifactSet = *artifactSet;
  record.token = *token;
  record.endpoint = *endpoint;
  record.pid = static_cast<std::int64_t>(*pidNumber);
  return record;
}

base::Result<std::string> encodeCanonicalInstanceRecord(const canonicalInstanceRecord& record) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("format");
  w.String(record.format);
  w.Key("artifact_set");
  w.String(record.artifactSet);
  w.Key("token");
  w.String(record.token);
  w.Key("endpoint");
  w.String(record.endpoint);
  w.Key("pid");
  w.Int(record.pid);
  w.EndObject();
  out += "\n";
  if (out.size() > kInstanceRecordLimit) return base::Fail(ErrInstanceMetadataTooLarge);
  return out;
}

}  // namespace instancelease
