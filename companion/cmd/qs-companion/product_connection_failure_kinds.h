// The failure kinds of a product connection that its failure sentences tell
// apart: the stage a product connection failed at, the pairing failure's
// category and the Join authentication failure. The product connection and
// the Join runtime make them; the sentence mapping reads them back with
// base::As through any wrapping.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qscompanion {

// A product connection that stopped at `stage` ("relay_open",
// "route_publish", ...); its text is its own and it wraps nothing.
class productConnectionStageError : public base::ErrorDetail {
 public:
  productConnectionStageError(std::string stage, std::string text)
      : stage_(std::move(stage)), text_(std::move(text)) {}
  std::string Message() const override { return text_; }
  const std::string& stage() const { return stage_; }

 private:
  std::string stage_;
  std::string text_;
};
base::Error newProductConnectionStageError(std::string_view stage, std::string_view text);

// A pairing that stopped; its text is the sentence of its category.
class productPairingFailure : public base::ErrorDetail {
 public:
  explicit productPairingFailure(std::string category) : category_(std::move(category)) {}
  std::string Message() const override;
  const std::string& category() const { return category_; }

 private:
  std::string category_;
};
base::Error newProductPairingFailure(std::string_view category);
// The sentence of a pairing category ("offer_rejected", "header_incomplete",
// "identity_rejected", "stream_closed"; any other: the general one).
std::string productPairingSentence(std::string_view category);

// A controller request that could not be authenticated or approved; its
// text is the one shown to the local person.
class joinAuthenticationFailure : public base::ErrorDetail {
 public:
  explicit joinAuthenticationFailure(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};
base::Error newJoinAuthenticationFailure(std::string_view text);

}  // namespace qscompanion
