// JSON text into a value for the core's policy records. nlohmann-json reads an integer literal
// that fits no 64-bit integer as a floating-point number, which would make it look like a
// written fraction; this parser keeps the two apart by storing such a literal as a NaN (which no
// JSON text can produce), so that a reader can report it as an integer out of range.
// Otherwise the value is what nlohmann-json's own parser gives: a repeated key keeps its last
// value (unless the caller refuses repeated keys), objects hold their members in ascending byte
// order of their keys, and the failure text is the parser's message with line and column
// ("parse error at line 1, column 2: …"), a number beyond the range of a double included
// ("parse error at line 1, column 6: number overflow parsing '1e400'").
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "expected.h"

namespace norvale::json_text {

enum class RepeatedKeys {
  LastWins,  // nlohmann-json's own rule
  Refuse,    // a key given twice in any one object fails the parse: "repeated key \"k\""
  // Only the members of a top-level object are refused twice; nested objects keep the last.
  RefuseAtTop,
};

// What becomes of a number literal that no double holds ("1e400").
enum class HugeNumbers {
  Fail,    // nlohmann-json's own rule: the parse fails
  AsNaN,   // it is well-formed JSON: it reads as NaN, like an integer literal beyond 64 bits
};

Expected<nlohmann::json> parse(std::string_view text, RepeatedKeys repeated = RepeatedKeys::LastWins,
                               HugeNumbers huge = HugeNumbers::Fail);

// A value that came from an integer literal outside both 64-bit ranges (or, read with
// HugeNumbers::AsNaN, from any number literal beyond the range of a double).
bool is_oversized_integer(const nlohmann::json& value);

}  // namespace norvale::json_text
