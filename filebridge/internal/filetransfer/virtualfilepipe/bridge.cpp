#include "filebridge/internal/filetransfer/virtualfilepipe/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.h"
#include "filebridge/internal/filetransfer/service_json.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/log.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/rooted.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/service_event.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/snapshot.h"

namespace virtualfilepipe {
namespace {

constexpr std::uint32_t kAttrDirectory = 0x10;
constexpr std::size_t kMaxDestinationBytes = 65536;

// The idle limit runs on CLOCK_MONOTONIC: a suspended computer is not a
// stalled job.
std::chrono::nanoseconds MonotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The write side shared by the serving loop and the cancel task: one lock
// per whole frame, and no write once serving has ended.
struct HelperWriter {
  std::mutex mu;
  base::Writer* w = nullptr;
  bool ended = false;

  base::Error Send(std::uint8_t kind, base::ByteView payload) {
    std::lock_guard lock(mu);
    if (ended) return base::ErrShortWrite;
    return Write(*w, kind, payload);
  }
};

base::ClassicValue JobArgs(const std::string& job) {
  base::ClassicObject args;
  args.Set("job", base::ClassicValue::String(job));
  return base::ClassicValue::Object(std::move(args));
}

bool ValidDestination(base::ByteView payload) {
  if (payload.empty() || payload.size() > kMaxDestinationBytes) return false;
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  return base::ValidUTF8(text) && text.find('\0') == std::string_view::npos;
}

}  // namespace

base::Error Bridge::Serve(const base::Context& ctx, base::Reader& fromHelper,
                          base::Writer& toHelper) {
  if (API == nullptr || Stage.empty() || Bindings.empty()) return ErrNotConfigured;
  std::vector<Description> entries;
  entries.reserve(Bindings.size());
  for (const Binding& b : Bindings) entries.push_back(b.Description);
  auto offer = EncodeOffer(entries);
  if (!offer) return offer.error();

  auto writer = std::make_shared<HelperWriter>();
  writer->w = &toHelper;
  if (base::Error err = writer->Send(kindOffer, *offer)) return err;
  auto first = Read(fromHelper);
  if (!first || first->Type != kindReply || !first->Payload.empty()) return ErrOfferNotAccepted;

  // The cancel frame may wait on a full pipe, so it is sent from a worker.
  base::ContextCallback watcher =
      ctx.OnEndOnWorkers([writer] { (void)writer->Send(kindCancel, base::ByteView()); });
  std::optional<destinationSnapshot> snapshot;
  auto warn = [&](const std::string& text) {
    if (OnPasteMetadataWarning) OnPasteMetadataWarning(text);
  };

  base::Error result;
  for (;;) {
    auto frame = Read(fromHelper);
    if (!frame) {
      result = frame.error();
      break;
    }
    if (frame->Type == kindPasteOutcome) {
      if (frame->Payload.size() != 4) {
        result = ErrInvalidOutcome;
        break;
      }
      const std::uint32_t effect =
          std::uint32_t(frame->Payload[0]) | std::uint32_t(frame->Payload[1]) << 8 |
          std::uint32_t(frame->Payload[2]) << 16 | std::uint32_t(frame->Payload[3]) << 24;
      if ((effect & 1u) != 0 && snapshot)
        for (const std::string& w : snapshot->restoreAfterCopy(Bindings)) warn(w);
      snapshot.reset();
      if (OnPasteOutcome) OnPasteOutcome(effect);
    } else if (frame->Type == kindPasteDestination) {
      if (!ValidDestination(frame->Payload)) {
        result = ErrInvalidDestination;
        break;
      }
      std::string folder(reinterpret_cast<const char*>(frame->Payload.data()),
                         frame->Payload.size());
      if (!snapshot || snapshot->path() != folder) {
        snapshot.reset();
        auto taken = captureDestination(folder, Bindings);
        if (taken) {
          snapshot.emplace(std::move(*taken));
        } else {
          warn(std::string(kWarnNoSnapshot) + taken.error().Message());
        }
      }
      if (OnPasteDestination) OnPasteDestination(folder);
    } else if (frame->Type == kindRead) {
      auto request = DecodeRead(frame->Payload);
      if (!request) {
        result = request.error();
        break;
      }
      auto bytes = readAt(ctx, *request);
      base::Error sent;
      if (bytes) {
        sent = writer->Send(kindReply, *bytes);
      } else {
        std::string text = bytes.error().Message();
        if (text.size() > kMaxErrorText) text.resize(kMaxErrorText);
        sent = writer->Send(
            kindReadFailed,
            base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      }
      if (sent) {
        result = sent;
        break;
      }
    } else {
      result = ErrUnexpectedRequest;
      break;
    }
  }
  snapshot.reset();
  watcher.Detach();
  {
    // A cancel frame under way finishes first; none starts afterwards.
    std::lock_guard lock(writer->mu);
    writer->ended = true;
  }
  return result;
}

base::Result<base::Bytes> Bridge::readAt(const base::Context& ctx, const ReadRequest& request) {
  if (request.Index >= Bindings.size() || request.Count > kMaxChunk)
    return base::Fail(ErrUnknownRead);
  const Binding& binding = Bindings[request.Index];
  if ((binding.Description.Attributes & kAttrDirectory) != 0) return base::Fail(ErrDirectoryRead);
  if (request.Offset >= binding.Description.Size || request.Count == 0) return base::Bytes();
  auto materialized = materialize(ctx, binding);
  if (!materialized) return base::Fail(materialized.error());
  auto root = OpenRoot(Stage);
  if (!root) return base::Fail(root.error());
  auto file = OpenBeneath(root->get(), SlashPath(binding.Description.Name), O_RDONLY);
  if (!file) return base::Fail(file.error());
  const std::uint64_t want =
      std::min<std::uint64_t>(binding.Description.Size - request.Offset, request.Count);
  base::Bytes out(want);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(file->get(), out.data() + got, want - got,
                        static_cast<off_t>(request.Offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(ErrnoError("read " + binding.Description.Name, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

base::Result<std::string> Bridge::materialize(const base::Context& ctx, const Binding& binding) {
  std::lock_guard lock(mu);
  if (auto it = ready.find(binding.OfferID); it != ready.end()) return it->second;

  const auto started = std::chrono::steady_clock::now();
  bool success = false;
  struct Diagnostics {
    const std::chrono::steady_clock::time_point& started;
    const bool& success;
    std::uint64_t bytes;
    ~Diagnostics() {
      const char* diag = std::getenv("QS_FILE_OLE_DIAG");
      if (diag == nullptr || std::string_view(diag) != "1") return;
      Log(fmt::format("virtual file materialization: bytes={} duration={} success={}", bytes,
                      FormatMilliseconds(std::chrono::steady_clock::now() - started),
                      success ? "true" : "false"));
    }
  } diagnostics{started, success, binding.Description.Size};

  base::ClassicObject args;
  args.Set("directory", base::ClassicValue::String(Stage));
  args.Set("item", base::ClassicValue::String(binding.OfferID));
  base::ClassicObject names;
  if (binding.ApprovedNames)
    for (const auto& [path, name] : *binding.ApprovedNames)
      names.Set(path, base::ClassicValue::String(name));
  args.Set("names", base::ClassicValue::Object(std::move(names)));
  const bool partial = binding.SkippedPaths && !binding.SkippedPaths->empty();
  if (partial) {
    base::ClassicArray skipped;
    for (const std::string& p : *binding.SkippedPaths)
      skipped.push_back(base::ClassicValue::String(p));
    args.Set("skipPaths", base::ClassicValue::Array(std::move(skipped)));
    std::int64_t expected = 0;
    for (const Binding& b : Bindings) {
      if (b.OfferID != binding.OfferID || (b.Description.Attributes & kAttrDirectory) != 0)
        continue;
      if (b.Description.Size > std::uint64_t(std::numeric_limits<std::int64_t>::max() - expected))
        return base::Fail(ErrSubsetTooLarge);
      expected += static_cast<std::int64_t>(b.Description.Size);
    }
    // Exact as a double up to 2^53; the classic writer prints integers plainly.
    args.Set("expectedBytes", base::ClassicValue::Number(static_cast<double>(expected)));
    args.Set("expectedManifestSha256", base::ClassicValue::String(binding.ExpectedManifestSHA256));
  } else {
    args.Set("skipPaths", base::ClassicValue::Null());
  }

  auto pasted = API->Call(ctx, "local", "paste", base::ClassicValue::Object(std::move(args)), 0);
  if (!pasted) return base::Fail(pasted.error());
  std::string job;
  if (auto object = filetransfer::AsObject(*pasted))
    if (auto text = filetransfer::StringMember(*object, "job")) job = *text;
  if (job.empty()) return base::Fail(ErrNoPasteJob);

  bool finished = false;
  struct Withdraw {
    virtualfilepipe::API& api;
    const std::string& job;
    const bool& finished;
    ~Withdraw() {
      if (finished) return;
      auto [cancelCtx, cancel] = base::WithTimeout(base::Context::Background(), kJobCancelLimit,
                                                   base::SystemContinuousClock());
      (void)api.Call(cancelCtx, "local", "cancel", JobArgs(job), 0);
      cancel();
    }
  } withdraw{*API, job, finished};

  const base::Duration idle =
      IdleTimeout > base::Duration::zero() ? IdleTimeout : kDefaultIdleTimeout;
  auto deadline = MonotonicNow() + idle;
  std::uint64_t cursor = 0, lastBytes = 0;
  int lastStage = 0;
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (MonotonicNow() > deadline) return base::Fail(ErrNoProgress);
    auto polled = API->Call(ctx, "local", "events", base::ClassicValue::Object({}), cursor);
    if (!polled) return base::Fail(polled.error());
    auto events = DecodeServiceEvents(*polled);
    if (!events) return base::Fail(events.error());
    for (const ServiceEvent& e : *events) {
      const std::uint64_t before = cursor;
      if (e.Sequence > cursor) cursor = e.Sequence;
      if (e.Job != job) continue;
      if (e.Type == "progress") {
        if (e.Sequence <= before || !e.HasProgress) continue;
        const int stage = StageNumber(e.State);
        const bool grew = e.Bytes > lastBytes && e.Bytes <= binding.Description.Size;
        if (grew || stage > lastStage) {
          deadline = MonotonicNow() + idle;
          if (grew) lastBytes = e.Bytes;
          if (stage > lastStage) lastStage = stage;
        }
      } else if (e.Type == "question") {
        if (!e.HasQuestion) return base::Fail(ErrQuestionWithoutDetails);
        return base::Fail(base::Error::Hiding(
            fmt::format("Datei benötigt Entscheidung in der Transfer-GUI: {}", e.QuestionKind),
            ErrQuestion));
      } else if (e.Type == "finished") {
        if (!e.Error.empty()) return base::Fail(base::Error::New(e.Error));
        std::string rootName;
        if (binding.ApprovedNames)
          if (auto it = binding.ApprovedNames->find("."); it != binding.ApprovedNames->end())
            rootName = it->second;
        if (rootName.empty()) return base::Fail(ErrRootUnnamed);
        const std::string root = Stage + "/" + rootName;
        struct stat st{};
        if (::lstat(root.c_str(), &st) != 0) return base::Fail(ErrnoError("lstat " + root, errno));
        ready[binding.OfferID] = root;
        finished = true;
        success = true;
        return root;
      }
    }
    if (ctx.WaitFor(kEventPollInterval)) return base::Fail(ctx.Err());
  }
}

}  // namespace virtualfilepipe
