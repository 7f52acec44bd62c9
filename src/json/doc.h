// A decoded JSON text as one flat array of nodes, for bodies too large for a
// tree of values: a 50 MB list decodes into a few large allocations instead of
// millions of small ones, and strings that need no decoding stay in the text.
//
// The same reader as json::Read fills it, so both accept exactly the same
// texts and decode them to the same values; the same writer walks both, so
// they are written byte for byte alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace kestro::json {

class Doc {
 public:
  // A node's position; the root is 0. A container's contents follow it: the
  // elements of an array one after another, the members of an object as a key
  // (a string node) followed by its value.
  using Index = std::size_t;
  enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

  Kind kind(Index i) const { return static_cast<Kind>(node(i) & 7); }
  double number(Index i) const {
    const Node n = node(i);
    return (n & 8) != 0 ? static_cast<double>(static_cast<std::int64_t>(n) >> 4) : numbers_[n >> 4];
  }
  std::string_view string(Index i) const;
  // One past the last node of the value at i: the next sibling, if any.
  Index end(Index i) const { return kind(i) >= Kind::kArray ? node(i) >> 3 : i + 1; }
  bool empty(Index i) const { return end(i) == i + 1; }
  // The members of the object at i as the indices of their keys, in byte order
  // of the keys, each key once with its last value: what a tree of values
  // built from the same text holds. Appended to `out`.
  void SortedMembers(Index i, std::vector<Index>& out) const;

 private:
  friend class DocBuilder;
  // A node is 8 bytes, the kind in the low 3 bits:
  //   number     bit 3: an integer held in the node itself, from bit 4 up
  //              (most numbers of an answer, which then cost no more than
  //              their node); otherwise the index in numbers_ from bit 4 up
  //   array      end() above the kind
  //   object     end() above the kind
  //   string     bit 3: the bytes are in the arena rather than the text;
  //              bits 4-27: length; bits 28-63: offset. A length of
  //              kLongString means the offset is an index in long_ instead,
  //              for strings too long or too far out for these fields.
  using Node = std::uint64_t;
  static constexpr std::uint64_t kLongString = (1u << 24) - 1;
  static constexpr std::uint64_t kMaxOffset = (std::uint64_t{1} << 36) - 1;

  // Nodes live in blocks that never move, so the array grows without copies
  // and without a moment where an old and a new copy are both resident. A
  // block is one huge page: where the system offers them, every block but the
  // first asks for one, since faulting in a large document page by page can
  // cost more than decoding it.
  static constexpr int kBlockBits = 18;
  static constexpr Index kBlockSize = Index{1} << kBlockBits;
  static constexpr std::size_t kBlockBytes = kBlockSize * sizeof(std::uint64_t);
  struct FreeBlock {
    void operator()(std::uint64_t* p) const;
  };
  using Block = std::unique_ptr<std::uint64_t[], FreeBlock>;
  static Block NewBlock(bool huge);
  Node node(Index i) const { return blocks_[i >> kBlockBits][i & (kBlockSize - 1)]; }

  // Strings that decoding changed go to the arena: blocks of exactly
  // kArenaBlock bytes, filled up to their capacity and never grown, so views
  // into them stay valid; an arena offset is block << kArenaBits | position.
  static constexpr int kArenaBits = 20;
  static constexpr std::size_t kArenaBlock = std::size_t{1} << kArenaBits;

  std::string_view text_;
  std::vector<Block> blocks_;
  Index size_ = 0;
  std::vector<double> numbers_;
  std::vector<std::string> arena_;
  std::vector<std::string_view> long_;
  std::vector<std::unique_ptr<std::string>> longArena_;  // decoded strings longer than an arena block
};

// Here rather than in doc.cpp: the writer and the table call it for every
// string they write, and it must inline there.
inline std::string_view Doc::string(Index i) const {
  const Node n = node(i);
  const std::size_t size = (n >> 4) & kLongString;
  const std::uint64_t at = n >> 28;
  if (size == kLongString) return long_[at];
  if ((n & 8) == 0) return std::string_view(text_.data() + at, size);
  return std::string_view(arena_[at >> kArenaBits].data() + (at & (kArenaBlock - 1)), size);
}

// How a fault's place is named: the byte offset ("at offset 12"), or, for a
// text a person edits, "at line 2, column 5" (from 1; columns count characters),
// the end of input included.
enum class Places { kOffsets, kLines };

// Decodes `text` as json::Read does, with the same result and messages. The
// document refers to `text`, which must outlive it. Fails with ErrorKind::kTooLarge,
// before allocating it, once the document would take more than `memoryLimit` bytes.
Status Read(std::string_view text, Doc& out, Places places = Places::kOffsets,
            std::uint64_t memoryLimit = UINT64_MAX);

// The indented form of the value at `i`, without a final newline, straight to
// `out` in pieces.
void WriteIndented(const Doc& doc, Doc::Index i, std::ostream& out);
// The compact form of the value at `i`.
void WriteCompact(const Doc& doc, Doc::Index i, std::ostream& out);
// The compact form appended to `out`, stopping once more than `limit` bytes
// have been appended (the text is then longer than `limit` and only its start
// is there); returns whether it is whole.
bool AppendCompact(const Doc& doc, Doc::Index i, std::string& out, std::size_t limit);

// A kind as messages name it: "null", "a boolean", "a number", "a string", "an array",
// "an object".
const char* KindName(Doc::Kind kind);

}  // namespace kestro::json
