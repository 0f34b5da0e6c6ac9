#include "json_text.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvale::json_text {
namespace {

using json = nlohmann::json;

// Builds the value from the parser's events; the same tree nlohmann-json builds itself, except
// for integer literals too large for 64 bits.
class Builder {
 public:
  Builder(json& root, RepeatedKeys repeated, std::string_view text) : root_(root), repeated_(repeated), text_(text) {}

  bool null() { return add(nullptr) != nullptr; }
  bool boolean(bool v) { return add(v) != nullptr; }
  bool number_integer(json::number_integer_t v) { return add(v) != nullptr; }
  bool number_unsigned(json::number_unsigned_t v) { return add(v) != nullptr; }
  bool number_float(json::number_float_t v, const std::string& literal) {
    return add(is_integer_literal(literal) ? std::numeric_limits<double>::quiet_NaN() : v) != nullptr;
  }
  bool string(std::string& v) { return add(std::move(v)) != nullptr; }
  bool binary(json::binary_t& v) { return add(json::binary(std::move(v))) != nullptr; }
  bool start_object(std::size_t) {
    json* object = add(json::object());
    open_.push_back(object);
    return object != nullptr;
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* array = add(json::array());
    open_.push_back(array);
    return array != nullptr;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  // The parser's message without the library's "[json.exception.parse_error.101] " tag: the
  // position and what was wrong are what a caller can act on. A number beyond the range of a
  // double comes without a position; it gets one in the parser's own form.
  bool parse_error(std::size_t position, const std::string& token, const json::exception& ex) {
    std::string_view message = ex.what();
    if (message.starts_with("[json.exception.")) {
      const size_t close = message.find("] ");
      if (close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    error_ = message;
    if (ex.id == kNumberOverflow) {
      // The position is just past the literal.
      const size_t end = std::min(position, text_.size());
      if (token.size() <= end && text_.substr(end - token.size(), token.size()) == token) {
        huge_ = std::make_pair(end - token.size(), end);
      }
      error_ = "parse error at " + line_and_column(end) + ": " + error_;
    }
    return false;
  }

  const std::string& error() const { return error_; }
  // Where the number literal that no double holds lies in the text, when that ended the parse.
  const std::optional<std::pair<size_t, size_t>>& huge() const { return huge_; }

 private:
  static constexpr int kNumberOverflow = 406;

  // As the parser counts: lines from 1, and the bytes read on the current line.
  std::string line_and_column(size_t offset) const {
    const std::string_view read = text_.substr(0, offset);
    const size_t lines = static_cast<size_t>(std::count(read.begin(), read.end(), '\n'));
    const size_t line_start = read.rfind('\n');
    const size_t column = line_start == std::string_view::npos ? offset : offset - line_start - 1;
    return "line " + std::to_string(lines + 1) + ", column " + std::to_string(column);
  }

  static bool is_integer_literal(const std::string& s) {
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  }

  json* add(json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    const bool refuse =
        repeated_ == RepeatedKeys::Refuse || (repeated_ == RepeatedKeys::RefuseAtTop && open_.size() == 1);
    if (refuse && parent.contains(key_)) {
      error_ = "repeated key \"" + key_ + "\"";
      return nullptr;
    }
    json& slot = parent[key_];  // otherwise a repeated key keeps its last value
    slot = std::move(v);
    return &slot;
  }

  json& root_;
  const RepeatedKeys repeated_;
  const std::string_view text_;
  std::vector<json*> open_;
  std::string key_;
  std::string error_;
  std::optional<std::pair<size_t, size_t>> huge_;
};

// An integer literal no 64-bit integer holds: the builder reads it as NaN.
constexpr std::string_view kHugeInteger = "99999999999999999999999";

}  // namespace

Expected<json> parse(std::string_view text, RepeatedKeys repeated, HugeNumbers huge) {
  // The parser stops at a number no double holds. Read as NaN, such a literal is put back as an
  // integer literal beyond 64 bits and the text read again, once for each of them.
  std::string rewritten;
  for (;;) {
    json root;
    Builder builder(root, repeated, text);
    if (json::sax_parse(text, &builder)) return root;
    if (huge != HugeNumbers::AsNaN || !builder.huge()) return fail(builder.error());
    const auto [begin, end] = *builder.huge();
    std::string next;
    next.reserve(text.size() + kHugeInteger.size());
    next.append(text.substr(0, begin)).append(kHugeInteger).append(text.substr(end));
    rewritten = std::move(next);
    text = rewritten;
  }
}

bool is_oversized_integer(const json& value) {
  return value.is_number_float() && std::isnan(value.get<double>());
}

}  // namespace norvale::json_text
