// The headless program's view of its status item: the item, the menu it would show, and the
// windows on screen, written as text whenever that text changed — at launch, then after every
// state change of the protection controller.
//
// Printing only looks: it builds the menu as an opening would show it without opening it, so
// nothing a person's opening asks for (the tunnel's state, a conflicting-app scan, the region
// fetch) happens because of a printout, and a reply to such a request cannot print again and ask
// again. Main-actor only; the application must outlive the printer.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "application.h"
#include "platform/observation.h"

namespace norvale::app {

class MenuPrinter {
 public:
  MenuPrinter(Application& application, std::ostream& out);

  // Prints on a later turn of the main loop; several requests before it make one printout.
  void schedule();
  // Writes the text when it differs from the last one written.
  void print();

 private:
  std::string text() const;

  Application& application_;
  std::ostream& out_;
  platform::Subscription subscription_;
  std::string last_;
  bool scheduled_ = false;
  // A printout still queued when the printer goes finds this gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace norvale::app
