// Bodies are decoded into a flat json::Doc rather than a tree of values: a
// large list then costs a fraction of the memory and time, strings are written
// from where they lie, and output goes out in pieces as it is made.
#include "output/output.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "json/doc.h"
#include "json/utf8.h"
#include "output/table.h"
#include "output/terminal.h"

namespace kestro::output {
namespace {

using json::Doc;

constexpr std::size_t kFlushAt = std::size_t{1} << 16;

void WriteBytes(std::ostream& out, std::string_view s) {
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

void FlushIfFull(std::ostream& out, std::string& buf) {
  if (buf.size() < kFlushAt) return;
  WriteBytes(out, buf);
  buf.clear();
}

// Appends one cell cut and filled to its column: widths count bytes, the
// filling counts characters, so a cell with multi-byte characters ends up
// wider than its byte count suggests.
void AppendCell(std::string& buf, std::string_view cell, std::size_t width) {
  if (cell.size() > width) {
    if (width > 3) {
      buf.append(cell.substr(0, width - 3));
      buf += "...";
      cell = std::string_view(buf).substr(buf.size() - width);
    } else {
      cell = cell.substr(0, width);
      buf.append(cell);
    }
  } else {
    buf.append(cell);
  }
  const std::size_t chars = json::CountCharacters(cell);
  if (chars < width) buf.append(width - chars, ' ');
}

// The start of a cell's text, enough to size and cut it: a text longer than
// the widest column is only known to be longer. The view may point into
// `scratch` or into the document.
std::string_view formatCell(const Doc& doc, Doc::Index v, std::string& scratch) {
  switch (doc.kind(v)) {
    case Doc::Kind::kNull:
      return {};
    case Doc::Kind::kTrue:
      return "true";
    case Doc::Kind::kFalse:
      return "false";
    case Doc::Kind::kNumber:
      scratch = FormatNumber(doc.number(v));
      return scratch;
    case Doc::Kind::kString:
      return doc.string(v);
    case Doc::Kind::kArray:
    case Doc::Kind::kObject:
      scratch.clear();
      json::AppendCompact(doc, v, scratch, kMaxColumnWidth + 1);
      return scratch;
  }
  return {};
}

// On a terminal a line break inside a cell or key would start a line of the server's making (a
// forged row): it is shown escaped, as the terminal-safe stream shows other controls.
std::string_view Shown(std::string_view text, bool terminal, std::string& scratch) {
  if (!terminal || text.find_first_of("\n\r") == std::string_view::npos) return text;
  std::string shown;
  for (const char ch : text) {
    if (ch == '\n') {
      shown += "\\u000a";
    } else if (ch == '\r') {
      shown += "\\u000d";
    } else {
      shown += ch;
    }
  }
  scratch = std::move(shown);
  return scratch;
}

// The most bytes one number takes in either form ("-0.0000012345678901234567").
constexpr std::uint64_t kNumberBytes = 25;

// An upper bound of the bytes the value at `i` takes written compact or indented: a string at
// most six bytes a byte ("<" is "\u003c"), each line its indentation. Stops counting once past
// `stopAbove`.
std::uint64_t JSONSize(const Doc& doc, Doc::Index i, bool indented, std::uint64_t stopAbove) {
  std::uint64_t total = 0;
  std::vector<Doc::Index> open;  // the ends of the containers around the node
  const Doc::Index stop = doc.end(i);
  for (Doc::Index k = i; k < stop && total <= stopAbove; ++k) {
    while (!open.empty() && open.back() <= k) open.pop_back();
    const std::uint64_t depth = open.size();
    // A separator; indented, a line of its own (charged to keys too, which share their value's).
    total += indented ? 2 * depth + 4 : 2;
    switch (doc.kind(k)) {
      case Doc::Kind::kString:
        total += 6 * std::uint64_t{doc.string(k).size()} + 2;
        break;
      case Doc::Kind::kNumber:
        total += kNumberBytes;
        break;
      case Doc::Kind::kArray:
      case Doc::Kind::kObject:
        total += indented ? 2 * depth + 3 : 2;
        open.push_back(doc.end(k));
        break;
      default:
        total += 5;
    }
  }
  return total;
}

// The most bytes formatCell's whole text of the value takes.
std::uint64_t CellSize(const Doc& doc, Doc::Index v, std::uint64_t stopAbove) {
  switch (doc.kind(v)) {
    case Doc::Kind::kString:
      return doc.string(v).size();
    case Doc::Kind::kNumber:
      return kNumberBytes;
    case Doc::Kind::kArray:
    case Doc::Kind::kObject:
      return JSONSize(doc, v, false, stopAbove);
    default:
      return 5;
  }
}

void PrintIndented(const Doc& doc, Doc::Index i, std::ostream& out) {
  json::WriteIndented(doc, i, out);
  out.put('\n');
}

// Finds the column of each member of a row. Rows of an API list usually have
// their members in the same order, so the column of the member at the same
// place in the previous row is tried before the map.
class ColumnFinder {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  explicit ColumnFinder(const std::vector<std::string>& columns) : columns_(columns) {
    for (std::size_t c = 0; c < columns.size(); ++c) byName_.emplace(columns[c], c);
  }

  std::size_t Find(std::size_t place, std::string_view key) {
    if (place < guess_.size() && guess_[place] != kNone && columns_[guess_[place]] == key)
      return guess_[place];
    const auto it = byName_.find(key);
    const std::size_t c = it == byName_.end() ? kNone : it->second;
    if (place >= guess_.size()) guess_.resize(place + 1, kNone);
    guess_[place] = c;
    return c;
  }

 private:
  const std::vector<std::string>& columns_;
  std::unordered_map<std::string_view, std::size_t> byName_;
  std::vector<std::size_t> guess_;
};

// What decoding a body of `size` bytes may take: with the body itself and the document's first
// block, at most four times the body; a small answer gets a few MiB all the same.
std::uint64_t DecodingLimit(std::size_t size) {
  constexpr std::uint64_t kFloor = std::uint64_t{4} << 20;
  return std::max(3 * std::uint64_t{size}, 2 * kFloor) - kFloor;
}

// What a rendering may write at most for a body of `size` bytes, and the error past it.
std::uint64_t OutputLimit(std::size_t size) { return kMaxGrowth * size + (std::uint64_t{1} << 20); }

Status TooMuchOutput() {
  return Status::Fail("rendering the answer would write more than " + std::to_string(kMaxGrowth) +
                          " times its size; use --raw to print it as received",
                      ErrorKind::kTooLarge);
}

Status PrintIndentedBounded(const Doc& doc, Doc::Index i, std::uint64_t limit, std::ostream& out) {
  if (JSONSize(doc, i, true, limit) > limit) return TooMuchOutput();
  PrintIndented(doc, i, out);
  return Status::Ok();
}

Status printJSON(const Doc& doc, std::uint64_t limit, std::ostream& out) {
  return PrintIndentedBounded(doc, 0, limit, out);
}

Status printArrayTable(const Doc& doc, Doc::Index array, std::uint64_t limit, bool terminal,
                       std::ostream& out) {
  const Doc::Index first = array + 1;
  if (doc.kind(first) != Doc::Kind::kObject) return PrintIndentedBounded(doc, array, limit, out);
  std::vector<Doc::Index> keys;
  doc.SortedMembers(first, keys);
  std::vector<std::string> columns;
  for (const Doc::Index k : keys) columns.emplace_back(doc.string(k));
  sortKeys(columns);
  ColumnFinder finder(columns);
  std::vector<std::string> headers;
  std::string scratch, shownScratch;
  for (const auto& c : columns) headers.emplace_back(Shown(c, terminal, scratch));

  // Every cell is at least as wide as its column's key: rows of empty objects under many
  // columns would write gigabytes from a small answer. Known before the cells are looked at.
  const Doc::Index stop = doc.end(array);
  std::uint64_t rows = 0;
  for (Doc::Index row = first; row < stop; row = doc.end(row)) rows += doc.kind(row) == Doc::Kind::kObject;
  // The gaps and the line end.
  std::uint64_t narrowest = columns.empty() ? 1 : 2 * std::uint64_t{columns.size()} - 1;
  for (const auto& h : headers) narrowest += std::min(h.size(), kMaxColumnWidth);
  if ((rows + 2) * narrowest > limit) return TooMuchOutput();

  // Each row is visited twice, once for the widths and once to print it;
  // cells are cheap to make again and would cost a lot to keep.
  std::vector<Doc::Index> cells(columns.size());
  const auto rowCells = [&](Doc::Index row) {
    std::fill(cells.begin(), cells.end(), Doc::Index{0});  // 0 is the array itself: no member
    std::size_t place = 0;
    for (Doc::Index k = row + 1; k < doc.end(row); k = doc.end(k + 1), ++place) {
      const std::size_t c = finder.Find(place, doc.string(k));
      if (c != ColumnFinder::kNone) cells[c] = k + 1;  // a repeated key: the last one wins
    }
  };

  std::vector<std::size_t> widths;
  // A cell writes its width in characters, plus the bytes its characters take beyond one each.
  std::uint64_t beyond = 0;
  for (const auto& h : headers) {
    widths.push_back(h.size());
    beyond += std::min(h.size(), kMaxColumnWidth);
  }
  for (Doc::Index row = first; row < stop; row = doc.end(row)) {
    if (doc.kind(row) != Doc::Kind::kObject) continue;
    rowCells(row);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (cells[c] == 0) continue;
      const std::size_t size = Shown(formatCell(doc, cells[c], scratch), terminal, shownScratch).size();
      widths[c] = std::max(widths[c], size);
      beyond += std::min(size, kMaxColumnWidth);
    }
  }
  std::uint64_t line = 2 * std::uint64_t{columns.size()};
  for (auto& w : widths) {
    w = std::min(w, kMaxColumnWidth);
    line += w;
  }
  if ((rows + 2) * line + beyond > limit) return TooMuchOutput();

  std::string buf;
  const auto endRow = [&] {
    buf += '\n';
    FlushIfFull(out, buf);
  };
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) buf += "  ";
    AppendCell(buf, headers[c], widths[c]);
  }
  endRow();
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) buf += "  ";
    buf.append(widths[c], '-');
  }
  endRow();
  for (Doc::Index row = first; row < stop; row = doc.end(row)) {
    if (doc.kind(row) != Doc::Kind::kObject) continue;
    rowCells(row);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) buf += "  ";
      AppendCell(buf,
                 cells[c] == 0 ? std::string_view()
                               : Shown(formatCell(doc, cells[c], scratch), terminal, shownScratch),
                 widths[c]);
    }
    endRow();
  }
  WriteBytes(out, buf);
  return Status::Ok();
}

