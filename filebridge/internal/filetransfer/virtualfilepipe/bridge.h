// The bridge: serves one bound offer to one helper process.
//
// Serve sends the offer, waits for the helper to accept it, and then answers
// the helper's frames one at a time until the helper ends its output. Nothing
// is fetched before a read needs bytes: the first read of any file of an item
// makes the file service copy the whole item into the stage folder through one
// "paste" job, which the bridge follows through the service's events; later
// reads of that item are answered from the staged files. Beside that the
// bridge keeps the destination snapshot (snapshot.h), so that the folders a
// copy creates get their offered times.
//
//   virtualfilepipe::Bridge bridge;
//   bridge.API = api;
//   bridge.Bindings = std::move(bindings);
//   bridge.Stage = stage;
//   base::Error end = bridge.Serve(ctx, helperOutput, helperInput);
//   // base::ErrEOF: the helper ended the session in the ordinary way
//
// Concurrency: the serving loop runs on the caller's task and is the only
// reader of the helper and the only user of the snapshot; the callbacks run
// there too. When `ctx` ends while the loop runs, one kindCancel frame is sent
// from a shared worker; both writers hold one lock per whole frame. A Bridge
// serves one Serve call at a time; materialisations are strictly one after
// another (`mu`).
//
// Destination folders are compared byte for byte: on Linux a folder in
// other letter case is another folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/binding.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/frame.h"

namespace virtualfilepipe {

inline constexpr base::Duration kDefaultIdleTimeout = std::chrono::seconds(300);
inline constexpr base::Duration kEventPollInterval = std::chrono::milliseconds(100);
inline constexpr base::Duration kJobCancelLimit = std::chrono::seconds(2);

inline const base::FixedError ErrNotConfigured{"virtual file bridge is not configured"};
inline const base::FixedError ErrOfferNotAccepted{
    "Windows clipboard helper did not accept the offer"};
inline const base::FixedError ErrInvalidOutcome{"invalid Windows paste outcome frame"};
inline const base::FixedError ErrInvalidDestination{
    "invalid foreground Explorer destination frame"};
inline const base::FixedError ErrUnexpectedRequest{"unexpected Windows clipboard helper request"};
inline const base::FixedError ErrUnknownRead{"unknown virtual file or oversized read"};
inline const base::FixedError ErrDirectoryRead{"directory has no byte stream"};
inline const base::FixedError ErrSubsetTooLarge{"native subset exceeds supported file size"};
inline const base::FixedError ErrNoPasteJob{"file service did not start a paste job"};
inline const base::FixedError ErrNoProgress{"Dateiübertragung ohne Fortschritt abgebrochen"};
// The identity of "Datei benötigt Entscheidung in der Transfer-GUI: %s".
inline const base::FixedError ErrQuestion{"Datei benötigt Entscheidung in der Transfer-GUI"};
inline const base::FixedError ErrQuestionWithoutDetails{
    "file service sent a question without details"};
inline const base::FixedError ErrRootUnnamed{"virtual file root has no approved name"};

inline constexpr std::string_view kWarnNoSnapshot = "Ordnerzeiten nicht korrigierbar: ";

class Bridge {
 public:
  std::shared_ptr<virtualfilepipe::API> API;
  std::vector<Binding> Bindings;  // in offer order; a read's index points here
  std::string Stage;              // the stage folder (made and removed by the caller)
  // The longest a paste job may go without progress, measured on
  // CLOCK_MONOTONIC; zero or negative means kDefaultIdleTimeout.
  base::Duration IdleTimeout{0};
  std::function<void(std::uint32_t)> OnPasteOutcome;
  std::function<void(const std::string&)> OnPasteDestination;
  std::function<void(const std::string&)> OnPasteMetadataWarning;

  // Serves the helper: `fromHelper` is its standard output, `toHelper` its
  // standard input. Result: base::ErrEOF when the helper closed its output
  // between frames; ErrNotConfigured without API, Stage or bindings; the
  // offer's encoding failure; a write failure; ErrOfferNotAccepted unless the
  // first frame is an empty kindReply; a read failure; ErrInvalidOutcome,
  // ErrInvalidDestination, a bad read request, ErrUnexpectedRequest. A failed
  // read or materialisation goes to the helper as kindReadFailed and serving
  // goes on; snapshot problems go to OnPasteMetadataWarning.
  base::Error Serve(const base::Context& ctx, base::Reader& fromHelper, base::Writer& toHelper);

  // The bytes of one read request, from the staged copy (materialising the
  // item first). No bytes for an offset at or past the size or a count of 0.
  // Errors: ErrUnknownRead, ErrDirectoryRead, materialize's failures, the
  // open or read failure.
  base::Result<base::Bytes> readAt(const base::Context& ctx, const ReadRequest& request);

  // The staged root of the binding's item, starting one "paste" job the first
  // time and following its events. Errors: ErrSubsetTooLarge, the calls'
  // failures, ErrNoPasteJob, the context's error, ErrNoProgress after the
  // idle limit, ErrQuestion / ErrQuestionWithoutDetails, a finished job's
  // error text, ErrRootUnnamed, the root's lookup failure. Until the job has
  // finished, every way out cancels it under its own kJobCancelLimit.
  base::Result<std::string> materialize(const base::Context& ctx, const Binding& binding);

 private:
  std::mutex mu;
  std::map<std::string, std::string> ready;  // item id -> staged root path
};

}  // namespace virtualfilepipe
