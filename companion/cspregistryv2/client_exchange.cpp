#include "companion/cspregistryv2/client_exchange.h"

#include <array>
#include <thread>

#include "base/clock.h"
#include "base/ct.h"
#include "base/sync.h"
#include "base/timer.h"
#include "base/worker_pool.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspregistryv2/exchange_timings.h"
#include "companion/cspregistryv2/registry_execution_stage.h"

namespace cspregistryv2 {
namespace {

std::uint64_t unixMS(base::WallTime t) { return static_cast<std::uint64_t>(*t.UnixMillis()); }

base::Error stepFailure(std::string_view step, const base::Error& cause = {}) {
  return safeRegistryExecutionFailureCause(step, cause);
}

bool isMobileRoute(std::string_view operation) {
  return operation == kOpMobileTargetRoutePublish || operation == kOpMobileTargetRouteLookup;
}

// The dial tasks' own workers. The dial stays off the calling thread: the dial
// function is the client's and may block past the context's end, which the
// caller must not wait out. A dial must not wait behind the timers' hand-offs,
// nor they behind a dial that runs to its deadline, so dials do not share
// base::SharedWorkers(). Threads are reused, which is the point: a new thread
// per dial waits milliseconds to first run on a busy machine. A dial may block
// until its context ends and may wait, in its guard, for a lock whose holder
// dials too; so the cap sits far above any count of dials in flight and a dial
// never queues behind another.
base::WorkerPool& dialWorkers() {
  static base::WorkerPool* pool = new base::WorkerPool(4, 1024);  // never destroyed
  return *pool;
}

}  // namespace

// ---- Sizes and small pieces ---------------------------------------------------

base::Result<std::size_t> responseBlockForRequest(base::ByteView encoded) {
  auto request = ParseRequest(encoded);
  if (!request) return base::Fail(request.error());
  return isMobileRoute(request->Operation) ? std::size_t{26624} : std::size_t{8192};
}

base::Error writeRegistryFull(base::Writer& writer, base::ByteView bytes, const CheckFunc& check) {
  while (!bytes.empty()) {
    if (!check || check()) return ErrTransportDeadline;
    base::IOResult r = writer.Write(bytes);
    if (r.n < 0 || static_cast<std::uint64_t>(r.n) > bytes.size() || (r.n == 0 && !r.err))
      return ErrTransportNoProgress;
    if (r.err) return r.err;
    bytes = bytes.subspan(static_cast<std::size_t>(r.n));
    if (check()) return ErrTransportDeadline;
  }
  return {};
}

base::Result<std::unique_ptr<cspcarrier::Conn>> dialRegistryOnce(const base::Context& ctx,
                                                                 const DialFunc& dial,
                                                                 const CheckFunc& check) {
  if (!dial || !check || ctx.Done() || check()) return base::Fail(ErrDialCanceled);
  using Outcome = base::Result<std::unique_ptr<cspcarrier::Conn>>;
  base::OneSlot<Outcome> slot;
  // The task may outlive this call: it holds its own copies of everything it
  // uses, and a result the caller no longer takes is dropped (closing the
  // connection) by the slot.
  dialWorkers().Post([slot, ctx, dial, check] {
    Outcome out = dial(ctx, check);
    if (!slot.Offer(std::move(out))) return;
  });
  auto taken = slot.Take(ctx);
  if (!taken) return base::Fail(ErrDialCanceled);
  Outcome out = std::move(*taken);
  if (ctx.Done()) {
    if (out && *out) (*out)->Close();
    return base::Fail(ErrDialCanceled);
  }
  return out;
}

base::Error validateClientReceiptWindow(base::WallTime start, base::WallTime now,
                                        const ServiceRequest& request) {
  if (start.IsZero() || now.IsZero() || now < start || !notBefore1970(now))
    return ErrResponseDeadline;
  auto since = now.Since(start);
  if (!since || *since > kReceiptWindow) return ErrResponseDeadline;
  if (request.ExpiresAtMS < unixMS(now)) return ErrResponseDeadline;
  return {};
}

bool validClientResponseReceipt(base::WallTime now, const ServiceResponseBody& body) {
  if (now.IsZero() || !notBefore1970(now)) return false;
  std::uint64_t ms = unixMS(now);
  if (body.ExpiresAtMS < ms) return false;
  return body.IssuedAtMS <= ms || body.IssuedAtMS - ms <= kResponseIssueAheadMS;
}

// ---- The exchange -------------------------------------------------------------------

base::Result<exchangeResult> exchangeWithWriteCheck(
    const Client& client, const base::Context& ctx, base::ByteView encoded, CheckFunc guard,
    const std::function<base::Duration()>& remaining, const WriteGateFunc& writeGate,
    CheckFunc writeCheck) {
  auto observation = observeExchange(ctx);
  if (observation) {
    observation->request(encoded);
    // A missing function stays missing, so it is refused as without a collector.
    if (guard) guard = observation->wrapGuard(std::move(guard));
    if (writeCheck) writeCheck = observation->wrapGuard(std::move(writeCheck));
  }
  auto measure = [&](exchangeObservation::Kind kind) -> exchangeObservation::Stop {
    if (!observation) return [] {};
    return observation->measure(kind);
  };
  auto result = [&]() -> base::Result<exchangeResult> {
    auto block = responseBlockForRequest(encoded);
    if (!block || !guard || !writeCheck || !remaining || !client.parts().random)
      return base::Fail(ErrResponseStructure);
    const std::size_t B = *block;

    base::Result<std::unique_ptr<cspcarrier::Conn>> dialed;
    {
      auto stop = measure(exchangeObservation::Kind::kDial);
      dialed = dialRegistryOnce(ctx, client.parts().dial, guard);
      stop();
    }
    if (!dialed) return base::Fail(stepFailure(kStepDial, dialed.error()));
    if (!*dialed) return base::Fail(stepFailure(kStepDial));
    std::shared_ptr<cspcarrier::Conn> conn(std::move(*dialed));
    struct closer {
      std::shared_ptr<cspcarrier::Conn> conn;
      ~closer() { conn->Close(); }
    } closeOnReturn{conn};

    if (ConfigureRegistryExchange(*conn, encoded.size() + kRequestFramingBytes, B + 4))
      return base::Fail(ErrResponseStructure);

    // On a worker: the close may wait on the peer (a TLS closing alert).
    base::ContextCallback closeOnCancel = ctx.OnEndOnWorkers([conn] { conn->Close(); });
    struct detacher {
      base::ContextCallback& cb;
      ~detacher() { cb.Detach(); }
    } detachOnReturn{closeOnCancel};

    if (guard()) return base::Fail(stepFailure(kStepPrewrite));
    if (conn->SetDeadline(base::SystemContinuousClock().Now() + remaining()))
      return base::Fail(stepFailure(kStepPrewrite));

    std::array<std::uint8_t, 32> nonce{};
    std::array<std::uint8_t, 90> header{};
    base::Bytes blockBuf(B);
    struct wiper {
      std::array<std::uint8_t, 32>& nonce;
      std::array<std::uint8_t, 90>& header;
      base::Bytes& block;
      ~wiper() {
        base::Wipe(nonce);
        base::Wipe(header);
        base::Wipe(block);
      }
    } wipeOnReturn{nonce, header, blockBuf};

    client.parts().random->Fill(nonce);
    if (base::crypto::IsAllZero(nonce)) return base::Fail(stepFailure(kStepNonce));
    if (guard()) return base::Fail(stepFailure(kStepNonce));

    static constexpr char kHex[] = "0123456789abcdef";
    std::copy(kRegistryHeaderPrefix.begin(), kRegistryHeaderPrefix.end(), header.begin());
    for (std::size_t i = 0; i < nonce.size(); ++i) {
      header[21 + 2 * i] = static_cast<std::uint8_t>(kHex[nonce[i] >> 4]);
      header[22 + 2 * i] = static_cast<std::uint8_t>(kHex[nonce[i] & 0x0F]);
    }
    header[85] = '\n';
    const auto n = static_cast<std::uint32_t>(encoded.size());
    header[86] = static_cast<std::uint8_t>(n >> 24);
    header[87] = static_cast<std::uint8_t>(n >> 16);
    header[88] = static_cast<std::uint8_t>(n >> 8);
    header[89] = static_cast<std::uint8_t>(n);

    bool writingStarted = false;
    CheckFunc write = [&]() -> base::Error {
      writingStarted = true;
      // The three writes leave as one segment where the carrier can hold
      // them: on a TCP stream with no delay set, each would otherwise be a
      // packet of its own for both ends to handle. Released on every path,
      // so what was written goes out before the connection closes.
      cspcarrier::HoldWrites(*conn, true);
      struct releaser {
        cspcarrier::Conn& conn;
        ~releaser() { cspcarrier::HoldWrites(conn, false); }
      } releaseOnReturn{*conn};
      for (base::ByteView part :
           {base::ByteView(header.data(), 86), base::ByteView(header.data() + 86, 4), encoded})
        if (writeRegistryFull(*conn, part, writeCheck)) return ErrRequestWriteRejected;
      return {};
    };
    base::Error written;
    {
      auto stop = measure(exchangeObservation::Kind::kWrite);
      written = writeGate ? writeGate(write) : write();
      stop();
    }
    if (written) {
      if (writingStarted || !writeGate) return base::Fail(stepFailure(kStepWrite, written));
      return base::Fail(ErrAccountAdmissionChanged);
    }

    std::array<std::uint8_t, 4> length{};
    base::IOResult r;
    {
      auto stop = measure(exchangeObservation::Kind::kRead);
      r = base::ReadFull(*conn, length);
      stop();
    }
    if (r.err) return base::Fail(stepFailure(kStepLength, r.err));
    if (guard()) return base::Fail(stepFailure(kStepLengthCheck));
    const std::uint32_t L = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                            (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
    if (L == 0 || L > B) return base::Fail(ErrResponseStructure);

    {
      auto stop = measure(exchangeObservation::Kind::kRead);
      r = base::ReadFull(*conn, blockBuf);
      stop();
    }
    if (r.err) return base::Fail(stepFailure(kStepBlock, r.err));
    if (guard()) return base::Fail(stepFailure(kStepBlockCheck));

    std::array<std::uint8_t, 1> extra{};
    {
      auto stop = measure(exchangeObservation::Kind::kRead);
      r = conn->Read(extra);
      stop();
    }
    if (r.n > 0 || !base::Is(r.err, base::ErrEOF)) return base::Fail(stepFailure(kStepEOF, r.err));
    if (guard()) return base::Fail(stepFailure(kStepEOFCheck));

    ServiceResponse response;
    if (cspwire::UnmarshalExact(base::ByteView(blockBuf.data(), L), response))
      return base::Fail(ErrResponseStructure);
    if (guard()) return base::Fail(stepFailure(kStepDecodedCheck));
    return exchangeResult{base::ToBytes(response.Body.view()),
                          base::ToBytes(response.Signature.view())};
  }();
  if (observation) observation->finish(result ? base::Error() : result.error());
  return result;
}

// ---- Execution ----------------------------------------------------------------------

base::Result<ServiceResponseBody> Client::execute(const base::Context& ctx,
                                                  preparedRequest& prepared) const {
  std::shared_ptr<const Client> self = weak_from_this().lock();
  std::shared_ptr<preparedRequest> held = prepared.weak_from_this().lock();
  if (!self || !held || !parts_.trust || !parts_.dial || !parts_.random || !parts_.wallClock ||
      !parts_.continuous)
    return base::Fail(ErrServiceUnavailable);

  std::lock_guard executing(prepared.executeMu);
  if (prepared.encoded.empty() || prepared.owner != this) return base::Fail(ErrServiceUnavailable);
  ServiceRequest record;
  {
    std::lock_guard state(prepared.stateMu);
    record = prepared.request;
  }
  auto parsed = ParseRequest(prepared.encoded);
  if (!parsed || !sameServiceRequest(*parsed, record)) return base::Fail(ErrServiceUnavailable);
  const ServiceRequest& request = *parsed;
  if (ValidateOperationPayload(request)) return base::Fail(ErrServiceUnavailable);

  const bool granted = !request.AccountGrant.empty() || !request.InstallationGrant.empty();
  if ((granted || request.Operation == kOpMobileRendezvousTicket) && !prepared.accountWriteGate)
    return base::Fail(ErrAccountAdmissionChanged);
  // Grants and releases never travel in the clear outside a loopback test.
  if ((granted || !request.EndpointRelease.empty()) && !parts_.transport.carriesGrants())
    return base::Fail(ErrServiceUnavailable);

  if (request.Operation == kOpMobileRendezvousTicket) {
    if (!prepared.mobileAuthority ||
        prepared.mobileAuthority->acceptsProof(*this, request.Payload, wallNow()))
      return base::Fail(ErrMobileRequestAuthority);
  } else if (prepared.mobileAuthority) {
    return base::Fail(ErrMobileRequestPurpose);
  }

  auto captured = prepared.captureAndAdvanceClocks(*this);
  if (!captured) return base::Fail(stepFailure(kStepPreparedLifetime));
  auto [w, c] = *captured;
  if (validatePreparedLifetime(prepared.preparedWall, prepared.continuousDeadline, w, c, request))
    return base::Fail(stepFailure(kStepPreparedLifetime));
  auto bundle = loadCurrentBundle(w);
  if (!bundle || bundle->Audience != request.Audience)
    return base::Fail(stepFailure(kStepCurrentBundle));
  auto key = preferredTrustKey(*bundle);
  if (!key) return base::Fail(ErrServiceUnavailable);

  auto attempt = boundAttemptWindow::open(self, ctx, held, w, c, *bundle);
  if (!attempt) return base::Fail(stepFailure(kStepAttemptWindow));
  const base::Context& attemptCtx = attempt->context();
  std::shared_ptr<const clientAttemptWindow> win = attempt->window();
  CheckFunc guard = [win, held] { return win->check(*held); };
  CheckFunc writeCheck = guard;
  if (prepared.mobilePublication) {
    if (request.Operation != kOpMobileTargetRoutePublish || !request.AccountGrant.empty() ||
        prepared.mobilePublication->admitsWrite(*this, prepared))
      return base::Fail(ErrMobilePublicationUnavailable);
    writeCheck = [win, held, self]() -> base::Error {
      if (win->timeCheck(*held) ||
          held->mobilePublication->requireAdmissionCurrent(*self, self->wallNow()))
        return ErrMobilePublicationUnavailable;
      return base::Error();
    };
  }

  WriteGateFunc writeGate;
  if (prepared.accountWriteGate) {
    // A view into the parsed request, which outlives the exchange: no copy of
    // the grant is made.
    std::string_view grant =
        !request.InstallationGrant.empty() ? request.InstallationGrant : request.AccountGrant;
    writeGate = [gate = prepared.accountWriteGate, attemptCtx, grant, &request,
                 self](const CheckFunc& write) {
      return gate->UseForNewAdmission(
          attemptCtx, grant, request.Payload, [self] { return self->wallNow(); }, write);
    };
  }

  auto exchanged = exchangeWithWriteCheck(
      *this, attemptCtx, prepared.encoded, guard, [win] { return win->remaining(); }, writeGate,
      writeCheck);
  if (!exchanged) return base::Fail(exchanged.error());

  auto verified = verifyResponseWithRequest(exchanged->body, exchanged->signature, key->KeyID,
                                            request, key->PublicKey, EncodeRequest);
  if (!verified) return base::Fail(stepFailure(kStepResponseVerification));
  if (win->check(prepared)) return base::Fail(stepFailure(kStepResponseVerification));
  if (win->finalCheck(prepared, w, request, *verified))
    return base::Fail(stepFailure(kStepFinalFreshness));

  if (auto time = registryTimeReference()) {
    auto narrowed = boundResponseTime(time, c, *verified);
    prepared.responseTime = narrowed ? *narrowed : nullptr;
    if (!narrowed) return base::Fail(narrowed.error());
  }
  return *verified;
}

}  // namespace cspregistryv2
