// Reaches the store's guarded write for tests (not part of the library).
#pragma once

#include "companion/cspregistrytrust/store.h"

namespace cspregistrytrust {

class StoreTestPeer {
 public:
  static Store::Evaluation Bootstrap(const Store& s,
                                     const cspconnectioninfo::VerifiedRegistryBootstrapTrust& t) {
    return s.currentBootstrapVerified(PreparedBootstrapTrust(t));
  }
  // Writes the evaluation's candidate expecting its record to be absent, as an
  // install that read before another writer committed would.
  static base::Error CommitExpectingAbsent(const Store& s, const Store::Evaluation& eval) {
    auto current = eval();
    if (!current) return current.error();
    auto c = CandidateAt(current->Now, *current->Authority);
    if (!c) return c.error();
    auto encoded = cspwire::Marshal(c->Record);
    if (!encoded) return encoded.error();
    return s.commitCurrent(false, {}, base::SecretBytes(*encoded),
                           AuthorityRecordID(c->Record.TrustScopeID, c->Record.Audience), eval,
                           c->Now);
  }
};

}  // namespace cspregistrytrust
