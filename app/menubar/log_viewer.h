// The log viewer: a resizable window "Norvale Logs" (760x520) with the support log's last
// 2,000 lines, the separator "\n\n— extension events —\n" and the tunnel extension's recent
// events; "N entries" below, and the buttons Refresh, Copy and Close (the default).
//
//   LogViewerWindowController  one for the process; showLogViewerWindow() brings an open window
//                       to the front unchanged, else builds a new window and view. Closing drops
//                       the window, so the next opening starts afresh.
//   LogViewerView       refresh (on appearing and by the button): the rendered log and the
//                       separator at once, then the events when the extension answers (their
//                       completion may come on any thread and is handed to the main loop; of
//                       two refreshes the later delivery wins). Copy puts the text as shown on
//                       the general pasteboard.
//   LogTextView         the scrolling text view's state: a new text replaces the shown one and
//                       scrolls to the end; the text it already shows changes nothing.
// Main-actor only; reads both logs, writes neither.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "menubar/services.h"
#include "ui/view.h"
#include "ui/window.h"

namespace norvale::app::menubar {

class LogTextView {
 public:
  void update(const std::string& text);
  const std::string& string() const { return string_; }
  bool atEnd() const { return atEnd_; }
  size_t scrollsToEnd() const { return scrolls_; }
  // A person scrolls back to the top.
  void scrollToTop() { atEnd_ = false; }

 private:
  std::string string_;
  bool atEnd_ = false;
  size_t scrolls_ = 0;
};

class LogViewerView final : public ui::View, public std::enable_shared_from_this<LogViewerView> {
 public:
  static constexpr size_t entryLimit = 2000;
  static constexpr std::string_view separator = "\n\n\u2014 extension events \u2014\n";

  LogViewerView(MenuBarServices services, std::function<void()> onClose)
      : services_(std::move(services)), onClose_(std::move(onClose)) {}

  const std::string& text() const { return text_; }
  size_t count() const { return count_; }
  LogTextView& textView() { return textView_; }

  void refresh();
  void copy();
  void close();

  ui::ViewNode body() override;
  void onAppear() override { refresh(); }

 private:
  void setState(std::string text, size_t count);

  MenuBarServices services_;
  std::function<void()> onClose_;
  std::string text_;
  size_t count_ = 0;
  LogTextView textView_;
};

class LogViewerWindowController final : public ui::WindowDelegate,
                                        public std::enable_shared_from_this<LogViewerWindowController> {
 public:
  explicit LogViewerWindowController(MenuBarServices services) : services_(std::move(services)) {}

  std::shared_ptr<ui::Window> window;

  void showLogViewerWindow();
  void windowWillClose(ui::Window& closing) override;

 private:
  MenuBarServices services_;
};

}  // namespace norvale::app::menubar
