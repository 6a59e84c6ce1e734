// The detach control's strict decoder and its answer record.
#include "companion/cspcompanionruntime/mobile_detach_control.h"

#include <set>
#include <string>
#include <string_view>

#include "companion/cspwire/json_reader.h"
#include "companion/cspwire/json_writer.h"

namespace cspcompanionruntime {

base::Result<std::size_t> mobileCompanionControlFrame(std::string_view message) {
  cspwire::jsondetail::JSONReader r(message);
  // The object itself is the first value; its members are counted as the
  // reader skips them.
  if (!r.BeginValue(0) || !r.Consume('{')) return base::Fail(ErrMobileControlObjectRequired);
  std::set<std::string, std::less<>> names;
  for (bool first = true;; first = false) {
    r.SkipWhiteSpace();
    if (r.Consume('}')) return r.Position();
    if (!first && !r.Consume(',')) return base::Fail(ErrMobileControlIncomplete);
    r.SkipWhiteSpace();
    std::string name;
    if (r.Peek() != '"' || !r.ReadString(&name) || !names.insert(name).second)
      return base::Fail(ErrMobileControlAmbiguous);
    r.SkipWhiteSpace();
    if (!r.Consume(':') || !r.BeginValue(1) || !r.SkipValue(1))
      return base::Fail(ErrMobileControlMember);
  }
}

std::string mobileCompanionDetachControlResponse::JSON() const {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Int(Version);
  w.Key("type");
  w.String(Type);
  w.Key("session_id");
  w.String(SessionID);
  w.Key("control_epoch");
  w.String(ControlEpoch);
  w.Key("sequence");
  w.Uint(Sequence);
  w.Key("action");
  w.String(Action);
  w.Key("ok");
  w.Bool(Ok);
  w.Key("state");
  w.String(State);
  w.Key("committed");
  w.Bool(Committed);
  w.Key("gate_generation");
  w.Uint(GateGeneration);
  if (!ConfirmationRef.empty()) {
    w.Key("confirmation_ref");
    w.String(ConfirmationRef);
  }
  if (!Code.empty()) {
    w.Key("code");
    w.String(Code);
  }
  if (!DirectSessionID.empty()) {
    w.Key("direct_session_id");
    w.String(DirectSessionID);
  }
  if (LocalAccess) {
    w.Key("local_access");
    w.BeginObject();
    w.Key("agent");
    w.Bool(LocalAccess->Policy.Agent);
    w.Key("media");
    w.String(LocalAccess->Policy.Media);
    w.Key("connection_label");
    w.String(LocalAccess->ConnectionLabel);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace cspcompanionruntime
