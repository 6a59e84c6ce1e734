// What the file API client's call shares with the reading of its response.
#pragma once

#include <string>

#include "base/classic_json.h"
#include "base/error.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/loopback_conn.h"

namespace virtualfilepipe {

// Reads the response to the call just sent on `conn` (`where` names it in
// the errors): a redirect, another status than 200, a body above
// kMaxCallBytes or a malformed response refused; the envelope's error as an
// error; else the envelope's result (null when it has none).
base::Result<base::ClassicValue> readCallResponse(LoopbackConn& conn, const std::string& where);

}  // namespace virtualfilepipe
