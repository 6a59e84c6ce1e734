// Package csplocalaccess: what the companion knows about the local person's
// decision on one controller connection, and the contract with the packaged
// dialog program "qs-consent-dialog" that asks for it (dialog.h).
//
// This header holds the decision itself:
//   - `Policy`: may an agent use the operation interface, and which media the
//     controller may use ("none" < "view" < "interactive");
//   - `Session`: a policy with the connection label shown to the person and
//     the person's wish for a signed connection receipt;
//   - the checks every other part of the companion asks of a policy before it
//     lets media, input, files, clipboard or the agent through;
//   - `AddHandoverMedia` (media only ever widens), `ConnectionLabel` and
//     `BoundReader` (a reader that only yields its session or a widening).
//
// A policy is valid in exactly three shapes: media "none" with the agent
// (agent only), media "view" with or without it, media "interactive" with or
// without it. "none" without the agent, and any other media text, are
// invalid.
//
// Every failure here is ErrSessionPolicyUnavailable. The package keeps no
// state: every operation works on the values it is given and may run on any
// thread; values are plain and copied.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace csplocalaccess {

// Every failure of a policy operation (handover, label, bound reader).
inline const base::FixedError ErrSessionPolicyUnavailable{
    "target-local session policy unavailable"};

// A media mode: one of the three texts below. Other texts are kept as they
// were read so that validation, not reading, refuses them.
using MediaMode = std::string;
inline constexpr std::string_view kMediaNone = "none";
inline constexpr std::string_view kMediaView = "view";
inline constexpr std::string_view kMediaInteractive = "interactive";

// JSON {"agent": bool, "media": text}, members in this order.
struct Policy {
  bool Agent = false;
  MediaMode Media;

  // One of the three valid shapes.
  bool Valid() const;
  bool AgentAllowed() const;  // valid and Agent
  // Valid and media "interactive", or media "view" for a stream that is not
  // interactive.
  bool VideoAllowed(bool interactive) const;
  bool InputAllowed() const;      // valid and media "interactive"
  bool FilesAllowed() const;      // valid and media "interactive"
  bool ClipboardAllowed() const;  // valid and media "interactive"

  friend bool operator==(const Policy&, const Policy&) = default;
};

// A policy, the label the person saw and the receipt wish. In JSON the
// policy's two members sit at the top level beside "connection_label"; the
// receipt flag is never written (SessionJSON).
struct Session {
  csplocalaccess::Policy Policy;
  std::string ConnectionLabel;
  bool ConnectionReceipt = false;

  // A valid policy and a label of the connection label form; the receipt flag
  // is not checked.
  bool Valid() const;
  // The policy checks, answered by the session's policy alone.
  bool AgentAllowed() const;
  bool VideoAllowed(bool interactive) const;
  bool InputAllowed() const;
  bool FilesAllowed() const;
  bool ClipboardAllowed() const;

  friend bool operator==(const Session&, const Session&) = default;
};

// {"agent":..,"media":..,"connection_label":..}, compact, written by the
// project's JSON writer; the receipt flag is left out.
std::string SessionJSON(const Session& session);

// Returns the current session, or an error.
using Reader = std::function<base::Result<Session>()>;

// Five characters, "-", five characters, each of "A"-"Z" or "2"-"7".
bool ValidConnectionLabel(std::string_view label);

// The policy a media handover produces: the existing agent flag and the higher
// of the existing and the given media. ErrSessionPolicyUnavailable when the
// existing policy is invalid or `media` is not one of the three modes.
base::Result<Policy> AddHandoverMedia(const Policy& existing, std::string_view media);

// The label of a connection whose 32-byte digest the caller computed over it:
// SHA-256 over "telvora/local-connection-label/v1", one zero byte and the
// digest, in unpadded RFC 4648 base32; the first five characters, "-", the
// next five. ErrSessionPolicyUnavailable for a digest that is not 32 bytes or
// is all zero.
base::Result<std::string> ConnectionLabel(base::ByteView digest);

// A reader bound to `session`. It fails with ErrSessionPolicyUnavailable when
// the bound session is invalid; returns the bound session when `next` is
// empty; otherwise returns next's session only when next succeeded and its
// session is valid, has the same label, agent flag and receipt flag, and its
// media is at least the bound media. Nothing can narrow or swap the session;
// a handover can widen its media.
Reader BoundReader(Session session, Reader next);

void PrintTo(const Policy& policy, std::ostream* os);
void PrintTo(const Session& session, std::ostream* os);

}  // namespace csplocalaccess
