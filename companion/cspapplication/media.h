// Media signalling documents and media file roots.
//
// A controller starts, stops or asks the status of one media stream of kind
// "video" or "files" with a MediaSignalRequest; the handler answers with a
// MediaSignalResponse that must fit the request (ValidateMediaSignalResponse).
// Both are decoded strictly (payload.h) and every refusal is the one error
// "media signaling rejected", with an empty value.
//
// File roots on Linux. MediaFileRoots keeps its wire form (drive names, the
// POSIX-root flag), but its paths are this system's own: "source", "receive"
// and each protected root must be absolute POSIX paths (beginning with "/"),
// and a protected root that cleans lexically to "/" (such as "/", "//" or
// "/a/..") is refused, where a Windows host refuses its "\" root. The drive
// rules (letters "A" to "Z" with ":", only with "useDrives") are checked as
// written, so a document a Windows host would refuse is refused here too.
//
// Pure functions, callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspwire/json.h"
#include "mediaworker/icehandoff/participant.h"

namespace cspapplication {

inline const base::FixedError ErrMediaSignaling{"media signaling rejected"};

// A stream id is 32 hexadecimal digits (either case), valid only with kind
// "video" or "files".
bool validMediaID(std::string_view streamID, std::string_view kind);

struct MediaSignalRequest {
  std::string Action;  // "start", "stop" or "status"
  std::string StreamID;
  std::string Kind;
  bool Interactive = false;
  bool FileClipboard = false;
  std::string SDP;
  std::string Codec;
  std::string Capture;
  std::int64_t FPS = 0;
  std::int64_t BitrateMbps = 0;
  std::string MediaNode;
  std::string ICE;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = MediaSignalRequest;
    return cspwire::JSONMembers(
        JSONMember<&S::Action>("action"), JSONMember<&S::StreamID>("stream_id"),
        JSONMember<&S::Kind>("kind"), JSONMember<&S::Interactive>("interactive"),
        JSONMember<&S::FileClipboard>("file_clipboard"), JSONMember<&S::SDP>("sdp"),
        JSONMember<&S::Codec>("codec"), JSONMember<&S::Capture>("capture"),
        JSONMember<&S::FPS>("fps"), JSONMember<&S::BitrateMbps>("bitrate_mbps"),
        JSONMember<&S::MediaNode>("media_node"), JSONMember<&S::ICE>("ice"));
  }
  friend bool operator==(const MediaSignalRequest&, const MediaSignalRequest&) = default;
};

struct MediaSignalResponse {
  std::string StreamID;
  std::string Kind;
  std::string State;  // "answer", "starting", "connected", "stopped" or "failed"
  std::string SDP;
  std::string Codec;
  bool Hardware = false;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = MediaSignalResponse;
    return cspwire::JSONMembers(JSONMember<&S::StreamID>("stream_id"), JSONMember<&S::Kind>("kind"),
                                JSONMember<&S::State>("state"), JSONMember<&S::SDP>("sdp"),
                                JSONMember<&S::Codec>("codec"),
                                JSONMember<&S::Hardware>("hardware"));
  }
  friend bool operator==(const MediaSignalResponse&, const MediaSignalResponse&) = default;
};

base::Result<MediaSignalRequest> ParseMediaSignalRequest(std::string_view payload);
base::Result<MediaSignalResponse> ParseMediaSignalResponse(std::string_view payload);
// The response must parse, repeat the request's stream id and kind byte for
// byte, and fit its action: "start" an "answer" with the requested codec,
// "stop" "stopped", "status" any state but "answer".
base::Error ValidateMediaSignalResponse(std::string_view response,
                                        const MediaSignalRequest& request);

struct MediaFileRoots {
  std::string Source;
  std::string Receive;
  bool UseDrives = false;
  bool UsePOSIXRoot = false;
  std::vector<std::string> Drives;
  std::vector<std::string> ProtectedRoots;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = MediaFileRoots;
    return cspwire::JSONMembers(
        JSONMember<&S::Source>("source"), JSONMember<&S::Receive>("receive"),
        JSONMember<&S::UseDrives>("useDrives"), JSONMember<&S::UsePOSIXRoot>("usePOSIXRoot"),
        JSONMember<&S::Drives>("drives"), JSONMember<&S::ProtectedRoots>("protectedRoots"));
  }

  // In order: absolute source and receive roots; at most 26 drives and 8
  // protected roots; not both flags; a protected root when either flag is
  // set; drives only with useDrives; no protected roots without a flag; each
  // protected root absolute and not the root once cleaned; each drive one
  // upper-case letter and ":", listed once.
  bool Valid() const;
  friend bool operator==(const MediaFileRoots&, const MediaFileRoots&) = default;
};

// The lexical clean of an absolute POSIX path: repeated separators folded,
// "." dropped, ".." taking back one element (never above the root).
std::string CleanPOSIXPath(std::string_view path);

// A child of `ctx` carrying a copy of `roots` (not validated).
base::Context ContextWithMediaFileRoots(const base::Context& ctx, const MediaFileRoots& roots);
// A copy of the carried roots and true only when that copy is Valid; an empty
// value and false for an ended context or when none are carried.
std::pair<MediaFileRoots, bool> MediaFileRootsFromContext(const base::Context& ctx);

// What a media participant source hands out: the ICE participant and when
// to ask for the next one.
struct MediaParticipant {
  icehandoff::Participant Participant;
  base::Duration RenewalDelay{0};
};

// Obtains relay credentials for (context, media node, ICE mode, root
// certificates, longest lifetime), packed as an ICE participant. The product
// connection stores one in each media request's context; every failure is
// icehandoff::ErrParticipantUnavailable.
using MediaParticipantSource = std::function<base::Result<MediaParticipant>(
    const base::Context&, std::string_view mediaNode, std::string_view iceMode,
    base::ByteView rootsPEM, base::Duration longestLifetime)>;

// A child of `ctx` carrying `source`.
base::Context ContextWithMediaParticipantSource(const base::Context& ctx,
                                                MediaParticipantSource source);
// The carried source; an empty function for an ended context or when none
// is carried.
MediaParticipantSource MediaParticipantSourceFromContext(const base::Context& ctx);

}  // namespace cspapplication
