// UTF-8 helpers shared by the reader, the writer and the table renderer.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestro::json {

// The length (1-4) of the well-formed UTF-8 sequence at the start of `s`, or 0
// when its first byte does not begin one (overlong forms, encoded surrogates and
// values above U+10FFFF are not well formed). `s` must not be empty.
std::size_t Utf8SequenceLength(std::string_view s);

// The number of characters in `s`, where a byte that is not part of well-formed
// UTF-8 counts as one.
std::size_t CountCharacters(std::string_view s);

}  // namespace kestro::json
