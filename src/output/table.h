// The steps of table rendering, visible to their tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestro::output {

// The maximum width of an array-table column, in bytes.
inline constexpr std::size_t kMaxColumnWidth = 40;

// The text of a number cell: integers in full, other numbers in their shortest
// digits, switching to an exponent outside 1e-4 .. 1e6.
std::string FormatNumber(double d);
// Where a column goes: identifiers first, long texts last.
int keyWeight(std::string_view key);
// Orders keys by weight, then by byte order.
void sortKeys(std::vector<std::string>& keys);

}  // namespace kestro::output
