// The writers walk a document with their own stack, like the writer of values,
// and sort each object's members as they reach it: sorting is the only work
// the text's order leaves to do, and it needs no copy of any string.
#include "json/doc.h"

#include <algorithm>
#include <limits>
#include <new>
#include <ostream>
#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#endif

#include "json/number.h"
#include "json/quote.h"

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

std::string_view Doc::string(Index i) const {
  const Node n = node(i);
  const std::size_t size = (n >> 4) & kLongString;
  const std::uint64_t at = n >> 28;
  if (size == kLongString) return long_[at];
  if ((n & 8) == 0) return std::string_view(text_.data() + at, size);
  return std::string_view(arena_[at >> kArenaBits].data() + (at & (kArenaBlock - 1)), size);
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

namespace {

class DocWriter {
 public:
  DocWriter(const Doc& doc, std::string& buf, std::ostream* stream, bool indent, std::size_t limit)
      : doc_(doc), buf_(buf), stream_(stream), indent_(indent), limit_(limit), start_(buf.size()) {}

  // False when it stopped at the limit.
  bool Run(Doc::Index root) {
    Open(root);
    while (!frames_.empty()) {
      if (buf_.size() - start_ > limit_) return false;
      Frame& f = frames_.back();
      if (f.next == f.stop) {
        const bool object = f.object;
        if (object) order_.resize(f.order_start);
        frames_.pop_back();
        NewLine();
        buf_ += object ? '}' : ']';
        continue;
      }
      if (!f.first) buf_ += ',';
      f.first = false;
      NewLine();
      Doc::Index child;
      if (f.object) {
        const Doc::Index key = order_[f.next++];
        AppendQuoted(buf_, doc_.string(key));
        buf_ += indent_ ? ": " : ":";
        child = key + 1;
      } else {
        child = f.next;
        f.next = doc_.end(child);
      }
      Open(child);  // may grow the stack: f is not used after this
      MaybeFlush();
    }
    if (stream_ != nullptr) Flush();
    return buf_.size() - start_ <= limit_;
  }

 private:
  // An open container: for an array, `next` and `stop` are node indices; for
  // an object, positions in order_, where its sorted keys are.
  struct Frame {
    bool object;
    bool first;
    std::size_t next;
    std::size_t stop;
    std::size_t order_start;
  };

  void NewLine() {
    if (!indent_) return;
    buf_ += '\n';
    buf_.append(2 * frames_.size(), ' ');
  }

  void Flush() {
    stream_->write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    buf_.clear();
  }

  void MaybeFlush() {
    if (stream_ != nullptr && buf_.size() >= (1u << 16)) Flush();
  }

  // Writes a scalar or an empty container whole, or the opening bracket of a
  // container whose contents follow.
  void Open(Doc::Index i) {
    switch (doc_.kind(i)) {
      case Doc::Kind::kObject: {
        if (doc_.empty(i)) {
          buf_ += "{}";
          return;
        }
        buf_ += '{';
        const std::size_t start = order_.size();
        doc_.SortedMembers(i, order_);
        frames_.push_back(Frame{true, true, start, order_.size(), start});
        return;
      }
      case Doc::Kind::kArray:
        if (doc_.empty(i)) {
          buf_ += "[]";
          return;
        }
        buf_ += '[';
        frames_.push_back(Frame{false, true, i + 1, doc_.end(i), 0});
        return;
      case Doc::Kind::kString:
        AppendQuoted(buf_, doc_.string(i));
        return;
      case Doc::Kind::kNumber:
        AppendNumber(buf_, doc_.number(i));
        return;
      case Doc::Kind::kTrue:
        buf_ += "true";
        return;
      case Doc::Kind::kFalse:
        buf_ += "false";
        return;
      case Doc::Kind::kNull:
        buf_ += "null";
        return;
    }
  }

  const Doc& doc_;
  std::string& buf_;
  std::ostream* stream_;
  bool indent_;
  std::size_t limit_;
  std::size_t start_;
  std::vector<Frame> frames_;
  std::vector<Doc::Index> order_;  // the sorted keys of every open object, outermost first
};

}  // namespace

void WriteIndented(const Doc& doc, Doc::Index i, std::ostream& out) {
  std::string buf;
  DocWriter(doc, buf, &out, true, std::numeric_limits<std::size_t>::max()).Run(i);
}

void WriteCompact(const Doc& doc, Doc::Index i, std::ostream& out) {
  std::string buf;
  DocWriter(doc, buf, &out, false, std::numeric_limits<std::size_t>::max()).Run(i);
}

bool AppendCompact(const Doc& doc, Doc::Index i, std::string& out, std::size_t limit) {
  return DocWriter(doc, out, nullptr, false, limit).Run(i);
}

}  // namespace kestro::json
