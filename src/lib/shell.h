// The native shell: the main window with its web view, the page's origin, and
// the transport of the command bridge.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lib/bridge.h"
#include "lib/config.h"

namespace orvanta {

// The page's origin: a custom URL scheme served from the asset table.
inline constexpr const char* kScheme = "orvanta";
inline constexpr const char* kOrigin = "orvanta://app";

class Shell;
struct ReplyHub;

// Adds one service's commands to the command table, given the shell's
// configuration. The program's assembly (main.cpp) names the services; the
// shell itself only adds the commands of the bridge and the desktop.
using Registration = void (*)(CommandTable& table, const Config& config);

// One main window (label "main") and its web view.
struct MainWindow {
  Shell* shell = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::uint64_t page_id = 0;  // changes with every page load
};

class Shell {
 public:
  Shell(Config config, const std::vector<Registration>& services);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const Config& config() const { return config_; }
  CommandTable& commands() { return commands_; }

  // Creates a main window and loads `path` from the asset table. The window is
  // destroyed by the user (or close_window); the shell forgets it then.
  MainWindow* open_window(const std::string& path = "index.html");
  void close_window(MainWindow* w);

  // Sends an event to the page of `w` (listeners of __ORVANTA__.event.listen).
  void emit(MainWindow* w, const std::string& event, const json& payload);

  // Tests may answer commands themselves: return true when handled.
  using Intercept = std::function<bool(MainWindow*, const std::string& cmd, const json& args, Respond&)>;
  void set_intercept(Intercept f) { intercept_ = std::move(f); }

  // Dispatches one bridge call from the page of `w` (command or service operation).
  void dispatch(MainWindow* w, const std::string& cmd, const json& args, Respond respond);

 private:
  Config config_;
  CommandTable commands_;
  Intercept intercept_;
  WebKitWebContext* context_ = nullptr;
  std::set<MainWindow*> live_;
  std::map<std::string, std::pair<std::uint64_t, std::string>> parked_;  // binary replies awaiting fetch
  // Carries replies and events from any thread to the main thread; closed when
  // the shell goes, after which whatever is still on its way is dropped.
  std::shared_ptr<ReplyHub> hub_;

  friend struct ShellAccess;
};

// Runs Orvanta with the given services: the toolkit, one main window, the
// event loop. Returns the exit status.
int run_app(Config config, const std::vector<Registration>& services);

}  // namespace orvanta
