// Package cspapplication: the application protocol a controller speaks inside
// a committed login's secure channel, as pure functions over bytes.
//
// What is here, one header each:
//   envelope.h        the link application envelope (deterministic CBOR) and
//                     its six wire errors
//   json.h            the bounded I-JSON reader and RFC 8785 canonical JSON
//   payload.h         strict payload decoding into records
//   digest.h          the canonical request digest of a call
//   call.h            discovery, catalog and call payloads; deadline and
//                     idempotency rules; binding a call into an InternalCall
//   response.h        call response checks and failed-call documents
//   writer.h          the general JSON writer of the companion's own documents
//   media.h           media signalling documents and media file roots
//   registry_setup.h  registry setup and runtime lease messages
//
// Road of one call: Decode (envelope) -> BindCallRequest (strict decoding,
// canonical arguments, contract, policy, deadline, digest) -> the dispatcher
// -> ValidateCallResponse -> Encode. A call that fails to bind is answered by
// sentinel: ErrCallRequestInvalid as the wire error "INVALID_REQUEST",
// ErrCallOperationUnavailable as a failed call "OPERATION_UNAVAILABLE", any
// other as a failed call "CALL_INVALID" (FailedCallPayload).
//
// State and locks: none. Every function is pure, keeps nothing between calls
// and may run on any thread; the constant tables are built at compile time.
//
//   auto message = cspapplication::Decode(record);
//   if (!message) return message.error();           // ends the channel
//   auto call = cspapplication::BindCallRequest(message->Payload, &dispatcher, now, snapshot);
//   if (base::Is(call.error(), cspapplication::ErrCallRequestInvalid)) ...
#pragma once

#include "companion/cspapplication/call.h"
#include "companion/cspapplication/digest.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspapplication/json.h"
#include "companion/cspapplication/media.h"
#include "companion/cspapplication/payload.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspapplication/response.h"
#include "companion/cspapplication/writer.h"
