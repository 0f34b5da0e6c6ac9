// The core's one failure type: a value or the English text of what went wrong.
// Texts are the system's own and reach hosts, events and classifiers unchanged, so callers
// pass them on rather than rewording them.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace norvale {

// The error half of an Expected: the English text, built by the code that failed.
struct Failure {
  std::string text;
};

inline Failure fail(std::string text) { return Failure{std::move(text)}; }

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Expected(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure text; only meaningful when !ok().
  const std::string& error() const& { return std::get<1>(v_).text; }
  std::string&& error() && { return std::move(std::get<1>(v_).text); }
  // The failure itself, to hand on unchanged: `return std::move(r).failure();`.
  Failure failure() && { return std::move(std::get<1>(v_)); }

 private:
  std::variant<T, Failure> v_;
};

template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(Failure failure) : failed_(true), text_(std::move(failure.text)) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const& { return text_; }
  std::string&& error() && { return std::move(text_); }
  Failure failure() && { return Failure{std::move(text_)}; }

 private:
  bool failed_ = false;
  std::string text_;
};

}  // namespace norvale
