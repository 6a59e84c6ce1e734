// Presenter: what the start endpoint's prompt loop asks of whoever puts a
// pending start request before the person deciding (the phone consent bridge
// in the companion).
//
// The loop calls Present for one pending request at a time, from its one task,
// and waits for it to return: a presenter may block for the whole exchange
// with the person. `ctx` is the endpoint's lifetime; it ends when the endpoint
// closes, and Present then returns promptly. The presenter records every
// outcome through the start service's local operations; the loop uses neither
// the returned record nor the error (it reads the state back from the
// service), so both are for logs and tests.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "companion/cspstartapi/service.h"

namespace cspstartendpoint {

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Shows `prompt` and settles it; returns the request's record as the last
  // start-service call left it.
  virtual base::Result<cspstartapi::Record> Present(const base::Context& ctx,
                                                    const cspstartapi::LocalPrompt& prompt) = 0;
};

}  // namespace cspstartendpoint
