// The signing step under SignAuthorizedReceipt, for tests of the body bound: a
// body that passes Validate always encodes well under 4096 bytes, so only this
// step can show the bound holding.
#pragma once

#include "companion/cspenroll/receipt.h"

namespace cspenroll::internal {

// Signs already encoded body bytes. Errors: ErrReceiptInputs (key),
// ErrReceiptEncoding (body empty or over 4096 bytes), the encoder's.
base::Result<SignedReceipt> SignEncodedBody(base::ByteView companionPrivateKey,
                                            base::ByteView encodedBody);

}  // namespace cspenroll::internal
