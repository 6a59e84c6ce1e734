#include <memory>

#include "base/context.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspjoinruntime/join_internal.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace cspjoinruntime {

std::string AuthenticationFailureText(const AuthenticationFailure* failure) {
  switch (failure ? failure->Kind : 0) {
    case AuthenticationRequestUnprepared:
      return "Pairing blocked: the Registry identity request could not be prepared.";
    case AuthenticationResponseUnavailable:
      return "Pairing blocked: the Registry identity response could not be obtained.";
    case AuthenticationReceiptWindow:
      return "Pairing blocked: the Registry identity response exceeded its receipt lifetime or "
             "the time source became unavailable.";
    case AuthenticationResponseRejected:
      return "Pairing blocked: the Registry identity response did not pass signature, binding or "
             "validity checks.";
    case AuthenticationAuthorityChanged:
      return "Pairing blocked: the Registry authority changed or became unavailable during the "
             "identity check.";
    default:
      return "Pairing blocked: the identity check could not be completed.";
  }
}

std::string AuthenticationFailure::Message() const { return AuthenticationFailureText(this); }

base::Error NewAuthenticationFailure(AuthenticationFailureKind kind) {
  return base::Error::Typed(std::make_shared<AuthenticationFailure>(kind));
}

base::Result<AuthenticatedBinding> NewAuthenticatedBinding(AuthorityEffect effect,
                                                           cspidentity::Binding binding) {
  if (!effect || binding.Validate()) return base::Fail(ErrAuthenticatedBinding);
  AuthenticatedBinding b;
  b.binding_ = std::move(binding);  // a Binding owns its byte strings
  b.authorizeNoiseEffect_ = std::move(effect);
  return b;
}

bool valid(const AuthenticatedBinding& b) {
  return b.authorizeNoiseEffect_ && !b.binding_.Validate();
}

const AuthorityEffect& effectOf(const AuthenticatedBinding& b) { return b.authorizeNoiseEffect_; }

base::Error AuthenticatedBinding::AuthorizeNoiseEffect(const CommitStep& step) const {
  if (!authorizeNoiseEffect_) return ErrAuthorityEffectUnavailable;
  return authorizeNoiseEffect_(step);
}

base::Error productE2EEnrollmentError(const base::Error& label, const base::Error& err) {
  if (const auto* f = base::As<AuthenticationFailure>(err))
    return NewAuthenticationFailure(f->Kind);
  if (const auto* t = base::As<cspregistryv2::TimeReferenceError>(err))
    return base::Error::Typed(std::make_shared<cspregistryv2::TimeReferenceError>(*t));
  if (const auto* c = base::As<cspconnectioninfo::ClockValidityError>(err))
    return base::Error::Typed(std::make_shared<cspconnectioninfo::ClockValidityError>(*c));
  if (base::Is(err, base::ErrCanceled)) return base::ErrCanceled;
  if (base::Is(err, base::ErrDeadlineExceeded)) return base::ErrDeadlineExceeded;
  return label;
}

}  // namespace cspjoinruntime
