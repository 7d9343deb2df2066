// Closing the window while the page has calls of every command in flight: the
// event loop ends as in the app, the shell goes while requests are still
// running, and their replies are dropped instead of reaching WebKit from the
// HTTP client's thread. Repeated, so that replies land at every stage of the
// teardown; the sanitizer build runs it too.
#include <gtk/gtk.h>

#include <chrono>

#include "proxy_test_support.h"
#include "lib/shell.h"
#include "lib/vault.h"
#include "media/media.h"

using namespace orvanta;
using namespace orvanta::testing;

namespace {

class ShutdownTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (IsSkipped()) return;
    static bool display = gtk_init_check(nullptr, nullptr);
    if (!display) GTEST_SKIP() << "no display";
  }
};

// Iterates the main context until `done` holds; false after `limit`.
template <typename F>
bool iterate_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void run_js(MainWindow* w, const std::string& js, GAsyncReadyCallback done = nullptr, gpointer data = nullptr) {
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, done, data);
}

}  // namespace

TEST_F(ShutdownTest, ClosingTheWindowWithCallsInFlight) {
  constexpr int kRounds = 12, kEach = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Config config = service().config(service().h2);
    auto shell = std::make_unique<Shell>(
        config, std::vector<Registration>{add_proxy_commands, add_vault_commands, add_media_commands});
    MainWindow* w = shell->open_window();
    ASSERT_NE(w, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // As in the app: the window's end ends the event loop.
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer l) {
                       g_main_loop_quit(static_cast<GMainLoop*>(l));
                     }),
                     loop);
    // The web view and its content manager are finalized with the window: the
    // shell holds nothing of them once it is gone.
    int finalized = 0;
    g_object_weak_ref(G_OBJECT(w->view), [](gpointer n, GObject*) { ++*static_cast<int*>(n); }, &finalized);
    g_object_weak_ref(G_OBJECT(w->content), [](gpointer n, GObject*) { ++*static_cast<int*>(n); }, &finalized);
    bool loaded = false;
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                     }),
                     &loaded);
    ASSERT_TRUE(iterate_until([&] { return loaded; }));

    // Requests that will not finish by themselves: a reply that never comes, a
    // body that stops half-way.
    const std::string mark = "r=" + std::to_string(round) + "-";
    std::string js = "for (let i = 0; i < " + std::to_string(kEach) + "; i++) {";
    js += "  __ORVANTA__.invoke('api', {req: {method: 'GET', path: '/api/silent?" + mark + "' + i, workspace: 'acme'}}).catch(() => {});";
    js += "  __ORVANTA__.invoke('recording', {workspace: 'acme', token: 't', path: '/api/recordings/stall?" + mark +
          "' + i}).catch(() => {});";
    js += "}";
    run_js(w, js);
    ASSERT_TRUE(iterate_until([&] { return count(service().request_log(), mark) >= 2 * kEach; }));

    // Then calls of every command, and the window closes as soon as they are
    // sent: their replies are queued or still being made when the loop ends.
    std::string burst = "for (let i = 0; i < " + std::to_string(kEach) + "; i++) {";
    burst += "  __ORVANTA__.invoke('api', {req: {method: 'POST', path: '/api/fast', workspace: 'acme', json: '{}'}}).catch(() => {});";
    burst += "  __ORVANTA__.invoke('recording', {workspace: 'acme', token: 't', path: '/api/recordings/file'}).catch(() => {});";
    burst += "  __ORVANTA__.invoke('speaker', {on: true}).catch(() => {});";
    burst += "  __ORVANTA__.invoke('session_load').catch(() => {});";
    burst += "  __ORVANTA__.invoke('session_save', {value: '{}'}).catch(() => {});";
    burst += "  __ORVANTA__.invoke('session_clear').catch(() => {});";
    burst += "}";
    struct Closing {
      Shell* shell;
      MainWindow* w;
    } closing{shell.get(), w};
    run_js(w, burst, [](GObject*, GAsyncResult*, gpointer d) {
      auto* c = static_cast<Closing*>(d);
      c->shell->close_window(c->w);
    }, &closing);
    // Bounded only against a window that never closes.
    bool timed_out = false;
    struct Watch {
      GMainLoop* loop;
      bool* timed_out;
    } watch{loop, &timed_out};
    guint watchdog = g_timeout_add_seconds(60, +[](gpointer d) -> gboolean {
      auto* w = static_cast<Watch*>(d);
      *w->timed_out = true;
      g_main_loop_quit(w->loop);
      return G_SOURCE_REMOVE;
    }, &watch);
    g_main_loop_run(loop);
    if (!timed_out) g_source_remove(watchdog);
    g_main_loop_unref(loop);
    ASSERT_FALSE(timed_out) << "the window did not close";
    // The event loop is over; the shell goes with requests still running.
    shell.reset();
    EXPECT_EQ(finalized, 2);
  }
  // The client's thread never touched WebKit (the shell checks the thread of
  // every reply it delivers), and the process is still here to say so.
  SUCCEED();
}
