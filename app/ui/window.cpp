/*
 * Keeps windows on a WindowServer, whose onScreen_ list (front first) and weak key_ pointer each
 * window's methods update directly. makeWindow builds a hidden window; makeKeyAndOrderFront puts
 * it at the front as key; close takes it off and hands key status to the new front window. render
 * turns a window and its content into text.
 */
#include "ui/window.h"

#include <algorithm>
#include <cstdio>

#include "platform/runtime.h"

namespace norvale::app::ui {

void Window::makeKeyAndOrderFront() {
  platform::assert_main_actor("Window.makeKeyAndOrderFront");
  auto self = shared_from_this();
  const bool appearing = !visible_;
  // Erasing first keeps each window in the list once, so showing a visible window only moves it to
  // the front.
  std::erase(server_.onScreen_, self);
  server_.onScreen_.insert(server_.onScreen_.begin(), self);
  server_.key_ = self;
  visible_ = true;
  // onAppear runs only on a hidden-to-shown change, not on reordering.
  if (appearing && contentView) contentView->onAppear();
}

void Window::close() {
  platform::assert_main_actor("Window.close");
  if (!visible_) return;
  auto self = shared_from_this();  // the delegate may drop its reference
  if (auto d = delegate.lock()) d->windowWillClose(*this);
  visible_ = false;
  std::erase(server_.onScreen_, self);
  if (server_.key_.lock() == self) {
    // With windows A, B on screen and A key, closing A makes B key; closing the last leaves no key
    // window.
    server_.key_ = server_.onScreen_.empty() ? std::weak_ptr<Window>() : server_.onScreen_.front();
  }
}

bool Window::isKey() const { return visible_ && server_.key_.lock().get() == this; }

bool Window::press(std::string_view button) { return contentView && ui::press(*contentView, button); }

std::shared_ptr<Window> WindowServer::makeWindow(std::string title, WindowStyle style, Size contentSize,
                                                 std::shared_ptr<View> content) {
  platform::assert_main_actor("WindowServer.makeWindow");
  // The constructor is private, so make_shared cannot reach it; the new window stays off screen
  // until makeKeyAndOrderFront.
  std::shared_ptr<Window> window(new Window(*this));
  window->title = std::move(title);
  window->style = style;
  window->contentSize = contentSize;
  window->contentView = std::move(content);
  return window;
}

std::shared_ptr<Window> WindowServer::windowTitled(std::string_view title) const {
  // Front first, so the frontmost window wins when titles repeat.
  for (const auto& window : onScreen_) {
    if (window->title == title) return window;
  }
  return nullptr;
}

std::string render(const Window& window) {
  char size[64];
  // %g drops trailing zeros: 760×520 gives "760x520".
  std::snprintf(size, sizeof size, "%gx%g", window.contentSize.width, window.contentSize.height);
  std::string out = "window \"" + window.title + "\" " + size;
  if (window.style.titled) out += ", titled";
  if (window.style.closable) out += ", closable";
  if (window.style.resizable) out += ", resizable";
  if (window.style.miniaturizable) out += ", miniaturizable";
  if (window.isKey()) out += ", key";
  out += "\n";
  if (window.contentView) out += render(window.contentView->body());
  return out;
}

}  // namespace norvale::app::ui
