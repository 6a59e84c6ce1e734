#include "companion/cspwire/json_writer.h"

#include <charconv>

namespace cspwire {

void JSONWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (firstInContainer_.empty()) return;
  if (firstInContainer_.back()) {
    firstInContainer_.back() = false;
  } else {
    out_.push_back(',');
  }
}

void JSONWriter::BeginObject() {
  beforeValue();
  out_.push_back('{');
  firstInContainer_.push_back(true);
}

void JSONWriter::EndObject() {
  out_.push_back('}');
  firstInContainer_.pop_back();
}

void JSONWriter::BeginArray() {
  beforeValue();
  out_.push_back('[');
  firstInContainer_.push_back(true);
}

void JSONWriter::EndArray() {
  out_.push_back(']');
  firstInContainer_.pop_back();
}

void JSONWriter::Key(std::string_view name) {
  beforeValue();
  AppendJSONString(out_, name);
  out_.push_back(':');
  afterKey_ = true;
}

void JSONWriter::String(std::string_view text) {
  beforeValue();
  AppendJSONString(out_, text);
}

void JSONWriter::Int(std::int64_t value) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JSONWriter::Uint(std::uint64_t value) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JSONWriter::Bool(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JSONWriter::Null() {
  beforeValue();
  out_ += "null";
}

void JSONWriter::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
}

void JSONWriter::StringArray(std::span<const std::string> texts) {
  BeginArray();
  for (const std::string& text : texts) String(text);
  EndArray();
}

}  // namespace cspwire
