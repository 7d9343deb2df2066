// The page-test runner: starts the real shell (asset table, bridge, commands)
// under the display it is given and runs each page-test file with node. The
// test drives the page over a socket on fd 3 (tests/page/kit/harness.mjs): JSON
// lines, one request or reply each.
//
// orvanta-pagetest [options] FILE.test.mjs...
//   --screenshots DIR          where page.screenshot() writes PNG files
//   --resolve HOST:PORT:ADDR   host resolution of the HTTP client (repeatable)
//   --ca FILE                  trusted roots (PEM) of the HTTP client, instead of Mozilla's
//   --webview-cert HOST=FILE   a certificate (PEM) the web view accepts for HOST (repeatable)
//   --api-base URL             the API base, instead of https://api.<domain>
//   --connect-timeout-ms N, --request-timeout-ms N, --recording-timeout-ms N
//   --audio-source LAUNCH, --audio-sink LAUNCH   media engine devices
// A test file may carry more options on a line of its own: `// runner: OPTIONS`.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lib/config.h"
#include "lib/proxy.h"
#include "lib/shell.h"
#include "lib/vault.h"
#include "media/media.h"

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

// Runs page-test files against the real shell: main parses command-line options, then for each
// file copies them, adds the file's own `// runner:` lines, and builds a Run whose Shell gets the
// proxy, vault and media commands and an opener that only records URLs. Run::execute forks node
// with one end of a socket pair on fd 3 and turns a GLib main loop; on_readable cuts incoming
// bytes into newline-ended JSON lines, and handle dispatches each one by "type" and "op", often
// replying later from a WebKit or GLib callback. Commands the test fakes travel the other way: the
// shell's intercept sends a "call" to node and keeps its Respond in calls_ until an "answer" with
// the same id arrives. Each file passes when node exits 0; main returns 1 if any file failed and 2
// on a usage, option or display error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Words separated by blanks; double quotes group blanks into one word (a
// GStreamer launch fragment for --audio-source, say).
std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  // `any` records that a word has begun even with no characters yet, so `""` yields an empty word;
  // blanks end a word only outside quotes. Example: `--audio-sink "a b" x` gives ["--audio-sink",
  // "a b", "x"].
  bool quoted = false, any = false;
  for (char c : line) {
    // Quote characters only toggle the mode and are never copied into the word.
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (any) out.push_back(w);
      w.clear();
      any = false;
    } else {
      w += c;
      any = true;
    }
  }
  // Flushes the last word; a quote left open simply runs to the end of the line.
  if (any) out.push_back(w);
  return out;
}

// Options main applies the command line to; each test file gets its own copy before its `//
// runner:` lines are applied.
struct Options {
  std::string screenshots = "screenshots";
  Config config;
};

// Applies one option; returns how many extra words it used, or -1 if unknown.
int apply_option(Options& o, const std::vector<std::string>& a, size_t i, const fs::path& base) {
  // Checks that n value words follow position i: with a = {"--ca"} and i = 0, 0 + 1 >= 1 throws.
  auto need = [&](size_t n) {
    if (i + n >= a.size()) throw std::runtime_error("option " + a[i] + " needs a value");
  };
  // Relative paths are resolved against base: the runner's current directory for command-line
  // options, the test file's directory for `// runner:` lines.
  auto file = [&](const std::string& f) { return fs::path(f).is_absolute() ? f : (base / f).string(); };
  const std::string& k = a[i];
  if (k == "--screenshots") { need(1); o.screenshots = a[i + 1]; return 1; }
  if (k == "--resolve") { need(1); o.config.resolve.push_back(a[i + 1]); return 1; }
  // The PEM is read right away, so a missing file throws while options are parsed, before any test
  // runs.
  if (k == "--ca") { need(1); o.config.trusted_roots_pem = read_text(file(a[i + 1])); return 1; }
  if (k == "--webview-cert") {
    need(1);
    auto eq = a[i + 1].find('=');
    if (eq == std::string::npos) throw std::runtime_error("--webview-cert takes HOST=FILE");
    // Splits at the first '=': the host cannot contain '=', the file name can.
    o.config.webview_certs.push_back({a[i + 1].substr(0, eq), read_text(file(a[i + 1].substr(eq + 1)))});
    return 1;
  }
  if (k == "--api-base") { need(1); o.config.api_base = a[i + 1]; return 1; }
  // std::stol throws on text that is not a number; main catches it and exits with 2.
  if (k == "--connect-timeout-ms") { need(1); o.config.connect_timeout_ms = std::stol(a[i + 1]); return 1; }
  if (k == "--request-timeout-ms") { need(1); o.config.request_timeout_ms = std::stol(a[i + 1]); return 1; }
  if (k == "--recording-timeout-ms") { need(1); o.config.recording_timeout_ms = std::stol(a[i + 1]); return 1; }
  if (k == "--audio-source") { need(1); o.config.audio_source = a[i + 1]; return 1; }
  if (k == "--audio-sink") { need(1); o.config.audio_sink = a[i + 1]; return 1; }
  // -1 lets main treat the word as a test file name, or as an error if it starts with "--".
  return -1;
}

