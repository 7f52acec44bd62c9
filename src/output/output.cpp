#include "output/output.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/utf8.h"
#include "output/table.h"

namespace kestro::output {
namespace {

void writeBytes(std::ostream& out, std::string_view s) {
  out.write(s.data(), static_cast<std::streamsize>(s.size()));
}

// Cells are cut and filled to their column: widths count bytes, the filling
// counts characters, so a cell with multi-byte characters ends up wider than
// its byte count suggests.
void printRow(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths,
              std::string& buf) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) buf += "  ";
    const std::string cell = truncate(cells[i], widths[i]);
    buf += cell;
    const std::size_t chars = json::CountCharacters(cell);
    if (chars < widths[i]) buf.append(widths[i] - chars, ' ');
  }
  buf += '\n';
}

void printIndented(const json::Value& v, std::ostream& out) {
  json::WriteIndented(v, out);
  out.put('\n');
}

void printArrayTable(const json::Value& v, std::ostream& out) {
  const auto& arr = *v.get_ptr<const json::Value::array_t*>();
  const json::Value& first = arr.front();
  if (!first.is_object()) {
    printIndented(v, out);
    return;
  }
  std::vector<std::string> columns;
  for (const auto& [key, _] : first.items()) columns.push_back(key);
  sortKeys(columns);

  std::vector<std::size_t> widths;
  for (const auto& c : columns) widths.push_back(c.size());
  std::vector<std::vector<std::string>> rows;
  rows.reserve(arr.size());
  for (const auto& element : arr) {
    if (!element.is_object()) continue;
    const auto& obj = *element.get_ptr<const json::Value::object_t*>();
    std::vector<std::string> row;
    row.reserve(columns.size());
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const auto it = obj.find(columns[i]);
      row.push_back(it == obj.end() ? std::string() : formatCell(it->second));
      widths[i] = std::max(widths[i], row.back().size());
    }
    rows.push_back(std::move(row));
  }
  for (auto& w : widths) w = std::min(w, kMaxColumnWidth);

  std::string buf;
  printRow(columns, widths, buf);
  std::vector<std::string> rule;
  for (const auto w : widths) rule.emplace_back(w, '-');
  printRow(rule, widths, buf);
  for (const auto& row : rows) {
    printRow(row, widths, buf);
    if (buf.size() >= (1u << 16)) {
      writeBytes(out, buf);
      buf.clear();
    }
  }
  writeBytes(out, buf);
}

void printObjectTable(const json::Value::object_t& obj, std::ostream& out) {
  std::size_t w = 0;
  std::vector<std::string> keys;
  for (const auto& [key, _] : obj) {
    w = std::max(w, key.size());
    keys.push_back(key);
  }
  sortKeys(keys);
  std::string buf;
  for (const auto& key : keys) {
    buf += key;
    const std::size_t chars = json::CountCharacters(key);
    if (chars < w) buf.append(w - chars, ' ');
    buf += "  ";
    buf += formatCell(obj.at(key));
    buf += '\n';
  }
  writeBytes(out, buf);
}

void printJSON(std::string_view body, std::ostream& out) {
  json::Value v;
  if (!json::Read(body, v).ok()) {
    writeBytes(out, body);
    return;
  }
  printIndented(v, out);
}

void printTable(std::string_view body, std::ostream& out, std::ostream& err) {
  json::Value v;
  if (!json::Read(body, v).ok()) {
    writeBytes(out, body);
    return;
  }
  if (v.is_array()) {
    if (v.empty()) {
      err << "No results.\n";
    } else {
      printArrayTable(v, out);
    }
  } else if (v.is_object()) {
    printObjectTable(*v.get_ptr<const json::Value::object_t*>(), out);
  } else {
    printIndented(v, out);
  }
}

}  // namespace

void Print(std::string_view body, std::string_view mode, std::ostream& out, std::ostream& err) {
  if (mode == "raw") {
    writeBytes(out, body);
  } else if (mode == "json") {
    printJSON(body, out);
  } else {
    printTable(body, out, err);
  }
}

}  // namespace kestro::output
