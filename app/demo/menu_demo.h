// The menu demo: the menu bar on a state fixture (menu_fixture.h), shown as text and driven by
// a person in a terminal or by a test through a pipe.
//
// MenuDemo builds the world on virtual time: the protection controller over the scripted
// tunnel system (enabling works: the extension activates at once, the tunnel comes up 1 s
// after its start and reports "initializing", then "protectedDoH" 1 s later), the menu bar as
// the application delegate sets it up, and recording stand-ins for the neighbours that are not
// built yet, whose calls are listed after each command ("→ connectVpn eu-central-1"). Alerts
// wait for a person's "press". Nothing touches the machine: preferences live in memory and the
// support log writes into the scratch folder it is given.
//
// Commands, one a line:
//   open            click the status item: the menu opens (its delegate rebuilds it first)
//   pick <title>    pick an item of the open menu (or its submenus): the exact title, else the
//                   one item whose title contains the text, ignoring ASCII case
//   press <button>  press a button of the alert waiting for an answer, else of the front window
//   close           close the front window
//   wait <seconds>  let virtual time pass
//   show            print everything again
//   help, quit
// runMenuDemo is the program: "norvale-menu-demo FIXTURE [--print]"; --print shows the state
// with the menu opened once and exits.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "demo/menu_fixture.h"

namespace norvale::app::demo {

class MenuDemo {
 public:
  // `scratch` is an existing folder the demo may write into.
  MenuDemo(const MenuFixture& fixture, const std::filesystem::path& scratch);
  ~MenuDemo();
  MenuDemo(const MenuDemo&) = delete;
  MenuDemo& operator=(const MenuDemo&) = delete;

  // The status item, the menu when open, every window front first, and a waiting alert.
  std::string show();
  // Runs one command line; gives what a person should see after it.
  std::string command(std::string_view line);
  // "quit" was given or the menu's "Quit Norvale" was picked.
  bool finished() const;

  static std::string help();

 private:
  struct World;
  std::unique_ptr<World> world_;
};

int runMenuDemo(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                bool interactive);

}  // namespace norvale::app::demo
