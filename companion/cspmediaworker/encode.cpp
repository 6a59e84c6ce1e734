#include "base/classic_json.h"
#include "companion/cspmediaworker/target_internal.h"
#include "companion/cspwire/json_writer.h"

namespace cspmediaworker {

void wipe(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

void wipe(base::Bytes& b) {
  base::Wipe(b);
  b.clear();
}

std::string encodeRequest(const cspapplication::MediaSignalRequest& r) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  const auto text = [&](std::string_view name, const std::string& v) {
    if (v.empty()) return;
    w.Key(name);
    w.String(v);
  };
  text("action", r.Action);
  text("stream_id", r.StreamID);
  text("kind", r.Kind);
  if (r.Interactive) {
    w.Key("interactive");
    w.Bool(true);
  }
  if (r.FileClipboard) {
    w.Key("file_clipboard");
    w.Bool(true);
  }
  text("sdp", r.SDP);
  text("codec", r.Codec);
  text("capture", r.Capture);
  if (r.FPS != 0) {
    w.Key("fps");
    w.Int(r.FPS);
  }
  if (r.BitrateMbps != 0) {
    w.Key("bitrate_mbps");
    w.Int(r.BitrateMbps);
  }
  text("media_node", r.MediaNode);
  text("ice", r.ICE);
  w.EndObject();
  return out;
}

namespace {

void beginResponse(cspwire::JSONWriter& w, const cspapplication::MediaSignalRequest& r,
                   std::string_view state) {
  w.BeginObject();
  w.Key("stream_id");
  w.String(r.StreamID);
  w.Key("kind");
  w.String(r.Kind);
  w.Key("state");
  w.String(state);
}

void writeRoots(cspwire::JSONWriter& w, const cspapplication::MediaFileRoots& roots) {
  w.BeginObject();
  w.Key("source");
  w.String(roots.Source);
  w.Key("receive");
  w.String(roots.Receive);
  if (roots.UseDrives) {
    w.Key("useDrives");
    w.Bool(true);
  }
  if (roots.UsePOSIXRoot) {
    w.Key("usePOSIXRoot");
    w.Bool(true);
  }
  if (!roots.Drives.empty()) {
    w.Key("drives");
    w.StringArray(roots.Drives);
  }
  if (!roots.ProtectedRoots.empty()) {
    w.Key("protectedRoots");
    w.StringArray(roots.ProtectedRoots);
  }
  w.EndObject();
}

}  // namespace

base::Bytes encodeState(const cspapplication::MediaSignalRequest& r, std::string_view state) {
  std::string out;
  cspwire::JSONWriter w(out);
  beginResponse(w, r, state);
  w.EndObject();
  return base::ToBytes(out);
}

base::Bytes encodeAnswer(const cspapplication::MediaSignalRequest& r, const workerAnswer& a) {
  std::string out;
  cspwire::JSONWriter w(out);
  beginResponse(w, r, "answer");
  w.Key("sdp");
  w.String(a.SDP);
  w.Key("codec");
  w.String(a.Codec);
  w.Key("hardware");
  w.Bool(a.Hardware);
  w.EndObject();
  base::Bytes bytes = base::ToBytes(out);
  wipe(out);
  return bytes;
}

std::string encodeStartCommand(const cspapplication::MediaSignalRequest& r,
                               const icehandoff::Participant* participant,
                               const std::optional<cspapplication::MediaFileRoots>& roots) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("type");
  w.String("start");
  w.Key("payload");
  w.BeginObject();
  w.Key("kind");
  w.String(r.Kind);
  w.Key("capture");
  w.String(r.Capture);
  w.Key("outputIndex");
  w.Int(0);
  w.Key("offer");
  w.BeginObject();
  w.Key("codec");
  w.String(r.Codec);
  w.Key("capture");
  w.String(r.Capture);
  w.Key("sdp");
  w.String(r.SDP);
  w.Key("fps");
  w.Int(r.FPS);
  w.Key("vbrMaxMbps");
  w.Int(r.BitrateMbps);
  w.EndObject();
  if (r.Interactive) {
    w.Key("interactive");
    w.Bool(true);
  }
  if (r.Kind == "files") {
    w.Key("fileClipboard");
    w.Bool(r.FileClipboard);
    if (roots) {
      w.Key("fileRoots");
      writeRoots(w, *roots);
    }
  }
  if (participant != nullptr) {
    // Last: the participant's text is appended past the writer, which then
    // still expects the value of this key, so no member may follow it.
    w.Key("ice");
    out.reserve(out.size() + icehandoff::ParticipantJSONBound(*participant) + 2);
    icehandoff::AppendParticipantJSON(out, *participant);
  }
  w.EndObject();
  w.EndObject();
  return out;
}

