// Windows of the toolkit-free user-interface model.
//
//   Window        title, style (titled, closable, resizable, miniaturisable), content size,
//                 whether it is released when closed, a delegate held weakly, and its content
//                 view model. makeKeyAndOrderFront() shows it in front as the key window (its
//                 view's onAppear runs when it was not showing); close() tells the delegate
//                 (windowWillClose) and takes it off the screen.
//   WindowServer  makes windows and keeps the ones on screen, front first, with the key window.
//   render(window)  a header line ("window "Title" 760x520, titled, closable, resizable, key")
//                 and the content's text.
// Used on the main loop only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/image.h"
#include "ui/view.h"

namespace norvale::app::ui {

class Window;
class WindowServer;

struct WindowStyle {
  bool titled = true;
  bool closable = false;
  bool resizable = false;
  bool miniaturizable = false;
  bool operator==(const WindowStyle&) const = default;
};

class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  virtual void windowWillClose(Window& window) = 0;
};

class Window : public std::enable_shared_from_this<Window> {
 public:
  std::string title;
  WindowStyle style;
  Size contentSize;
  bool isReleasedWhenClosed = true;
  std::weak_ptr<WindowDelegate> delegate;
  std::shared_ptr<View> contentView;

  void center() { centered_ = true; }
  bool isCentered() const { return centered_; }
  void makeKeyAndOrderFront();
  void close();
  bool isVisible() const { return visible_; }
  bool isKey() const;
  // A person presses a button of the content; false when there is none of that title enabled.
  bool press(std::string_view button);

 private:
  friend class WindowServer;
  explicit Window(WindowServer& server) : server_(server) {}
  WindowServer& server_;
  bool visible_ = false;
  bool centered_ = false;
};

class WindowServer {
 public:
  WindowServer() = default;
  WindowServer(const WindowServer&) = delete;
  WindowServer& operator=(const WindowServer&) = delete;

  std::shared_ptr<Window> makeWindow(std::string title, WindowStyle style, Size contentSize,
                                     std::shared_ptr<View> content);
  // On screen, front first.
  const std::vector<std::shared_ptr<Window>>& onScreen() const { return onScreen_; }
  std::shared_ptr<Window> keyWindow() const { return key_.lock(); }
  // The window on screen with this title, front first; none when none shows.
  std::shared_ptr<Window> windowTitled(std::string_view title) const;

 private:
  friend class Window;
  std::vector<std::shared_ptr<Window>> onScreen_;
  std::weak_ptr<Window> key_;
};

std::string render(const Window& window);

}  // namespace norvale::app::ui
