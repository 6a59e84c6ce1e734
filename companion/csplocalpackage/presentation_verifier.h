// Account presentations as local cards: the Join host's presentation
// verifier for a product connection, the check of one presentation against
// the Registry time window, and the conversion of a verified presentation
// into the card consent prompts, join approvals and local access records
// show.
//
// A presentation is decoration, never a gate: every refusal here (an agent
// binding that does not validate or whose key is not 32 bytes, another realm,
// trust scope or artifact update digest than the connection's, an unsealed
// bootstrap, an account policy that does not decode or support
// "account_presentation", a presentation that does not verify, an unusable
// Registry time, a card that does not validate) yields no card, silently.
//
// Cards are deep copies; pictures are written again by our own PNG encoder,
// so no byte of the account service's images reaches a display, and a
// picture whose PNG cannot be written or exceeds 71680 bytes is left out of
// an otherwise kept card.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/account_presentation.h"
#include "companion/cspconnectioninfo/bootstrap_trust.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalaccess/presentation_card.h"
#include "companion/csppresentation/package.h"
#include "companion/cspsessionhosts/join_host_types.h"
#include "companion/internal/rasterimage/raster_image.h"

namespace cspcompanionrecords {
struct activeProductConnection;
}  // namespace cspcompanionrecords

namespace csplocalpackage {

class LocalPackage;

// Writes one picture as PNG (rasterimage::EncodePNG in the product).
using presentationPNGEncoder = std::function<base::Result<base::Bytes>(const rasterimage::Image&)>;

// The verifier the Join host holds as verifyPresentation for `connection`
// of `pkg` (which must outlive it): the connection's presentation bootstrap
// and trust are copied now. Per call, in order, no card for: no package or
// connection; an agent that does not Validate or whose identity key is not
// 32 bytes; a bootstrap realm other than the agent's; bootstrap and
// connection trust scopes not Equal; artifact update digests that differ;
// the package Registry time's presentationBounds failing; then
// verifyPresentationFor at those bounds.
cspsessionhosts::joinPresentationVerifier presentationVerifier(
    LocalPackage* pkg,
    const std::shared_ptr<cspcompanionrecords::activeProductConnection>& connection);

// The card of `encoded` for `agent`, current throughout lower..upper under
// `bootstrap`'s account policy: no card unless the agent validates with a
// 32-byte key in the bootstrap's realm, the bootstrap is sealed, its policy
// decodes and supports presentations, VerifyAccountPresentationAt accepts,
// and localPresentationCard gives one.
std::optional<csplocalaccess::PresentationCard> verifyPresentationFor(
    const csppresentation::Package& encoded, base::WallTime lower, base::WallTime upper,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap,
    const cspidentity::Binding& agent);

// The local card of a verified presentation, or none when it carries no
// supported card or the result does not Validate. IssuedAt and ValidUntil
// are "iat" and "exp"; contact e-mail and phone only when the card shows
// contact data; IdentityVerifiedAt only when the identity is confirmed; each
// picture written by `encode` and left out when that fails or gives more
// than 71680 bytes.
std::optional<csplocalaccess::PresentationCard> localPresentationCard(
    const cspconnectioninfo::VerifiedAccountPresentation& presentation,
    const presentationPNGEncoder& encode = rasterimage::EncodePNG);

}  // namespace csplocalpackage
