// Orvanta: a desktop softphone. The program takes no options of its own.
#include <csignal>

#include "lib/config.h"
#include "lib/shell.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  return orvanta::run_app(orvanta::default_config());
}