// One test file's run: the shell, its windows, and the socket to node.
class Run {
 public:
  // opened_ is declared before shell_, so it is already built when with_recorder hands its pointer
  // to the opener the shell keeps.
  Run(Config config, std::string screenshots)
      : shell_(with_recorder(std::move(config), opened_), {add_proxy_commands, add_vault_commands, add_media_commands}),
        screenshots_(std::move(screenshots)) {
    // Returning false lets the shell run the command itself; a faked command is parked under a
    // fresh id and answered later by handle's "answer" branch. A window the runner did not open is
    // reported as win 0.
    shell_.set_intercept([this](MainWindow* w, const std::string& cmd, const json& args, Respond& respond) {
      if (!faked_.count(cmd)) return false;
      std::uint64_t id = next_call_++;
      calls_[id] = std::move(respond);
      send({{"type", "call"}, {"id", id}, {"win", win_id(w)}, {"cmd", cmd}, {"args", args}});
      return true;
    });
  }

  int execute(const std::string& test_file) {
    int sv[2];
    // SOCK_CLOEXEC closes both ends in node at exec; only the copy made on fd 3 survives, because
    // dup2 clears close-on-exec on the new descriptor.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    pid_t pid = fork();
    if (pid == 0) {
      dup2(sv[1], 3);
      setenv("ORVANTA_PAGETEST_FD", "3", 1);
      setenv("ORVANTA_SCREENSHOTS", screenshots_.c_str(), 1);
      execlp("node", "node", "--test-reporter=spec", test_file.c_str(), nullptr);
      // Reached only if node could not be started; 127 becomes a failed file in main.
      _exit(127);
    }
    // The parent drops node's end so that node exiting gives EOF or HUP here and ends the loop.
    close(sv[1]);
    fd_ = sv[0];
    GIOChannel* ch = g_io_channel_unix_new(fd_);
    // No encoding and no buffering: on_readable reads fd_ directly with read(), so the channel
    // must not hold bytes of its own.
    g_io_channel_set_encoding(ch, nullptr, nullptr);
    g_io_channel_set_buffered(ch, FALSE);
    g_io_add_watch(ch, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
    // The watch keeps its own reference to the channel, so this one can go.
    g_io_channel_unref(ch);
    loop_ = g_main_loop_new(nullptr, FALSE);
    // Blocks until on_readable quits the loop on EOF or error, serving requests and WebKit
    // callbacks meanwhile.
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    // Closing a window erases it from windows_ (its destroy handler): close a copy.
    auto open = windows_;
    windows_.clear();
    for (auto& [id, w] : open) shell_.close_window(w);
    int status = 0;
    // Collects node's exit status; the loop ends when node closes its end, so this normally
    // returns promptly.
    waitpid(pid, &status, 0);
    close(fd_);
    // Settle replies the test never answered so nothing waits on them.
    for (auto& [id, r] : calls_) r(fail("test ended"));
    calls_.clear();
    // Runs pending main-context events without blocking until none are left, letting callbacks
    // queued by closing windows and settling calls finish before the next file.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    // A node killed by a signal counts as exit status 1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }

 private:
  // URLs the opener was asked to open: recorded, never launched.
  std::shared_ptr<std::vector<std::string>> opened_ = std::make_shared<std::vector<std::string>>();
  Shell shell_;
  std::string screenshots_;

  // Replaces the opener with one that appends the URL and reports success, so the page never
  // launches anything.
  static Config with_recorder(Config c, std::shared_ptr<std::vector<std::string>> opened) {
    c.open_uri = [opened](const std::string& url) {
      opened->push_back(url);
      return true;
    };
    return c;
  }
  int fd_ = -1;
  GMainLoop* loop_ = nullptr;
  std::string inbuf_;
  // Runner-issued window ids to windows; the destroy handler set up in "open" erases entries.
  std::map<int, MainWindow*> windows_;
  // Ids start at 1 so that 0 can mean "no such window" in win_id and window_of.
  int next_win_ = 1;
  // Command names the shell's intercept forwards to the test instead of running.
  std::set<std::string> faked_;
  // Pending faked calls by id; each Respond is called exactly once, by an "answer" or at the end
  // of execute.
  std::map<std::uint64_t, Respond> calls_;
  std::uint64_t next_call_ = 1;
  std::vector<std::pair<std::string, std::string>> trusted_;  // certificates added by the test

  // The web context is shared by every window: allowing through one allows for all.
  static void allow_certificate(MainWindow* w, const std::string& host, const std::string& pem) {
    // A PEM that does not parse is skipped without a word; the "webview-cert" op checks it before
    // storing it.
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, nullptr);
    if (!cert) return;
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(w->view), cert, host.c_str());
    g_object_unref(cert);
  }

