#include "mediaworker/icehandoff/participant.h"

#include "base/encoding.h"
#include "companion/cspwire/json_writer.h"
#include "mediaworker/continuous/owned_time_json.h"

namespace icehandoff {

Participant Participant::Clone() const {
  Participant out;
  out.Mode = Mode;
  out.Credentials = Credentials.Clone();
  out.Time = Time;
  out.RootsPEM = RootsPEM;
  return out;
}

void AppendParticipantJSON(std::string& out, const Participant& p) {
  out += "{\"mode\":";
  cspwire::AppendJSONString(out, p.Mode);
  out += ",\"credentials\":";
  out += base::AsString(p.Credentials.view());
  out += ",\"time\":";
  out += continuous::MarshalOwnedTimeAnchor(p.Time);
  if (!p.RootsPEM.empty()) {
    out += ",\"roots_pem\":";
    cspwire::AppendJSONString(out, base::EncodeBase64(p.RootsPEM));
  }
  out += "}";
}

std::size_t ParticipantJSONBound(const Participant& p) {
  // Member names, quotes and punctuation (103 bytes), an escaped mode (at
  // most 6 bytes a byte), three int64 values of at most 20 characters, the
  // base64 of the roots (never escaped).
  return 128 + 6 * p.Mode.size() + p.Credentials.size() + 3 * 20 +
         4 * ((p.RootsPEM.size() + 2) / 3);
}

void PrintTo(const Participant&, std::ostream* os) { *os << kParticipantText; }
std::ostream& operator<<(std::ostream& os, const Participant& p) {
  PrintTo(p, &os);
  return os;
}

}  // namespace icehandoff
