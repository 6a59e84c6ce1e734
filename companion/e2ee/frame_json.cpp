#include "companion/cspwire/json_writer.h"
#include "companion/e2ee/channel.h"

namespace e2ee {
namespace {

void writeMetadata(cspwire::JSONWriter& w, const RoutingMetadata& m) {
  w.Key("version");
  w.Int(m.version);
  w.Key("profile");
  w.String(m.profile);
  w.Key("session_id");
  w.String(m.sessionID);
  w.Key("request_id");
  w.String(m.requestID);
  w.Key("direction");
  w.String(m.direction);
  w.Key("sequence");
  w.Uint(m.sequence);
  w.Key("category");
  w.String(m.category);
  w.Key("deadline_unix_ms");
  w.Int(m.deadlineUnixMS);
  w.Key("ciphertext_length");
  w.Int(m.ciphertextLength);
}

}  // namespace

base::Result<base::Bytes> canonicalAAD(const RoutingMetadata& metadata) {
  if (base::Error err = validateMetadata(metadata)) return base::Fail(err);
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  writeMetadata(w, metadata);
  w.EndObject();
  return base::Bytes(out.begin(), out.end());
}

std::string MarshalFrame(const Frame& frame) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  writeMetadata(w, frame.metadata);
  w.Key("ciphertext");
  w.String(frame.ciphertext);
  w.EndObject();
  return out;
}

}  // namespace e2ee
