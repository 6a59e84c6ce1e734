// Media relay credentials over the registry: one "media_transport" exchange
// that describes the media credential service, then one connection to that
// service carrying an inner TLS 1.3 session, one framed session request and
// one framed reply.
//
//   client                                   media credential service
//   "media_transport" -> registry -> MediaTransportDescription
//   media dial: pinned TLS + WebSocket "/media/", "qs-media-access-v1"
//   inner TLS 1.3 (described certificate, "qs-media-access/1")
//   binding = exporter("EXPORTER-QS-Media-Session-Admission-v1", 32)
//   builder(audience, binding) -> session request, grant
//   N (4 bytes, big-endian) ‖ request  ------>
//                                   <------  L (1..4096) ‖ mediaSessionReply, end of stream
//
// The whole connection runs inside the attempt window of the
// "media_transport" request and before that answer's ExpiresAtMS; the window
// is checked before each step and closes the connection when it ends.
//
// Failures are three: turnaccess::ErrAdmission when the session itself was
// refused (the builder failed, its request does not verify on this session or
// names another grant than the one it returned, or the service answered
// "session_rejected"); turnaccess::ErrIssuerUnavailable for everything else
// (no inner text, so no peer data, reaches the caller). The request bytes and
// the reply buffer are wiped on every way out; nothing is retried.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspwire/cbor.h"
#include "companion/turnaccess/credentials.h"
#include "companion/turnaccess/grant.h"

namespace cspregistryv2 {

inline constexpr std::size_t kMaxMediaReplyBytes = 4096;
inline constexpr std::string_view kMediaCodeSessionRejected = "session_rejected";

// The service's answer to one session request.
struct mediaSessionReply {
  base::NullableBytes RequestDigest;   // SHA-256 of the request bytes as sent
  std::string Code;                    // "" issued, "session_rejected", or a failure
  turnaccess::Credentials Credential;  // checked against the grant when Code is ""

  static constexpr auto CborFields() {
    using cspwire::Field;
    using R = mediaSessionReply;
    return cspwire::CborRecord(Field<&R::RequestDigest>(1), Field<&R::Code>(2),
                               Field<&R::Credential>(3));
  }
};

// Signs the caller's media session request for the registry `audience` and
// the inner session's 32-byte `binding`; returns the encoded request and the
// grant it asks for.
struct MediaSessionRequest {
  base::Bytes request;
  turnaccess::Grant grant;
};
// "Media session request [redacted]".
void PrintTo(const MediaSessionRequest& request, std::ostream* os);
using MediaRequestBuilder = std::function<base::Result<MediaSessionRequest>(
    const base::Context& ctx, std::string_view audience, const turnaccess::Key32& binding)>;

// One credential exchange as described above; credentials that pass
// ValidateFor at the client's wall time for the builder's grant. Safe to call
// from several tasks at once: each call has its own request, connection and
// buffers.
base::Result<turnaccess::Credentials> RequestMediaCredentials(const Client& client,
                                                              const base::Context& ctx,
                                                              const MediaRequestBuilder& builder);

}  // namespace cspregistryv2
