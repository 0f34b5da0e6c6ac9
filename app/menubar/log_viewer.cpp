/*
 * Keeps the log window's text in step with the support log and the tunnel extension's events, and
 * opens, reuses and forgets that window. refresh shows the rendered log and the separator at once,
 * then asks the protection manager for events and hands the answer back to the main loop to
 * rebuild the text. setState is the one place where the text, the count and the text view change
 * together. The controller owns the single window and drops it in windowWillClose, so the next
 * show builds a new view.
 */
#include "menubar/log_viewer.h"

namespace norvale::app::menubar {

void LogTextView::update(const std::string& text) {
  // An equal text returns here, so a refresh that changes nothing neither counts a scroll nor
  // pulls back a reader who scrolled to the top.
  if (text == string_) return;
  string_ = text;
  atEnd_ = true;
  ++scrolls_;
}

void LogViewerView::setState(std::string text, size_t count) {
  objectWillChange.send();
  text_ = std::move(text);
  count_ = count;
  textView_.update(text_);
}

void LogViewerView::refresh() {
  platform::assert_main_actor("LogViewerView.refresh");
  std::string rendered = services_.log->renderedText(entryLimit);
  setState(rendered + std::string(separator), services_.log->count());
  std::weak_ptr<LogViewerView> weak = weak_from_this();
  std::weak_ptr<protection::ProtectionManager> manager = services_.protection;
  // The task holds only weak references and a copy of this refresh's rendered log. A closed view
  // or a vanished manager ends it quietly, and the events are joined to that copy rather than to a
  // fresh read of the log.
  platform::spawn([weak, manager, rendered]() -> platform::Task<void> {
    auto pm = manager.lock();
    if (!pm) co_return;
    pm->fetchExtensionEvents([weak, rendered](std::string events) {
      platform::main_loop().post([weak, rendered, events = std::move(events)] {
        if (auto view = weak.lock()) view->setState(rendered + std::string(separator) + events, view->count_);
      });
    });
  });
}

void LogViewerView::copy() {
  platform::assert_main_actor("LogViewerView.copy");
  ui::Pasteboard& pasteboard = services_.desktop->pasteboard;
  pasteboard.clearContents();
  pasteboard.setString(text_);
}

void LogViewerView::close() {
  if (onClose_) onClose_();
}

ui::ViewNode LogViewerView::body() {
  std::weak_ptr<LogViewerView> weak = weak_from_this();
  auto act = [weak](void (LogViewerView::*method)()) {
    return [weak, method] {
      if (auto view = weak.lock()) (view.get()->*method)();
    };
  };
  ui::ViewNode close = ui::ViewNode::button("Close", act(&LogViewerView::close));
  close.isDefault = true;
  ui::ViewNode bar = ui::ViewNode::hstack({
      ui::ViewNode::label(std::to_string(count_) + " entries", ui::Font::caption, ui::Color::system("secondaryLabel")),
      ui::ViewNode::spacer(),
      ui::ViewNode::button("Refresh", act(&LogViewerView::refresh)),
      ui::ViewNode::button("Copy", act(&LogViewerView::copy)),
      close,
  });
  ui::ViewNode stack = ui::ViewNode::vstack({ui::ViewNode::textArea(text_), std::move(bar)}, 8, "center");
  stack.padding = 10;
  stack.minSize = ui::Size{720, 480};
  return stack;
}

void LogViewerWindowController::showLogViewerWindow() {
  platform::assert_main_actor("LogViewerWindowController.showLogViewerWindow");
  ui::Desktop& desktop = *services_.desktop;
  if (window) {
    desktop.activate(true);
    window->makeKeyAndOrderFront();
    return;
  }
  std::weak_ptr<LogViewerWindowController> weak = weak_from_this();
  auto view = std::make_shared<LogViewerView>(services_, [weak] {
    if (auto controller = weak.lock()) {
      if (controller->window) controller->window->close();
    }
  });
  window = desktop.windows.makeWindow("Norvale Logs", ui::WindowStyle{true, true, true, false}, ui::Size{760, 520}, view);
  // The controller's pointer keeps the window alive, and windowWillClose releases it.
  window->isReleasedWhenClosed = false;
  window->delegate = weak;
  window->center();
  desktop.activate(true);
  window->makeKeyAndOrderFront();
}

void LogViewerWindowController::windowWillClose(ui::Window& closing) {
  // Only the window this controller holds is forgotten; a different window closing leaves it in
  // place.
  if (window.get() == &closing) window.reset();
}

}  // namespace norvale::app::menubar
