#include "companion/companionwindow/frame_writer.h"

#include "companion/cspwire/json_writer.h"

namespace companionwindow {

std::string EncodeState(const State& s) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("status");
  w.String(s.Status);
  w.Key("error");
  w.String(s.Error);
  w.Key("wormhole_code");
  w.String(s.WormholeCode);
  w.Key("active");
  w.Int(s.Active);
  if (!s.Activity.empty()) {
    w.Key("activity");
    w.String(s.Activity);
  }
  w.Key("parked");
  w.Bool(s.Parked);

  const AccountView& a = s.Account;
  w.Key("account");
  w.BeginObject();
  w.Key("unavailable");
  w.Bool(a.Unavailable);
  w.Key("status");
  w.String(a.Status);
  w.Key("name");
  w.String(a.Name);
  w.Key("company");
  w.String(a.Company);
  w.Key("error");
  w.String(a.Error);
  w.Key("token");
  w.String(a.Token);
  w.Key("signed_in");
  w.Bool(a.SignedIn);
  w.Key("signed_out");
  w.Bool(a.SignedOut);
  w.Key("busy");
  w.Bool(a.Busy);
  w.Key("cancelable");
  w.Bool(a.Cancelable);
  w.Key("choices");
  w.BeginArray();
  for (const Choice& c : a.Choices) {
    w.BeginObject();
    w.Key("index");
    w.String(c.Index);
    w.Key("label");
    w.String(c.Label);
    w.Key("selected");
    w.Bool(c.Selected);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();

  w.Key("show_sequence");
  w.Uint(s.ShowSequence);
  w.Key("output");
  w.String(s.Output);
  w.Key("temporary_password");
  w.String(s.TemporaryPassword);
  w.Key("footer");
  w.String(s.Footer);
  if (!s.Version.empty()) {
    w.Key("version");
    w.String(s.Version);
  }
  if (s.Media) {
    w.Key("media_permissions");
    w.BeginObject();
    w.Key("screen");
    w.String(s.Media->Screen);
    w.Key("input");
    w.String(s.Media->Input);
    w.Key("audio");
    w.String(s.Media->Audio);
    w.Key("busy");
    w.Bool(s.Media->Busy);
    w.EndObject();
  }
  if (s.Startup) {
    w.Key("startup");
    w.BeginObject();
    w.Key("persistent_identity");
    w.Bool(s.Startup->PersistentIdentity);
    w.Key("next_persistent_identity");
    w.Bool(s.Startup->NextPersistentIdentity);
    w.EndObject();
  }
  w.EndObject();
  return out;
}

base::Error WriteState(base::Writer& out, const State& state) {
  if (base::Error err = state.Validate()) return err;
  std::string line = EncodeState(state);
  if (line.size() + 1 > kMaxLineBytes) return ErrFrame;
  line.push_back('\n');
  if (base::WriteAll(out, base::AsBytes(line))) return ErrFrame;
  return base::Error();
}

}  // namespace companionwindow
