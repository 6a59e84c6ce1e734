// The account errors that callers of the credential store and the installation
// provider recognise by identity (base::Is), also through wrapping.
#pragma once

#include "base/error.h"

namespace accountnative {

// The account service cannot be used. The four credential store errors below
// wrap it, so a caller testing for this value matches all of them.
inline const base::FixedError ErrServiceUnavailable{"Telvora account service unavailable"};
// An account key or credential was refused (malformed key, empty or oversized
// credential).
inline const base::FixedError ErrAuthenticationRejected{"Telvora account authentication rejected"};
// What an account operation learned belongs to an account, generation or
// selection that is no longer the current one.
inline const base::FixedError ErrContextChanged{"Telvora account context changed"};
// The account clock has no authenticated time at the moment.
inline const base::FixedError ErrTimeUnavailable{
    "Telvora account authenticated time unavailable; retry the account operation"};
// Load found no credentials for the account.
inline const base::FixedError ErrNoCredentialsStored{"no Telvora account credentials stored"};

// The credential store's failures, made once by wrapping ErrServiceUnavailable.
inline const base::Error ErrCredentialStoreUnavailable =
    base::Wrap(ErrServiceUnavailable, "system credential store unavailable");
inline const base::Error ErrCredentialStoreLocked =
    base::Wrap(ErrServiceUnavailable, "system credential store locked");
inline const base::Error ErrCredentialStoreDeadline =
    base::Wrap(ErrServiceUnavailable, "system credential store deadline");
inline const base::Error ErrCredentialStoreCancelled =
    base::Wrap(ErrServiceUnavailable, "system credential store cancelled");

// The installation record's outcomes.
inline const base::FixedError ErrInstallationAbsent{"installation identity absent"};
inline const base::FixedError ErrInstallationCorrupt{"installation identity corrupt"};
inline const base::FixedError ErrInstallationUnavailable{"installation identity unavailable"};
// Two loads of the installation record, or the record written and the record
// then loaded, differ.
inline const base::FixedError ErrInstallationChanged{"installation identity changed"};

}  // namespace accountnative
