// Reassembly of a presentation package from its fragments.
//
// The controller announces the package's SHA-256 in its join intent and then
// sends the package as numbered fragments (Package::Fragments), one per
// presentation frame. An Assembler takes them strictly in order and yields the
// package once the last one has arrived and everything adds up to exactly the
// announced digest. One bad, duplicated, missing or out-of-order fragment ends
// the whole assembly: the assembler is then finished, its collected bytes
// wiped, and a new assembly needs a new Assembler.
//
// Memory is bounded before anything the input controls is allocated: at most
// 16368 bytes are decoded per fragment and at most 196608 bytes collected.
//
// An Assembler has no lock: one caller at a time uses it (the join flow holds
// its session lock). It is move-only.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/csppresentation/package.h"

namespace csppresentation {

class Assembler {
 public:
  // No assembler at all: every Add is refused and Clear does nothing.
  Assembler() = default;
  ~Assembler();
  Assembler(Assembler&& other) noexcept;
  Assembler& operator=(Assembler&& other) noexcept;
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  struct Added {
    Package package;        // the empty package until complete
    bool complete = false;  // true only for the call that took the last fragment
  };

  // Takes the next encoded fragment (1 to 16368 bytes; the caller wipes its own
  // copy afterwards). Before the last fragment: the empty package and false.
  // After the last one: the package and true, the collected bytes wiped and the
  // assembler finished. Any refusal, and any call on a finished or absent
  // assembler, is ErrPresentation; it wipes the collected bytes and finishes the
  // assembler.
  base::Result<Added> Add(base::ByteView fragment);

  // Wipes the collected bytes and finishes the assembler, for an assembly that
  // is abandoned (the join ended before the last fragment).
  void Clear();

  // True once the assembly has succeeded, failed or been cleared (and for an
  // absent assembler).
  bool finished() const { return finished_; }

  // Payload bytes collected so far (0 once finished).
  std::size_t collected() const { return data_.size(); }

 private:
  friend Assembler NewAssembler(base::ByteView digest);

  base::Error Refuse();
  void Wipe();

  std::array<std::uint8_t, 32> digest_{};
  std::uint64_t count_ = 0;  // number of fragments, from fragment 0
  std::uint64_t total_ = 0;  // length of the package encoding, from fragment 0
  std::uint64_t index_ = 0;  // next fragment expected
  base::Bytes data_;         // reserved once at fragment 0, never reallocated
  bool finished_ = true;
};

// A collecting assembler expecting fragment 0 of the package whose SHA-256 is
// `digest`. A digest that is not 32 bytes gives a finished assembler, which
// refuses every fragment.
Assembler NewAssembler(base::ByteView digest);

}  // namespace csppresentation