std::string encodeIceCommand(const icehandoff::Participant& participant) {
  constexpr std::string_view kHead = R"({"type":"ice","payload":)";
  std::string out;
  out.reserve(kHead.size() + icehandoff::ParticipantJSONBound(participant) + 1);
  out += kHead;
  icehandoff::AppendParticipantJSON(out, participant);
  out += "}";
  return out;
}

std::optional<workerEvent> decodeEvent(std::string_view line) {
  auto object = base::ReadClassicObject(line);
  if (!object) return std::nullopt;
  const base::ClassicValue* type = object->Find("type");
  const base::ClassicValue* payload = object->Find("payload");
  if (type == nullptr || type->AsString() == nullptr || payload == nullptr) return std::nullopt;
  auto text = base::WriteClassicJSON(*payload);
  if (!text) return std::nullopt;
  return workerEvent{*type->AsString(), std::move(*text)};
}

std::optional<workerAnswer> decodeAnswer(std::string_view payload) {
  auto object = base::ReadClassicObject(payload);
  if (!object) return std::nullopt;
  workerAnswer a;
  const base::ClassicValue* sdp = object->Find("sdp");
  const base::ClassicValue* codec = object->Find("codec");
  const base::ClassicValue* hardware = object->Find("hardware");
  const base::ClassicValue* error = object->Find("error");
  if (sdp == nullptr || sdp->AsString() == nullptr || codec == nullptr ||
      codec->AsString() == nullptr)
    return std::nullopt;
  a.SDP = *sdp->AsString();
  a.Codec = *codec->AsString();
  if (hardware != nullptr) {
    if (hardware->AsBool() == nullptr) return std::nullopt;
    a.Hardware = *hardware->AsBool();
  }
  if (error != nullptr) {
    if (error->AsString() == nullptr) return std::nullopt;
    a.Error = *error->AsString();
  }
  return a;
}

std::optional<std::string> decodeConnectionState(std::string_view payload) {
  auto object = base::ReadClassicObject(payload);
  if (!object) return std::nullopt;
  const base::ClassicValue* state = object->Find("state");
  if (state == nullptr || state->AsString() == nullptr) return std::nullopt;
  return *state->AsString();
}

namespace {

// The decoded credentials hold the relay password: zero every text before
// the tree is freed.
void wipeTree(base::ClassicValue& value) {
  if (std::string* s = value.AsString()) wipe(*s);
  if (base::ClassicArray* a = value.AsArray())
    for (base::ClassicValue& v : *a) wipeTree(v);
  if (base::ClassicObject* o = value.AsObject()) {
    for (base::ClassicMember& m : o->Members()) {
      wipe(m.name);
      wipeTree(m.value);
    }
  }
}

}  // namespace

std::optional<std::string> credentialsNode(base::ByteView credentials) {
  auto decoded = base::ReadClassicJSON(base::AsString(credentials));
  if (!decoded) return std::nullopt;
  std::optional<std::string> out;
  if (const base::ClassicObject* object = decoded->AsObject()) {
    const base::ClassicValue* node = object->Find("node_id");
    if (node != nullptr && node->AsString() != nullptr) out = *node->AsString();
  }
  wipeTree(*decoded);
  return out;
}

}  // namespace cspmediaworker
