// The general pasteboard of the toolkit-free user-interface model: one plain string, and a
// change count that every clearing raises (as the platform's does).
#pragma once

#include <optional>
#include <string>

namespace norvale::app::ui {

class Pasteboard {
 public:
  void clearContents() {
    ++changeCount_;
    string_.reset();
  }
  // False when the pasteboard was not cleared since its last string (as the platform refuses a
  // second owner).
  bool setString(std::string text) {
    if (string_) return false;
    string_ = std::move(text);
    return true;
  }
  const std::optional<std::string>& string() const { return string_; }
  long changeCount() const { return changeCount_; }

 private:
  std::optional<std::string> string_;
  long changeCount_ = 0;
};

}  // namespace norvale::app::ui
