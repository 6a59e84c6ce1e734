// The security-state gate: whether this run may take a mutation path of the
// companion's security state.
//
// The start-up makes one gate with mode 2 per opened package, before the vault
// is opened, and hands the same gate by reference to every constructor that
// guards security state; mode 2 is the only mode any of them accepts. Mode 0
// means no mutation path at all and is refused even when asked for.
//
//   cspfeature::Gate gate(cspfeature::kMutationModeLocal);
//   if (base::Error err = cspfeature::Require(&gate, 2)) return err;
//
// A gate is a plain value, read-only after construction, so any thread may
// read it. An absent gate (a null pointer) has mode 0 and passes no Require.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace cspfeature {

using MutationMode = std::uint8_t;

// The one mode the start-up creates and the constructors accept.
inline constexpr MutationMode kMutationModeLocal = 2;

inline const base::FixedError ErrMutationPath{"security-state mutation path rejected"};

class Gate {
 public:
  constexpr explicit Gate(MutationMode mode) : mode_(mode) {}

  constexpr MutationMode Mode() const { return mode_; }

  // No error when `mode` is not 0 and equals this gate's mode; otherwise
  // ErrMutationPath.
  base::Error Require(MutationMode mode) const;

 private:
  MutationMode mode_;
};

// The same for a gate that may be absent: Mode gives 0 and Require fails for
// a null gate.
MutationMode Mode(const Gate* gate);
base::Error Require(const Gate* gate, MutationMode mode);

}  // namespace cspfeature
