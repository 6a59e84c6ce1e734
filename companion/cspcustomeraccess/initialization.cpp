#include "companion/cspcustomeraccess/initialization.h"

#include <memory>
#include <utility>

#include "base/hash.h"
#include "base/sync.h"
#include "companion/cspcustomeraccess/customer_access.h"
#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspwire/frame.h"

namespace cspcustomeraccess {
namespace {

void wipeText(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}

void wipeBody(initializationPacket& p) {
  if (!p.Body.IsNull()) base::Wipe(p.Body.mutable_bytes());
}

// 0 for an unknown phase.
std::size_t installationBodyLimit(std::string_view phase) {
  if (phase == kPhaseTargetCommit) return kMaxInstallationInitializationBytes;
  if (phase == kPhaseActiveLease) return kMaxInitializationBody;
  if (phase == kPhaseActiveAck) return 32;
  return 0;
}

base::Error sendPacket(base::Writer* w, csplogin::SecureChannel* channel, std::string_view domain,
                       std::string_view phase, base::ByteView body) {
  if (w == nullptr || channel == nullptr) return ErrProofRejected;
  auto encoded = encodeInitializationPacket(domain, phase, body);
  if (!encoded) return ErrProofRejected;
  auto frame = channel->SealFrame(*encoded);
  base::Wipe(*encoded);
  if (!frame) return ErrProofRejected;
  base::Error err = base::WriteAll(*w, *frame);
  base::Wipe(*frame);
  return err ? ErrProofRejected : base::Error();
}

base::Result<base::SecretBytes> readPacket(base::Reader* r, csplogin::SecureChannel* channel,
                                           std::string_view domain, std::string_view phase,
                                           std::size_t bodyLimit, std::size_t recordLimit) {
  if (r == nullptr || channel == nullptr) return base::Fail(ErrProofRejected);
  auto frame = cspwire::ReadExpectedFrame(r, cspwire::KindLoginSecure);
  if (!frame) return base::Fail(ErrProofRejected);
  if (frame->Payload.size() > recordLimit) {
    base::Wipe(frame->Payload);
    return base::Fail(ErrProofRejected);
  }
  auto plaintext = channel->Open(frame->Payload);
  base::Wipe(frame->Payload);
  if (!plaintext) return base::Fail(ErrProofRejected);
  auto body = decodeInitializationPacket(plaintext->view(), domain, phase, bodyLimit);
  plaintext->Clear();
  return body;
}

// The three steps after the first body is chosen.
base::Error runExchange(const base::Context& ctx, cspcarrier::Conn* conn,
                        csplogin::SecureChannel* channel, base::ByteView first,
                        const ActivationFunc& activate, decltype(&sendInitialization) send,
                        decltype(&readInitialization) read) {
  if (auto err = send(conn, channel, kPhaseTargetCommit, first)) return err;
  auto lease = read(conn, channel, kPhaseActiveLease);
  if (!lease) return ErrProofRejected;
  if (activate(ctx, base::AsString(lease->view()))) {
    lease->Clear();
    return ErrProofRejected;
  }
  auto digest = base::crypto::Sha256(lease->view());
  base::Error err = send(conn, channel, kPhaseActiveAck, digest);
  lease->Clear();
  return err;
}

}  // namespace

base::Result<base::Bytes> encodeInitializationPacket(std::string_view domain,
                                                     std::string_view phase, base::ByteView body) {
  initializationPacket packet{std::string(domain), std::string(phase), base::NullableBytes(body)};
  auto encoded = cspwire::Marshal(packet);
  wipeBody(packet);
  if (!encoded) return base::Fail(ErrProofRejected);
  return encoded;
}

base::Result<base::SecretBytes> decodeInitializationPacket(base::ByteView plaintext,
                                                           std::string_view domain,
                                                           std::string_view phase,
                                                           std::size_t bodyLimit) {
  initializationPacket packet;
  base::Error err = cspwire::UnmarshalExact(plaintext, packet);
  if (err || packet.Domain != domain || packet.Phase != phase || packet.Body.IsNull() ||
      packet.Body.empty() || packet.Body.size() > bodyLimit) {
    wipeBody(packet);
    return base::Fail(ErrProofRejected);
  }
  base::SecretBytes body(packet.Body.view());
  wipeBody(packet);
  return body;
}

base::Error sendInitialization(base::Writer* w, csplogin::SecureChannel* channel,
                               std::string_view phase, base::ByteView body) {
  if (body.empty() || body.size() > kMaxInitializationBody) return ErrProofRejected;
  return sendPacket(w, channel, kInitializationDomain, phase, body);
}

base::Result<base::SecretBytes> readInitialization(base::Reader* r,
                                                   csplogin::SecureChannel* channel,
                                                   std::string_view phase) {
  return readPacket(r, channel, kInitializationDomain, phase, kMaxInitializationBody,
                    kMaxInitializationRecord);
}

base::Error sendInstallationInitialization(base::Writer* w, csplogin::SecureChannel* channel,
                                           std::string_view phase, base::ByteView body) {
  std::size_t limit = installationBodyLimit(phase);
  if (limit == 0 || body.empty() || body.size() > limit) return ErrProofRejected;
  return sendPacket(w, channel, kInstallationInitializationDomain, phase, body);
}

base::Result<base::SecretBytes> readInstallationInitialization(base::Reader* r,
                                                               csplogin::SecureChannel* channel,
                                                               std::string_view phase) {
  std::size_t limit = installationBodyLimit(phase);
  if (limit == 0) return base::Fail(ErrProofRejected);
  return readPacket(r, channel, kInstallationInitializationDomain, phase, limit,
                    limit + kInstallationRecordAllowance);
}

base::Error initializeChannel(const base::Context& parent, cspcarrier::Conn* conn,
                              csplogin::SecureChannel* channel, const ExchangeFunc& exchange,
                              base::Duration limit) {
  if (parent.Done() || conn == nullptr || channel == nullptr || !exchange) return ErrProofRejected;
  base::ContinuousClock& clock = base::SystemContinuousClock();
  auto child = base::WithTimeout(parent, limit, clock);
  // The close runs on a worker (it is I/O); `closed` tells when it is over.
  auto closed = std::make_shared<base::Signal>();
  base::ContextCallback onEnd = child.ctx.OnEndOnWorkers([conn, closed] {
    conn->Close();
    closed->Notify();
  });
  // True when the close was withdrawn before it started; otherwise waits for it.
  auto withdraw = [&] {
    if (onEnd.Detach()) return true;
    closed->Wait(base::Context::Background());
    return false;
  };
  auto fail = [&](bool closeAll) {
    if (closeAll) {
      channel->Close();
      conn->Close();
    }
    withdraw();
    child.cancel();
    return ErrProofRejected;
  };

  if (conn->SetDeadline(clock.Now() + limit)) return fail(false);
  if (exchange(child.ctx) || child.ctx.Done()) return fail(true);
  // Past this point the limit's close must not reach a channel that succeeded.
  if (!withdraw()) {
    channel->Close();
    child.cancel();
    return ErrProofRejected;
  }
  if (conn->SetDeadline(std::nullopt)) {
    channel->Close();
    conn->Close();
    child.cancel();
    return ErrProofRejected;
  }
  child.cancel();
  return base::Error();
}

base::Error initializeTarget(const base::Context& parent, cspcarrier::Conn* conn,
                             csplogin::SecureChannel* channel, std::string_view targetCommit,
                             const ActivationFunc& activate, base::Duration limit) {
  if (!activate || targetCommit.empty() || targetCommit.size() > kMaxInitializationBody)
    return ErrProofRejected;
  return initializeChannel(
      parent, conn, channel,
      [&](const base::Context& ctx) {
        return runExchange(ctx, conn, channel, base::AsBytes(targetCommit), activate,
                           &sendInitialization, &readInitialization);
      },
      limit);
}

base::Error InitializeTarget(const base::Context& parent, cspcarrier::Conn* conn,
                             csplogin::SecureChannel* channel, std::string_view targetCommit,
                             const ActivationFunc& activate) {
  return initializeTarget(parent, conn, channel, targetCommit, activate, kInitializationLimit);
}

base::Error initializeInstallationTarget(const base::Context& parent, cspcarrier::Conn* conn,
                                         csplogin::SecureChannel* channel,
                                         std::string_view envelope, const ActivationFunc& activate,
                                         std::string_view grant, base::Duration limit) {
  if (!activate) return ErrProofRejected;
  auto document = encodeInstallationTargetInitialization(envelope, grant);
  if (!document) return ErrProofRejected;
  base::Error err = initializeChannel(
      parent, conn, channel,
      [&](const base::Context& ctx) {
        return runExchange(ctx, conn, channel, base::AsBytes(*document), activate,
                           &sendInstallationInitialization, &readInstallationInitialization);
      },
      limit);
  wipeText(*document);
  return err;
}

base::Error InitializeInstallationTarget(const base::Context& parent, cspcarrier::Conn* conn,
                                         csplogin::SecureChannel* channel,
                                         std::string_view envelope, const ActivationFunc& activate,
                                         std::string_view grant) {
  return initializeInstallationTarget(parent, conn, channel, envelope, activate, grant,
                                      kInitializationLimit);
}

}  // namespace cspcustomeraccess
