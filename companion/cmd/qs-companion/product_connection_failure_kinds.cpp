#include "companion/cmd/qs-companion/product_connection_failure_kinds.h"

namespace qscompanion {

base::Error newProductConnectionStageError(std::string_view stage, std::string_view text) {
  return base::Error::Typed(
      std::make_shared<productConnectionStageError>(std::string(stage), std::string(text)));
}

std::string productPairingSentence(std::string_view category) {
  if (category == "offer_rejected") {
    return "Pairing blocked: the authenticated offer could not be prepared or sent.";
  }
  if (category == "header_incomplete") {
    return "Pairing stopped: a protocol message header could not be completely received.";
  }
  if (category == "identity_rejected") {
    return "Pairing blocked: the controller identity could not be authenticated.";
  }
  if (category == "stream_closed") {
    return "Pairing stopped: the connection closed before the next protocol message.";
  }
  return "Pairing could not be securely completed.";
}

std::string productPairingFailure::Message() const { return productPairingSentence(category_); }

base::Error newProductPairingFailure(std::string_view category) {
  return base::Error::Typed(std::make_shared<productPairingFailure>(std::string(category)));
}

base::Error newJoinAuthenticationFailure(std::string_view text) {
  return base::Error::Typed(std::make_shared<joinAuthenticationFailure>(std::string(text)));
}

}  // namespace qscompanion
