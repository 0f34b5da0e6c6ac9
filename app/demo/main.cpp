// norvale-menu-demo: the menu bar on a state fixture, in a terminal (demo/menu_demo.h).
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "demo/menu_demo.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return norvale::app::demo::runMenuDemo(args, std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) == 1);
}
