#include "companion/companionwindow/frame_reader.h"

#include <set>
#include <string>

#include "base/io.h"
#include "base/utf8.h"
#include "companion/companionwindow/frame_writer.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/json_reader.h"

namespace companionwindow {
namespace {

constexpr int kMaxFrameDepth = 8;
constexpr std::size_t kMaxFrameBytes = kMaxLineBytes - 1;
// Every value takes at least one byte of the line, so a budget of the line's
// length never binds: the line bound and the record rules decide alone (a
// state with many choices is refused for its choices, not as a frame).
constexpr std::size_t kValueBudget = kMaxLineBytes;

// The bytes up to the next line feed, read one at a time. ErrEOF only for an
// end before the line's first byte.
base::Result<std::string> ReadLine(cspcarrier::BufferedReader* in) {
  if (in == nullptr) return base::Fail(ErrFrame);
  std::string line;
  line.reserve(1024);
  for (;;) {
    base::Result<std::uint8_t> byte = in->ReadByte();
    if (!byte) {
      if (line.empty() && base::Is(byte.error(), base::ErrEOF)) return base::Fail(base::ErrEOF);
      return base::Fail(ErrFrame);
    }
    if (*byte == '\n') return line;
    if (line.size() == kMaxFrameBytes) return base::Fail(ErrFrame);
    line.push_back(static_cast<char>(*byte));
  }
}

bool CheckValue(cspwire::jsondetail::JSONReader& r, Grammar kind, int depth) {
  if (depth > kMaxFrameDepth || !r.BeginValue(depth)) return false;
  switch (r.Peek()) {
    case 'n':
      return false;
    case '{': {
      r.BeginObject();
      std::set<std::string, std::less<>> names;
      std::string name;
      for (bool first = true;; first = false) {
        bool done = false;
        if (!r.NextMember(first, name, done)) return false;
        if (done) break;
        std::optional<Grammar> valueKind = Field(kind, name);
        if (!valueKind || !names.insert(name).second) return false;
        if (!CheckValue(r, *valueKind, depth + 1)) return false;
      }
      return kind != Grammar::kStartup || names.size() == 2;
    }
    case '[':
      r.BeginArray();
      for (bool first = true;; first = false) {
        bool done = false;
        if (!r.NextElement(first, done)) return false;
        if (done) return true;
        if (!CheckValue(r, kind, depth + 1)) return false;
      }
    case '"':
      return depth > 0 && r.ReadString(nullptr);
    case 't':
    case 'f': {
      bool ignored = false;
      return depth > 0 && r.ReadBool(ignored);
    }
    default: {
      std::string_view ignored;
      return depth > 0 && r.ReadNumber(ignored);
    }
  }
}

template <typename T>
base::Result<T> ReadFrame(cspcarrier::BufferedReader* in, Grammar kind) {
  base::Result<std::string> line = ReadLine(in);
  if (!line) return base::Fail(line.error());
  if (line->empty() || !base::ValidUTF8(*line) || !UniqueObject(*line, kind))
    return base::Fail(ErrFrame);
  T record;
  if (cspwire::DecodeJSONObjectWithin(*line, kMaxFrameBytes, kValueBudget, record))
    return base::Fail(ErrFrame);
  if (base::Error err = record.Validate()) return base::Fail(err);
  return record;
}

}  // namespace

std::optional<Grammar> Field(Grammar kind, std::string_view name) {
  auto among = [name](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
      if (n == name) return true;
    return false;
  };
  switch (kind) {
    case Grammar::kNone:
      return std::nullopt;
    case Grammar::kState:
      if (name == "account") return Grammar::kAccount;
      if (name == "media_permissions") return Grammar::kMediaPermissions;
      if (name == "startup") return Grammar::kStartup;
      if (among({"status", "error", "wormhole_code", "active", "activity", "parked",
                 "show_sequence", "output", "temporary_password", "footer", "version"}))
        return Grammar::kNone;
      return std::nullopt;
    case Grammar::kAccount:
      if (name == "choices") return Grammar::kChoice;
      if (among({"unavailable", "status", "name", "company", "error", "token", "signed_in",
                 "signed_out", "busy", "cancelable"}))
        return Grammar::kNone;
      return std::nullopt;
    case Grammar::kChoice:
      if (among({"index", "label", "selected"})) return Grammar::kNone;
      return std::nullopt;
    case Grammar::kMediaPermissions:
      if (among({"screen", "input", "audio", "busy"})) return Grammar::kNone;
      return std::nullopt;
    case Grammar::kStartup:
      if (among({"persistent_identity", "next_persistent_identity"})) return Grammar::kNone;
      return std::nullopt;
    case Grammar::kAction:
      if (among({"kind", "remember", "token", "choice", "key"})) return Grammar::kNone;
      return std::nullopt;
  }
  return std::nullopt;
}

bool UniqueObject(std::string_view line, Grammar kind) {
  cspwire::jsondetail::JSONReader r(line, kValueBudget);
  return CheckValue(r, kind, 0) && r.AtEnd();
}

base::Result<Action> ReadAction(cspcarrier::BufferedReader* in) {
  return ReadFrame<Action>(in, Grammar::kAction);
}

base::Result<State> ReadState(cspcarrier::BufferedReader* in) {
  return ReadFrame<State>(in, Grammar::kState);
}

}  // namespace companionwindow
