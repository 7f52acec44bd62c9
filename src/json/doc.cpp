// The document's storage; the reader fills it (reader.cpp) and the writer
// walks it (writer.cpp).
#include "json/doc.h"

#include <algorithm>
#include <new>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

namespace kestro::json {

Doc::Block Doc::NewBlock(bool huge) {
  auto* p = static_cast<Node*>(::operator new (kBlockBytes, std::align_val_t{kBlockBytes}));
#ifdef MADV_HUGEPAGE
  if (huge) madvise(p, kBlockBytes, MADV_HUGEPAGE);  // only a hint: failure changes nothing
#else
  (void)huge;
#endif
  return Block(p);
}

void Doc::FreeBlock::operator()(std::uint64_t* p) const {
  ::operator delete (p, std::align_val_t{kBlockBytes});
}

void Doc::SortedMembers(Index i, std::vector<Index>& out) const {
  const std::size_t first = out.size();
  const Index stop = end(i);
  for (Index k = i + 1; k < stop; k = end(k + 1)) out.push_back(k);
  // Keys come in text order, so among equal keys the larger index is the later one.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), [this](Index a, Index b) {
    const int c = string(a).compare(string(b));
    return c < 0 || (c == 0 && a < b);
  });
  // Keep the last of each run of equal keys.
  std::size_t kept = first;
  for (std::size_t j = first; j < out.size(); ++j) {
    if (j + 1 < out.size() && string(out[j]) == string(out[j + 1])) continue;
    out[kept++] = out[j];
  }
  out.resize(kept);
}

const char* KindName(Doc::Kind kind) {
  // Indexed by Doc::Kind: null, false, true, number, string, array, object.
  static constexpr const char* kNames[] = {"null",     "a boolean", "a boolean", "a number",
                                           "a string", "an array",  "an object"};
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace kestro::json