  // Linear search; 0 for a window the runner did not open.
  int win_id(MainWindow* w) {
    for (auto& [id, m] : windows_)
      if (m == w) return id;
    return 0;
  }

  void send(const json& msg) {
    // The replace handler turns invalid UTF-8 in strings into replacement characters instead of
    // throwing; each message is one line.
    std::string line = msg.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n < 0) {
        // Interrupted or would-block writes are retried; any other error, such as node having gone
        // (SIGPIPE is ignored), drops the message.
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      p += n;
      left -= size_t(n);
    }
  }

  // Echoes the request's id so the harness can match the reply to its request.
  void reply(const json& req, json value) { send({{"type", "reply"}, {"id", req["id"]}, {"value", std::move(value)}}); }
  void reply_error(const json& req, const std::string& e) {
    send({{"type", "reply"}, {"id", req["id"]}, {"error", e}});
  }

  static gboolean on_readable(GIOChannel*, GIOCondition cond, gpointer data) {
    auto* self = static_cast<Run*>(data);
    char buf[65536];
    ssize_t n = read(self->fd_, buf, sizeof buf);
    // EOF, or a failed read with HUP or ERR, ends the run; a failed read without them keeps the
    // watch.
    if (n <= 0 && (cond & (G_IO_HUP | G_IO_ERR) || n == 0)) {
      g_main_loop_quit(self->loop_);
      return G_SOURCE_REMOVE;
    }
    // Bytes accumulate in inbuf_, so a line split across reads is handled only once its newline
    // arrives.
    if (n > 0) self->inbuf_.append(buf, size_t(n));
    size_t nl;
    while ((nl = self->inbuf_.find('\n')) != std::string::npos) {
      std::string line = self->inbuf_.substr(0, nl);
      self->inbuf_.erase(0, nl + 1);
      // Parsed without exceptions: bad JSON and non-object lines are dropped and get no reply.
      json msg = json::parse(line, nullptr, false);
      if (msg.is_object()) self->handle(msg);
    }
    return G_SOURCE_CONTINUE;
  }

  MainWindow* window_of(const json& req) {
    // A missing "win" reads as 0, which is never issued, so it yields nullptr.
    auto it = windows_.find(req.value("win", 0));
    return it == windows_.end() ? nullptr : it->second;
  }

  // Replies with `value` once the page of `w` has finished loading.
  void when_loaded(MainWindow* w, json req, json value = nullptr) {
    // Heap state for one pending reply; it outlives this call and is freed inside the signal
    // callback.
    struct Wait {
      Run* run;
      json req;
      json value;
      gulong handler;
    };
    auto* wait = new Wait{this, std::move(req), std::move(value), 0};
    // The handler id is stored after connecting so the callback can disconnect itself on the first
    // WEBKIT_LOAD_FINISHED, giving one reply per request; earlier load events are ignored.
    wait->handler = g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer d) {
                                       auto* wt = static_cast<Wait*>(d);
                                       if (e != WEBKIT_LOAD_FINISHED) return;
                                       g_signal_handler_disconnect(v, wt->handler);
                                       wt->run->reply(wt->req, wt->value);
                                       delete wt;
                                     }),
                                     wait);
  }

  void handle(const json& msg) {
    std::string type = msg.value("type", "");
    if (type == "answer") {  // the test's answer to a faked command
      // An unknown id, or one already settled, is ignored.
      auto it = calls_.find(msg.value("id", std::uint64_t(0)));
      if (it == calls_.end()) return;
      Respond r = std::move(it->second);
      calls_.erase(it);
      // A non-string error is passed on as its JSON text, e.g. {"code":1} becomes the string
      // `{"code":1}`.
      if (msg.contains("error"))
        r(fail(msg["error"].is_string() ? msg["error"].get<std::string>() : msg["error"].dump()));
      else if (msg.contains("binary")) {
        gsize len = 0;
        // A "binary" answer is base64 text decoded into raw bytes for a binary reply.
        guchar* raw = g_base64_decode(msg["binary"].get<std::string>().c_str(), &len);
        r(Reply::binary(std::string(reinterpret_cast<char*>(raw), len)));
        g_free(raw);
      } else
        r(Reply::ok(msg.value("value", json(nullptr))));
      return;
    }
    std::string op = msg.value("op", "");
    try {
      if (op == "open") {
        // The path defaults to index.html; each certificate the test added earlier is applied to
        // the new window.
        MainWindow* w = shell_.open_window(msg.value("path", "index.html"));
        for (const auto& [host, pem] : trusted_) allow_certificate(w, host, pem);
        int id = next_win_++;
        windows_[id] = w;
        // When the window is destroyed, by "close" or otherwise, its entry leaves windows_, so
        // later requests naming it get "no such window".
        g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget* wid, gpointer d) {
                           auto* self = static_cast<Run*>(d);
                           for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it)
                             if (it->second->window == wid) {
                               self->windows_.erase(it);
                               break;
                             }
                         }),
                         this);
        // The reply carries the new window id and is sent only after the first page load finishes.
        when_loaded(w, msg, id);
        return;
      }
      if (op == "webview-cert") {
        // Like --webview-cert, for a certificate the test made after the run began.
        std::string host = msg.value("host", ""), pem = msg.value("pem", "");
        GError* err = nullptr;
        // The PEM is parsed first so a bad certificate gets an error reply and never reaches
        // trusted_.
        GTlsCertificate* cert = g_tls_certificate_new_from_pem(pem.c_str(), -1, &err);
        if (!cert) {
          std::string e = err ? err->message : "bad certificate";
          if (err) g_error_free(err);
          reply_error(msg, e);
          return;
        }
        g_object_unref(cert);
        // Kept so windows opened later get the certificate too, then applied to every open window.
        trusted_.emplace_back(host, pem);
        for (auto& [id, w] : windows_) allow_certificate(w, host, pem);
        reply(msg, nullptr);
        return;
      }
      if (op == "gtk-setting") {
        // A desktop preference as the toolkit reports it (the theme name, a
        // dark variant): the web views follow it as they follow the desktop.
        GtkSettings* settings = gtk_settings_get_default();
        std::string name = msg.value("name", "");
        // The name must be a property of the GtkSettings class; anything else gets an error reply.
        GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), name.c_str());
        if (!spec) {
          reply_error(msg, "no toolkit setting " + name);
          return;
        }
        // Only booleans and strings are handled; numbers, null and objects get an error reply and
        // change nothing.
        if (msg["value"].is_boolean())
          g_object_set(settings, name.c_str(), gboolean(msg["value"].get<bool>()), nullptr);
        else if (msg["value"].is_string())
          g_object_set(settings, name.c_str(), msg["value"].get<std::string>().c_str(), nullptr);
        else {
          reply_error(msg, "a toolkit setting takes text or true/false");
          return;
        }
        reply(msg, nullptr);
        return;
      }
      if (op == "opened") {
        // Every URL the opener was asked for since this Run began, in order.
        reply(msg, *opened_);
        return;
      }
      if (op == "fake") {
        std::string cmd = msg.value("cmd", "");
        // "on" defaults to true; false removes the name so the shell runs the command again, while
        // calls already parked stay in calls_.
        if (msg.value("on", true))
          faked_.insert(cmd);
        else
          faked_.erase(cmd);
        reply(msg, nullptr);
        return;
      }
      // Every op below needs a window the runner opened.
      MainWindow* w = window_of(msg);
      if (!w) {
        reply_error(msg, "no such window");
        return;
      }
      if (op == "eval") {
        eval(w, msg);
      } else if (op == "reload") {
        // The load wait is attached before the reload starts so its finish event cannot be missed;
        // the same holds for "load".
        when_loaded(w, msg);
        webkit_web_view_reload(w->view);
      } else if (op == "load") {
        when_loaded(w, msg);
        // The path is joined to kOrigin with a "/", so "settings.html" loads kOrigin +
        // "/settings.html".
        webkit_web_view_load_uri(w->view, (std::string(kOrigin) + "/" + msg.value("path", "")).c_str());
      } else if (op == "close") {
        // Closing fires the destroy handler, which removes the window from windows_.
        shell_.close_window(w);
        reply(msg, nullptr);
      } else if (op == "resize") {
        // Resizing takes effect later, so wait_for_size polls the view before replying.
        gtk_window_resize(GTK_WINDOW(w->window), msg.value("width", 400), msg.value("height", 760));
        wait_for_size(w, msg);
      } else if (op == "geometry") {
        reply(msg, geometry(w));
      } else if (op == "screenshot") {
        screenshot(w, msg);
      } else if (op == "focus") {
        gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
        reply(msg, nullptr);
      } else if (op == "key") {
        key(w, msg);
      } else if (op == "minimize") {
        gtk_window_iconify(GTK_WINDOW(w->window));
        reply(msg, nullptr);
      } else {
        reply_error(msg, "unknown op " + op);
      }
    } catch (const std::exception& e) {
      // Exceptions from any op, such as a JSON value of the wrong type, become an error reply
      // instead of ending the runner.
      reply_error(msg, e.what());
    }
  }

  json geometry(MainWindow* w) {
    GtkWindow* win = GTK_WINDOW(w->window);
    GtkAllocation a;
    // "inner" is the web view's allocation; "size" is the whole window's.
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    int x = 0, y = 0, dw = 0, dh = 0;
    gtk_window_get_position(win, &x, &y);
    gtk_window_get_default_size(win, &dw, &dh);
    GdkRectangle mon{0, 0, 0, 0};
    GdkDisplay* display = gtk_widget_get_display(w->window);
    // Uses the primary monitor, else the first; with neither, "screen" stays 0 by 0.
    if (GdkMonitor* m = gdk_display_get_primary_monitor(display) ? gdk_display_get_primary_monitor(display)
                                                                 : gdk_display_get_monitor(display, 0))
      gdk_monitor_get_geometry(m, &mon);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkRectangle frame{0, 0, 0, 0};
    // Frame extents exist only once the window is realized; before that "frame" is all zeros.
    if (gdk) gdk_window_get_frame_extents(gdk, &frame);
    int ww = 0, wh = 0;
    gtk_window_get_size(win, &ww, &wh);
    return {{"title", gtk_window_get_title(win) ? gtk_window_get_title(win) : ""},
            {"inner", {{"width", a.width}, {"height", a.height}}},
            {"size", {{"width", ww}, {"height", wh}}},
            {"position", {{"x", x}, {"y", y}}},
            {"frame", {{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}}},
            {"screen", {{"width", mon.width}, {"height", mon.height}}},
            {"resizable", bool(gtk_window_get_resizable(win))},
            {"decorated", bool(gtk_window_get_decorated(win))},
            {"focused", bool(gtk_window_is_active(win))},
            {"icon", gtk_window_get_icon(win) != nullptr},
            {"iconSize",
             gtk_window_get_icon(win) ? json{gdk_pixbuf_get_width(gtk_window_get_icon(win)),
                                             gdk_pixbuf_get_height(gtk_window_get_icon(win))}
                                      : json(nullptr)},
            {"wmclass", gdk_get_program_class() ? gdk_get_program_class() : ""}};
  }

  // Presses and releases one key on the web view as the keyboard would: GDK
  // key events through the toolkit, so the page sees them as a user's keys.
  // `key` is a key name ("Tab", "Return", "Escape", "space") or one
  // character, optionally after "shift+", "ctrl+" or "alt+".
  void key(MainWindow* w, const json& req) {
    std::string name = req.value("key", "");
    guint mods = 0;
    // Peels modifier prefixes: "ctrl+shift+a" gives Control and Shift with name "a", and "ctrl++"
    // gives Control with name "+", since a '+' at position 0 stops the loop.
    for (;;) {
      auto plus = name.find('+');
      if (plus == std::string::npos || plus == 0 || plus + 1 >= name.size()) break;
      std::string m = name.substr(0, plus);
      if (m == "shift") mods |= GDK_SHIFT_MASK;
      else if (m == "ctrl") mods |= GDK_CONTROL_MASK;
      else if (m == "alt") mods |= GDK_MOD1_MASK;
      else break;
      name = name.substr(plus + 1);
    }
    guint keyval = GDK_KEY_VoidSymbol;
    // One character of at most four bytes maps through its code point; anything longer is looked
    // up as a key name such as "Return".
    if (g_utf8_strlen(name.c_str(), -1) == 1 && name.size() <= 4)
      keyval = gdk_unicode_to_keyval(g_utf8_get_char(name.c_str()));
    else
      keyval = gdk_keyval_from_name(name.c_str());
    if (keyval == GDK_KEY_VoidSymbol || keyval == 0) {
      reply_error(req, "unknown key " + name);
      return;
    }
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkKeymap* keymap = gdk_keymap_get_for_display(display);
    GdkKeymapKey* entries = nullptr;
    gint n = 0;
    guint16 code = 0;
    // The first keymap entry gives the hardware keycode; level 1 is the shifted level, so a
    // character typed with Shift on this layout also gets Shift in its state. A keyval absent from
    // the keymap is sent with keycode 0.
    if (gdk_keymap_get_entries_for_keyval(keymap, keyval, &entries, &n) && n > 0) {
      code = guint16(entries[0].keycode);
      if (entries[0].level == 1) mods |= GDK_SHIFT_MASK;
    }
    g_free(entries);
    GdkWindow* gdkwin = gtk_widget_get_window(GTK_WIDGET(w->view));
    if (!gdkwin) {
      reply_error(req, "the web view has no window");
      return;
    }
    // Focus moves to the view first so the toolkit delivers the key events to it.
    if (!gtk_widget_has_focus(GTK_WIDGET(w->view))) gtk_widget_grab_focus(GTK_WIDGET(w->view));
    GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* ev = gdk_event_new(type);
      // The event holds its own reference to the window and owns the string; gdk_event_free
      // releases both.
      ev->key.window = GDK_WINDOW(g_object_ref(gdkwin));
      ev->key.send_event = FALSE;
      ev->key.time = GDK_CURRENT_TIME;
      ev->key.state = mods;
      ev->key.keyval = keyval;
      ev->key.hardware_keycode = code;
      ev->key.length = 0;
      ev->key.string = g_strdup("");
      if (keyboard) gdk_event_set_device(ev, keyboard);
      // Dispatched synchronously, so press and release have both been handled before the reply
      // goes out.
      gtk_main_do_event(ev);
      gdk_event_free(ev);
    }
    reply(req, nullptr);
  }

  // Polls every 50 ms until the view's allocation matches the requested width and height, or gives
  // up on the 41st poll (about two seconds).
  void wait_for_size(MainWindow* w, json req) {
    struct Wait {
      Run* run;
      MainWindow* w;
      json req;
      int tries;
    };
    auto* wt = new Wait{this, w, std::move(req), 0};
    g_timeout_add(50, [](gpointer d) -> gboolean {
      auto* x = static_cast<Wait*>(d);
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(x->w->view), &a);
      int want_w = x->req.value("width", 0), want_h = x->req.value("height", 0);
      bool done = (a.width == want_w && a.height == want_h) || ++x->tries > 40;
      if (!done) return G_SOURCE_CONTINUE;
      // Replies with the geometry either way, so the test sees the size actually reached.
      x->run->reply(x->req, x->run->geometry(x->w));
      delete x;
      return G_SOURCE_REMOVE;
    }, wt);
  }

  void eval(MainWindow* w, const json& req) {
    // The function's source runs in the page's main world; its awaited result
    // comes back as JSON text (undefined as null).
    std::string fn = req.value("fn", "");
    // Arguments travel as one JSON text, "[]" when absent, and are spread into the function's
    // parameters.
    std::string args = req.contains("args") ? req["args"].dump() : "[]";
    // The function may be async; its awaited result is turned into JSON text in the page and
    // parsed back here.
    std::string body = "const __f = (" + fn + ");\nconst __r = await __f(...JSON.parse(__args));\n"
                       "return __r === undefined ? 'null' : JSON.stringify(__r);";
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    // The text reaches the page as the string parameter __args, so it never needs quoting inside
    // the source.
    g_variant_dict_insert(&dict, "__args", "s", args.c_str());
    GVariant* vargs = g_variant_dict_end(&dict);
    struct Ctx {
      Run* run;
      json req;
    };
    auto* ctx = new Ctx{this, req};
    webkit_web_view_call_async_javascript_function(
        w->view, body.c_str(), -1, vargs, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          auto* c = static_cast<Ctx*>(d);
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &err);
          // A thrown exception or a syntax error in the function comes back as an error reply with
          // WebKit's message.
          if (!v) {
            c->run->reply_error(c->req, err ? err->message : "evaluation failed");
            if (err) g_error_free(err);
          } else {
            char* s = jsc_value_to_string(v);
            // Text that is not JSON becomes null: a function result stringifies to undefined,
            // which jsc gives as "undefined".
            json parsed = json::parse(s ? s : "null", nullptr, false);
            c->run->reply(c->req, parsed.is_discarded() ? json(nullptr) : parsed);
            g_free(s);
            g_object_unref(v);
          }
          delete c;
        },
        ctx);
  }

  void screenshot(MainWindow* w, const json& req) {
    struct Ctx {
      Run* run;
      json req;
    };
    auto* ctx = new Ctx{this, req};
    // Captures only the visible part of the web view.
    webkit_web_view_get_snapshot(
        w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          auto* c = static_cast<Ctx*>(d);
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!s) {
            c->run->reply_error(c->req, err ? err->message : "snapshot failed");
            if (err) g_error_free(err);
          } else {
            fs::path dir = c->run->screenshots_;
            fs::create_directories(dir);
            // The file is named after "name" (default "shot"); the same name again overwrites the
            // earlier PNG.
            fs::path file = dir / (c->req.value("name", "shot") + ".png");
            cairo_status_t st = cairo_surface_write_to_png(s, file.c_str());
            cairo_surface_destroy(s);
            // The reply is the path written, so the test can find the file.
            if (st == CAIRO_STATUS_SUCCESS)
              c->run->reply(c->req, file.string());
            else
              c->run->reply_error(c->req, "cannot write " + file.string());
          }
          delete c;
        },
        ctx);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a socket node has closed fail with an error instead of
  // ending the runner.
  std::signal(SIGPIPE, SIG_IGN);
  g_set_prgname("com.orvanta");
  g_set_application_name("Orvanta");
  // No display means no test can run; exit 2 as for usage errors.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("orvanta-pagetest: no display\n", stderr);
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  Options base;
  base.config = default_config();
  std::vector<std::string> files;
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      int used = apply_option(base, args, i, fs::current_path());
      if (used < 0) {
        // Option values are skipped via `used`, so any word left that starts with "--" is an
        // unknown option and everything else is a test file.
        if (args[i].rfind("--", 0) == 0) throw std::runtime_error("unknown option " + args[i]);
        files.push_back(args[i]);
      } else {
        i += size_t(used);
      }
    }
    if (files.empty()) throw std::runtime_error("usage: orvanta-pagetest [options] FILE.test.mjs...");
    int failed = 0;
    for (const std::string& f : files) {
      // Each file starts from the command-line options, so one file's `// runner:` lines never
      // reach the next.
      Options o = base;
      // Options the test file asks for itself, paths relative to the file.
      std::istringstream in(read_text(f));
      std::string line;
      while (std::getline(in, line)) {
        const std::string tag = "// runner:";
        // Only lines beginning with exactly "// runner:" count.
        if (line.rfind(tag, 0) != 0) continue;
        auto words = split_words(line.substr(tag.size()));
        for (size_t i = 0; i < words.size(); ++i) {
          int used = apply_option(o, words, i, fs::absolute(f).parent_path());
          if (used < 0) throw std::runtime_error(f + ": unknown option " + words[i]);
          i += size_t(used);
        }
      }
      if (o.config.api_base.empty() || o.config.api_base == base.config.api_base)
        o.config.api_base = o.config.api_base.empty() ? "https://api." + o.config.service_domain : o.config.api_base;
      Run run(o.config, o.screenshots);
      // node receives the absolute path of the test file.
      int rc = run.execute(fs::absolute(f).string());
      if (rc != 0) {
        std::cerr << "orvanta-pagetest: " << f << " failed (" << rc << ")\n";
        ++failed;
      }
    }
    // 1 if any file failed, 0 if all passed.
    return failed ? 1 : 0;
  } catch (const std::exception& e) {
    // Bad options, unreadable files and other setup errors end the whole run with 2.
    std::cerr << "orvanta-pagetest: " << e.what() << "\n";
    return 2;
  }
}
