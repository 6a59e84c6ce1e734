// Package cspapplicationruntime: what joins a committed login channel to the
// application protocol on the companion side.
//
//   native_session.h  NativeSessionBinding, the native owner's view of one
//                     session: start, resource and agent checks, and agent
//                     contexts that end about 100 ms after the agent right
//                     goes (watched on the timer service, checked on workers)
//   media_adapters.h  the chains of media signal and permit adapters, each
//                     holding one authority, all refusing with one error
//   receipt.h         ConnectionReceiptLifecycle: a receipt ends exactly once
//   readiness.h       EndpointReadiness for the endpoint catalog; never
//                     keeps a finalization lease it does not return
//   preparation.h     preparation stages and the failures the hosts see
//   end_decision.h    session expiry and how a served channel's end is told
//   channel_runtime.h the supervisor's drain and close handle of a served channel
//   customer.h        the customer runtime owner and local access answers
//   host.h            Host: leases, logs in and serves controller connections
//                     for one product route and boot; serve.cpp composes and
//                     serves each committed channel and tears it down
//
// "No restriction" is a choice, never an omission: where a session runs
// without a customer owner or local access session the caller says so with
// NoCustomerRuntime / NoLocalAccess (and a host with NoActionPolicy /
// NoLocalAccess), and a missing choice is refused.
//
// Every operation here may be called from any task; the pieces hold no locks
// across calls out, except the receipt lifecycle, which serialises its four
// operations on its own mutex around the receipt handle.
#pragma once

#include "companion/cspapplicationruntime/channel_runtime.h"
#include "companion/cspapplicationruntime/customer.h"
#include "companion/cspapplicationruntime/end_decision.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspapplicationruntime/media_adapters.h"
#include "companion/cspapplicationruntime/native_session.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspapplicationruntime/readiness.h"
#include "companion/cspapplicationruntime/receipt.h"
