// norvale-app: the menu-bar application's program, headless or with the desktop front end (--gui).
#include "app_main.h"
#include "desktop/gui.h"
#include "platform/signals.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Before any thread exists, so that termination reaches the main loop as a request.
  norvale::app::platform::TerminationSignals::block();
  return norvale::app::runProgram(std::vector<std::string>(argv + 1, argv + argc), norvale::app::desktop::runGui,
                                  norvale::app::desktop::hasDisplay);
}
