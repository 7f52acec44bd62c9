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

void printArrayTable(const Doc& doc, Doc::Index array, std::ostream& out) {
  const Doc::Index first = array + 1;
  if (doc.kind(first) != Doc::Kind::kObject) {
    PrintIndented(doc, array, out);
    return;
  }
  std::vector<Doc::Index> keys;
  doc.SortedMembers(first, keys);
  std::vector<std::string> columns;
  for (const Doc::Index k : keys) columns.emplace_back(doc.string(k));
  sortKeys(columns);
  ColumnFinder finder(columns);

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
  for (const auto& c : columns) widths.push_back(c.size());
  std::string scratch;
  const Doc::Index stop = doc.end(array);
  for (Doc::Index row = first; row < stop; row = doc.end(row)) {
    if (doc.kind(row) != Doc::Kind::kObject) continue;
    rowCells(row);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (cells[c] == 0) continue;
      widths[c] = std::max(widths[c], formatCell(doc, cells[c], scratch).size());
    }
  }
  for (auto& w : widths) w = std::min(w, kMaxColumnWidth);

  std::string buf;
  const auto endRow = [&] {
    buf += '\n';
    FlushIfFull(out, buf);
  };
  for (std::size_t c = 0; c < columns.size(); ++c) {
    if (c > 0) buf += "  ";
    AppendCell(buf, columns[c], widths[c]);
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
      AppendCell(buf, cells[c] == 0 ? std::string_view() : formatCell(doc, cells[c], scratch), widths[c]);
    }
    endRow();
  }
  WriteBytes(out, buf);
}

void printObjectTable(const Doc& doc, Doc::Index object, std::ostream& out) {
  std::vector<Doc::Index> keys;
  doc.SortedMembers(object, keys);
  std::size_t w = 0;
  std::vector<std::pair<int, Doc::Index>> order;
  for (const Doc::Index k : keys) {
    w = std::max(w, doc.string(k).size());
    order.emplace_back(keyWeight(doc.string(k)), k);
  }
  // The keys are distinct and already in byte order: sorting by weight alone,
  // stably, is sortKeys' order.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string buf, scratch;
  for (const auto& [_, k] : order) {
    const std::string_view key = doc.string(k);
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
      buf += formatCell(doc, v, scratch);
    }
    buf += '\n';
    FlushIfFull(out, buf);
  }
  WriteBytes(out, buf);
}

void printJSON(std::string_view body, std::ostream& out) {
  Doc doc;
  if (!json::Read(body, doc).ok()) {
    WriteBytes(out, body);
    return;
  }
  PrintIndented(doc, 0, out);
}

void printTable(std::string_view body, std::ostream& out, std::ostream& err) {
  Doc doc;
  if (!json::Read(body, doc).ok()) {
    WriteBytes(out, body);
    return;
  }
  switch (doc.kind(0)) {
    case Doc::Kind::kArray:
      if (doc.empty(0)) {
        err << "No results.\n";
      } else {
        printArrayTable(doc, 0, out);
      }
      return;
    case Doc::Kind::kObject:
      printObjectTable(doc, 0, out);
      return;
    default:
      PrintIndented(doc, 0, out);
      return;
  }
}

}  // namespace

void Print(std::string_view body, std::string_view mode, std::ostream& out, std::ostream& err) {
  if (mode == "raw") {
    WriteBytes(Unfiltered(out), body);  // the bytes were asked for, even on a terminal
  } else if (mode == "json") {
    printJSON(body, out);
  } else {
    printTable(body, out, err);
  }
}

}  // namespace kestro::output
