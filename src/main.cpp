// Orvanta: a desktop softphone. The program takes no options of its own.
// Here the program is put together: the shell (window, page, bridge) and the
// services whose commands the page calls through the bridge.
#include <csignal>

#include "lib/config.h"
#include "lib/proxy.h"
#include "lib/shell.h"
#include "lib/vault.h"
#include "media/media.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  using namespace orvanta;
  return run_app(default_config(), {
                                       add_proxy_commands,  // api, recording
                                       add_vault_commands,  // session_save, session_load, session_clear
                                       add_media_commands,  // media_*: the page's peer connections
                                   });
}