Status printObjectTable(const Doc& doc, Doc::Index object, std::uint64_t limit, bool terminal,
                        std::ostream& out) {
  std::vector<Doc::Index> keys;
  doc.SortedMembers(object, keys);
  std::size_t w = 0;
  std::vector<std::pair<int, Doc::Index>> order;
  std::string scratch, keyScratch;
  for (const Doc::Index k : keys) {
    w = std::max(w, Shown(doc.string(k), terminal, keyScratch).size());
    order.emplace_back(keyWeight(doc.string(k)), k);
  }
  // Each line: the key and its filling (at most w characters, so at most the key's bytes plus
  // w), the gap, the value and the line end. Many keys under one long one must not multiply it.
  std::uint64_t size = 0;
  for (const Doc::Index k : keys) {
    if (size > limit) break;
    size += w + Shown(doc.string(k), terminal, keyScratch).size() + 3 + CellSize(doc, k + 1, limit);
  }
  if (size > limit) return TooMuchOutput();
  // The keys are distinct and already in byte order: sorting by weight alone,
  // stably, is sortKeys' order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string buf;
  for (const auto& [_, k] : order) {
    const std::string_view key = Shown(doc.string(k), terminal, keyScratch);
    buf += key;
    const std::size_t chars = json::CountCharacters(key);
    if (chars < w) buf.append(w - chars, ' ');
    buf += "  ";
    const Doc::Index v = k + 1;
    if (doc.kind(v) == Doc::Kind::kArray || doc.kind(v) == Doc::Kind::kObject) {
      // Not cut, and possibly the bulk of the body: straight to the stream.
      WriteBytes(out, buf);
      buf.clear();
      json::WriteCompact(doc, v, out);
    } else {
      buf += Shown(formatCell(doc, v, scratch), terminal, keyScratch);
    }
    buf += '\n';
    FlushIfFull(out, buf);
  }
  WriteBytes(out, buf);
  return Status::Ok();
}

