// The display profile: who is signed in, and in which context, as the
// account panel of the local window shows it.
//
// DisplayProfileFor asks the native account API for the profile of the
// selected context and accepts the answer only if every field is
// well-formed, bounded and consistent with the selection: the account's
// subject and key, the context's kind and id, and for a company context the
// company's label. The profile is information for the local user only; it
// grants nothing.
//
//   auto sel = SelectContext(client, &list, kind, id);
//   auto profile = DisplayProfileFor(client, ctx, *sel, requests);
//   if (profile && SelectionCurrent(client, *sel)) /* show it */;
//
// Pictures (the avatar and the company logo) are bounded before anything is
// decoded: at most 92160 bytes of image object, 87382 characters of
// base64url, 65536 bytes of PNG and 128 x 128 pixels as the PNG header states
// them; the header is read and compared with the stated size before the full
// decode (rasterimage, libpng with its limits).
//
// No state is kept and no lock is held across the request: the selection's
// currency is tested (under the client's owner lock) before, during and after
// it. Every failure is one of the fixed account errors, returned bare.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/accountapi/contexts.h"
#include "companion/internal/rasterimage/raster_image.h"

namespace accountapi {

inline constexpr std::size_t kMaxDisplayProfileAnswer = 196608;
inline constexpr std::size_t kMaxDisplayContextObject = 1024;
inline constexpr std::size_t kMaxDisplayFieldsObject = 8192;
inline constexpr std::size_t kMaxImageObject = 92160;
inline constexpr std::size_t kMaxImageBase64url = 87382;
inline constexpr std::uint64_t kMaxSampledAtS = 253402300799;  // the last second of 9999

// A validated display profile. A plain value; prints only
// "Telvora display profile [redacted]".
struct DisplayProfile {
  std::string Name;
  std::string CompanyName;  // empty in a private context
  std::string ContactEmail;
  std::string Phone;
  bool ShowContact = false;
  bool ExportContact = false;
  bool EmailConfirmed = false;
  std::optional<rasterimage::Image> Avatar;
  std::optional<rasterimage::Image> CompanyLogo;  // always none in a private context
  base::WallTime SampledAt;
  base::WallTime IdentityVerifiedAt;  // the zero time when the service gave none
};

void PrintTo(const DisplayProfile& profile, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const DisplayProfile& profile);

// Fetches the profile of `selection` (measured as phase
// "account.display_profile"). ErrContextChanged when the selection is not
// current before, during or after the request, or when the answer's company
// name is not the selected company's label; ErrAuthenticationRejected for a
// body that cannot be written or an answer that breaks a rule; the errors of
// the tokens, the request identifier and the POST unchanged. The answer is
// zeroed when the call ends.
base::Result<DisplayProfile> DisplayProfileFor(const std::shared_ptr<accountsignin::Client>& client,
                                               const base::Context& ctx,
                                               const std::shared_ptr<ContextSelection>& selection,
                                               nativeAccountRequests& requests);

// The request body: {"version":2,"request_id":...,"context":{"kind":...,"id":...}},
// compact, members in that order. ErrAuthenticationRejected for a text that
// is not valid UTF-8.
base::Result<base::SecretBytes> encodeDisplayProfileRequest(std::string_view requestID,
                                                            const ContextRef& context);

// The answer read strictly and checked against the identifier sent and the
// selection's snapshot and choice. ErrAuthenticationRejected, or
// ErrContextChanged for a company name other than the company's label.
base::Result<DisplayProfile> decodeDisplayProfile(
    base::ByteView answer, std::string_view requestID,
    const std::shared_ptr<ContextSelection>& selection);

// Succeeds when `data` is one strict JSON object of at most `limit` bytes
// whose members are exactly `required`, none null unless named in
// `nullable`. ErrAuthenticationRejected.
base::Error exactDisplayObject(std::string_view data, std::size_t limit,
                               std::initializer_list<std::string_view> nullable,
                               std::initializer_list<std::string_view> required);

// Valid UTF-8 of at most `maximum` code points with no control, format
// (category Cf), line or paragraph separator character; with `nonBlank`,
// something other than white space too.
bool displayText(std::string_view text, std::size_t maximum, bool nonBlank);

// An image object (or null: no image) decoded to RGBA. ErrAuthenticationRejected.
base::Result<std::optional<rasterimage::Image>> decodeDisplayImage(std::string_view value);

}  // namespace accountapi
