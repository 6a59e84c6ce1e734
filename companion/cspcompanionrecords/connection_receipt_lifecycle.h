// The connection receipt lifecycle of one committed login channel of the
// Login application host: the application runtime's
// ConnectionReceiptLifecycle, whose writer is cspconnectionreceipt.
//
// NewLocalConnectionReceiptLifecycle checks that the companion's identity
// binding, the supervisor's connected snapshot and the consent in it agree,
// projects the endpoints and rights, and fixes the presentation to a deep
// copy of the controller's card, re-checked at the start time. The
// lifecycle then begins the receipt when the channel is ready, ends it when
// the application drained, and leaves it incomplete on every other way out.
//
// The receipt is signed by a connectionReceiptCallbackSigner over the
// config's public key and callback; the lifecycle's writer uses it directly
// (the application runtime's statement signer carries no public key, which
// the receipt needs before it signs).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"
#include "companion/attachsupervisor/attachment_context.h"
#include "companion/cspapplicationruntime/receipt.h"
#include "companion/cspcompanionrecords/connection_receipt_signer.h"
#include "companion/cspidentity/binding.h"
#include "companion/csplocalaccess/policy.h"
#include "companion/csplocalaccess/presentation_card.h"

namespace cspcompanionrecords {

struct LocalConnectionReceiptConfig {
  bool Enabled = false;
  std::string Directory;
  // The companion's identity binding.
  cspidentity::Binding Binding;
  attachsupervisor::ConnectedAttachmentSnapshot Snapshot;
  csplocalaccess::Session Session;
  std::optional<csplocalaccess::PresentationCard> Card;
  // The companion's Ed25519 public key: the binding's identity key.
  base::Bytes PublicKey;
  ConnectionReceiptSignCallback Sign;
  base::Reader* Random = nullptr;  // null: the system's secure random source
};

// A lifecycle for `config`; not enabled: one whose operations succeed and
// write nothing. cspconnectionreceipt::ErrRejected when the binding is not
// a valid companion binding, the snapshot's attachment, boot or controller
// identity is all zero, its realm or the consent's companion public ID, name
// or identity differ from the binding's, the controller or the rights do not
// project, the key is not 32 bytes or not the binding's, or there is no
// callback.
base::Result<std::shared_ptr<cspapplicationruntime::ConnectionReceiptLifecycle>>
NewLocalConnectionReceiptLifecycle(LocalConnectionReceiptConfig config);

}  // namespace cspcompanionrecords
