// A join manager for the join fixture's companion, as the enrollment tests
// use it: up to four pending joins, accepting new ones. Handed-over joins
// count against the pending limit, so a table of joins takes a manager per row.
#pragma once

#include <memory>

#include "base/bytes.h"
#include "companion/cspjoinflow/manager.h"
#include "testkit/join_fixture.h"
#include "testkit/must.h"

namespace testkit {

inline std::unique_ptr<cspjoinflow::Manager> NewJoinManager(const JoinFixture& fx,
                                                            base::ByteView bootGeneration) {
  cspjoinflow::Config c;
  c.Companion = fx.CompanionBinding();
  c.CompanionPrivate = fx.companionKey.privateKey.Clone();
  c.BootGeneration = base::Bytes(bootGeneration.begin(), bootGeneration.end());
  c.MaximumPending = 4;
  c.AcceptNew = true;
  return TESTKIT_MUST(cspjoinflow::Manager::New(std::move(c)));
}

}  // namespace testkit
