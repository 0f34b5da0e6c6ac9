// norvale-app: the menu-bar application's program.
#include "app_main.h"
#include "platform/signals.h"

int main() {
  // Before any thread exists, so that termination reaches the main loop as a request.
  norvale::app::platform::TerminationSignals::block();
  return norvale::app::runProgram();
}
