#include "json_text.h"

#include <cmath>
#include <limits>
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
  Builder(json& root, RepeatedKeys repeated) : root_(root), repeated_(repeated) {}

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
  // position and what was wrong are what a caller can act on.
  bool parse_error(std::size_t, const std::string&, const json::exception& ex) {
    std::string_view message = ex.what();
    if (message.starts_with("[json.exception.")) {
      const size_t close = message.find("] ");
      if (close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    error_ = message;
    return false;
  }

  const std::string& error() const { return error_; }

 private:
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
    if (repeated_ == RepeatedKeys::Refuse && parent.contains(key_)) {
      error_ = "repeated key \"" + key_ + "\"";
      return nullptr;
    }
    json& slot = parent[key_];  // otherwise a repeated key keeps its last value
    slot = std::move(v);
    return &slot;
  }

  json& root_;
  const RepeatedKeys repeated_;
  std::vector<json*> open_;
  std::string key_;
  std::string error_;
};

}  // namespace

Expected<json> parse(std::string_view text, RepeatedKeys repeated) {
  json root;
  Builder builder(root, repeated);
  if (!json::sax_parse(text, &builder)) return fail(builder.error());
  return root;
}

bool is_oversized_integer(const json& value) {
  return value.is_number_float() && std::isnan(value.get<double>());
}

}  // namespace norvale::json_text
