// Our Magic Wormhole client, send role: one text message, no transit.
//
// It speaks the mailbox protocol of the rendezvous server (one JSON object per
// WebSocket text message) and the client-to-client protocol of the Python
// magic-wormhole client 0.12:
//   bind {appid, side, client_version} → allocate → allocated {nameplate} →
//   claim → claimed {mailbox} → open → add "pake" {"pake_v1": hex SPAKE2
//   message}; the code is the nameplate and five PGP words (odd word first)
//   and, as the SPAKE2 password, the whole code text (id: the appid).
//   On the peer's "pake": the key, release of the nameplate, add "version"
//   {"app_versions": {}}. On the peer's "version" decrypted (key
//   confirmation): the verifier check, then add "0" {"offer": {"message":
//   text}}. On the peer's "0" {"answer": {"message_ack": "ok"}}: delivered,
//   close "happy". A failed decryption closes "scary".
// Each phase body is NaCl secretbox (random 24-byte nonce first) under
// HKDF-SHA256(key, info "wormhole:phase:" ‖ SHA-256(side) ‖ SHA-256(phase));
// the verifier is HKDF-SHA256(key, info "wormhole:verifier") in lower-case
// hexadecimal. Bodies travel as hexadecimal. Our own side's echoes and
// repeated phases are ignored.
//
// However a transfer ends (delivered, failed, refused, or its context's end
// while the code is on offer or before it was allocated), our side gives back
// what it holds on the server before the connection closes: the nameplate
// (release; a nameplate allocated but not yet claimed is claimed first to
// learn its mailbox) and the mailbox (close, mood "lonely" before the peer
// confirmed the key, "happy" after, "scary" or "errory" on those failures),
// waiting for the replies at most kWithdrawLimit (a timer on the shared
// timer service). Otherwise the server keeps the nameplate claimed and the
// mailbox open, our key message in it, until its own pruning.
//
// A Transfer owns one thread, which ends when the transfer ends or, after
// that withdrawal, when its context does; Wait joins it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"

namespace cspwormhole {

// The transfer ended without the peer's acknowledgement (any cause).
inline const base::FixedError ErrTransferFailed{"wormhole: transfer failed"};
// The server's welcome carried an error, or it sent an error message.
inline const base::FixedError ErrRendezvousRefused{"wormhole: rendezvous refused"};

// How long the replies to a transfer's withdrawal are awaited.
inline constexpr std::chrono::seconds kWithdrawLimit{3};

struct TransferOptions {
  std::string url;    // the rendezvous server's WebSocket URL
  std::string appid;  // application identifier
  std::string text;   // the one message
  // Called once the peer has confirmed the key, with the verifier; false
  // abandons the transfer. May be empty (accept).
  std::function<bool(const std::string& verifier)> verify;
};

class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Leaves a thread not yet waited for to end on its own.
  ~Transfer();

  // Starts the client and returns once the server has allocated the code, or
  // with the error that stopped it first (connection, welcome error, ctx);
  // on an error the thread has ended. The transfer then goes on until ctx
  // ends or it is complete.
  static base::Result<std::shared_ptr<Transfer>> Start(const base::Context& ctx,
                                                       TransferOptions options);

  const std::string& Code() const { return code_; }
  // One result: no error when delivered and acknowledged, else the cause.
  base::OneSlot<base::Error> Result() const { return result_; }
  // Waits until the thread has ended (at once after the result, or once the
  // withdrawal after the context's end is answered, at most kWithdrawLimit);
  // callable more than once, from any thread but the transfer's own.
  void Wait();

  std::string code_;
  base::OneSlot<base::Error> result_;

 private:
  std::mutex threadMu_;
  std::thread thread_;
};

}  // namespace cspwormhole
