#include "companion/cspapplication/media.h"

#include <algorithm>
#include <array>
#include <set>

#include "companion/cspapplication/payload.h"

namespace cspapplication {
namespace {

template <std::size_t N>
bool OneOf(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

constexpr std::array<std::string_view, 2> kKinds{"video", "files"};
constexpr std::array<std::string_view, 2> kCodecs{"vp8", "vp9"};
constexpr std::array<std::string_view, 5> kCaptures{"native-auto", "native-dxgi", "native-wgc",
                                                    "native-sck", "native-pipewire"};
constexpr std::array<std::string_view, 3> kTransports{"auto-udp", "relay-udp", "relay-tls"};
constexpr std::array<std::string_view, 4> kOtherStates{"starting", "connected", "stopped",
                                                       "failed"};

bool LowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool validMediaNode(std::string_view node) {
  if (node.empty() || node.size() > 64 || !LowerOrDigit(node[0])) return false;
  for (char c : node)
    if (!LowerOrDigit(c) && c != '-' && c != '.' && c != '_') return false;
  return true;
}

bool validSDP(std::string_view sdp) { return !sdp.empty() && sdp.size() <= 32768; }

bool StartValid(const MediaSignalRequest& r) {
  if (!r.MediaNode.empty() || !r.ICE.empty()) {
    if (!validMediaNode(r.MediaNode) || !OneOf(r.ICE, kTransports)) return false;
  }
  if (r.Interactive && r.Kind != "video") return false;
  if (r.FileClipboard && r.Kind != "files") return false;
  return validSDP(r.SDP) && OneOf(r.Codec, kCodecs) && r.FPS >= 1 && r.FPS <= 120 &&
         r.BitrateMbps >= 1 && r.BitrateMbps <= 80 && OneOf(r.Capture, kCaptures);
}

bool OnlyIdentity(const MediaSignalRequest& r) {
  return !r.Interactive && !r.FileClipboard && r.SDP.empty() && r.Codec.empty() &&
         r.Capture.empty() && r.FPS == 0 && r.BitrateMbps == 0 && r.MediaNode.empty() &&
         r.ICE.empty();
}

bool AbsolutePOSIX(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

bool validMediaID(std::string_view streamID, std::string_view kind) {
  if (streamID.size() != 32 || !OneOf(kind, kKinds)) return false;
  for (char c : streamID)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

base::Result<MediaSignalRequest> ParseMediaSignalRequest(std::string_view payload) {
  MediaSignalRequest r;
  if (decodeStrictPayload(payload, &r) || !validMediaID(r.StreamID, r.Kind))
    return base::Fail(ErrMediaSignaling);
  bool ok = false;
  if (r.Action == "stop" || r.Action == "status") {
    ok = OnlyIdentity(r);
  } else if (r.Action == "start") {
    ok = StartValid(r);
  }
  if (!ok) return base::Fail(ErrMediaSignaling);
  return r;
}

base::Result<MediaSignalResponse> ParseMediaSignalResponse(std::string_view payload) {
  MediaSignalResponse r;
  if (decodeStrictPayload(payload, &r) || !validMediaID(r.StreamID, r.Kind))
    return base::Fail(ErrMediaSignaling);
  bool ok = false;
  if (r.State == "answer") {
    ok = validSDP(r.SDP) && OneOf(r.Codec, kCodecs);
  } else if (OneOf(r.State, kOtherStates)) {
    ok = r.SDP.empty() && r.Codec.empty() && !r.Hardware;
  }
  if (!ok) return base::Fail(ErrMediaSignaling);
  return r;
}

base::Error ValidateMediaSignalResponse(std::string_view response,
                                        const MediaSignalRequest& request) {
  base::Result<MediaSignalResponse> r = ParseMediaSignalResponse(response);
  if (!r || r->StreamID != request.StreamID || r->Kind != request.Kind) return ErrMediaSignaling;
  bool ok = false;
  if (request.Action == "start") {
    ok = r->State == "answer" && r->Codec == request.Codec;
  } else if (request.Action == "stop") {
    ok = r->State == "stopped";
  } else if (request.Action == "status") {
    ok = r->State != "answer";
  }
  return ok ? base::Error() : ErrMediaSignaling;
}

std::string CleanPOSIXPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = next + 1;
  }
  std::string out;
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out.empty() ? "/" : out;
}

bool MediaFileRoots::Valid() const {
  if (!AbsolutePOSIX(Source) || !AbsolutePOSIX(Receive)) return false;
  if (Drives.size() > 26 || ProtectedRoots.size() > 8) return false;
  if (UseDrives && UsePOSIXRoot) return false;
  if ((UseDrives || UsePOSIXRoot) && ProtectedRoots.empty()) return false;
  if (!Drives.empty() && !UseDrives) return false;
  if (!UseDrives && !UsePOSIXRoot && !ProtectedRoots.empty()) return false;
  for (const std::string& root : ProtectedRoots)
    if (!AbsolutePOSIX(root) || CleanPOSIXPath(root) == "/") return false;
  std::set<std::string_view> seen;
  for (const std::string& drive : Drives) {
    if (drive.size() != 2 || drive[0] < 'A' || drive[0] > 'Z' || drive[1] != ':') return false;
    if (!seen.insert(drive).second) return false;
  }
  return true;
}

}  // namespace cspapplication

namespace cspapplication {
namespace {
const base::ContextKey<MediaFileRoots> mediaFileRootsKey{"media file roots"};
}  // namespace

base::Context ContextWithMediaFileRoots(const base::Context& ctx, const MediaFileRoots& roots) {
  return base::WithValue(ctx, mediaFileRootsKey, roots);
}

std::pair<MediaFileRoots, bool> MediaFileRootsFromContext(const base::Context& ctx) {
  if (ctx.Done()) return {MediaFileRoots{}, false};
  const MediaFileRoots* stored = ctx.Value(mediaFileRootsKey);
  if (!stored) return {MediaFileRoots{}, false};
  MediaFileRoots copy = *stored;
  const bool valid = copy.Valid();
  return {std::move(copy), valid};
}

const base::ContextKey<MediaParticipantSource> mediaParticipantSourceKey{
    "media participant source"};

base::Context ContextWithMediaParticipantSource(const base::Context& ctx,
                                                MediaParticipantSource source) {
  return base::WithValue(ctx, mediaParticipantSourceKey, std::move(source));
}

MediaParticipantSource MediaParticipantSourceFromContext(const base::Context& ctx) {
  if (ctx.Done()) return {};
  const MediaParticipantSource* stored = ctx.Value(mediaParticipantSourceKey);
  return stored ? *stored : MediaParticipantSource{};
}

}  // namespace cspapplication