Status printTable(const Doc& doc, std::uint64_t limit, bool terminal, std::ostream& out, std::ostream& err) {
  switch (doc.kind(0)) {
    case Doc::Kind::kArray:
      if (doc.empty(0)) {
        err << "No results.\n";
        return Status::Ok();
      }
      return printArrayTable(doc, 0, limit, terminal, out);
    case Doc::Kind::kObject:
      return printObjectTable(doc, 0, limit, terminal, out);
    default:
      return PrintIndentedBounded(doc, 0, limit, out);
  }
}

}  // namespace

Status Print(std::string_view body, std::string_view mode, std::ostream& out, std::ostream& err,
             const Secret& secret) {
  if (mode == "raw") {
    // The bytes were asked for, even on a terminal; the key is not masked either, as a
    // rewritten copy would be no longer what the server sent.
    WriteBytes(Unfiltered(out), body);
    return Status::Ok();
  }
  const bool terminal = &Unfiltered(out) != &out;
  Doc doc;
  const Status read = json::Read(body, doc, json::Places::kOffsets, DecodingLimit(body.size()));
  if (read.kind() == ErrorKind::kTooLarge)
    return Status::Fail(
        "the answer is too large to render: " + read.message() + "; use --raw to print it as received",
        ErrorKind::kTooLarge);
  MaskedStream masked(out, std::string(secret.text), std::string(secret.shown));
  if (!read.ok()) {
    WriteBytes(masked, body);
    return Status::Ok();
  }
  if (mode == "json") return printJSON(doc, OutputLimit(body.size()), masked);
  return printTable(doc, OutputLimit(body.size()), terminal, masked, err);
}

}  // namespace kestro::output
