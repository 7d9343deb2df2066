#include "lib/shell.h"

#include <libsoup/soup.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

#include "lib/assets.h"
#include "lib/assets_data.h"
#include "lib/errors.h"

namespace orvanta {

namespace g = orvanta::generated;

// Where the page fetches a binary reply: never an asset key.
constexpr const char* kBytesPath = "/.bridge/bytes/";

struct ShellAccess {
  static std::string park_bytes(Shell* s, std::uint64_t page, std::string bytes) {
    gchar* uuid = g_uuid_string_random();
    std::string name = uuid;
    g_free(uuid);
    s->parked_[name] = {page, std::move(bytes)};
    return name;
  }
  static bool page_live(Shell* s, MainWindow* w, std::uint64_t page) {
    return s->live_.count(w) && w->page_id == page;
  }
  static const std::shared_ptr<ReplyHub>& hub(Shell* s) { return s->hub_; }
  static bool take_bytes(Shell* s, const std::string& name, std::string& out) {
    auto it = s->parked_.find(name);
    if (it == s->parked_.end()) return false;
    out = std::move(it->second.second);
    s->parked_.erase(it);
    return true;
  }
};

namespace {

bool own_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

// Serves the page's origin from the asset table.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* shell = static_cast<Shell*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  if (host == "app" && path.rfind(kBytesPath, 0) == 0) {
    std::string bytes;
    if (!ShellAccess::take_bytes(shell, path.substr(std::strlen(kBytesPath)), bytes)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, errors::kNoParkedReply);
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto* body = new std::string(std::move(bytes));
    GBytes* b = g_bytes_new_with_free_func(body->data(), body->size(),
                                           [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(b);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(b)));
    webkit_uri_scheme_response_set_content_type(resp, "application/octet-stream");
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
    g_bytes_unref(b);
    return;
  }
  if (host != "app") {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, errors::kUnknownHost);
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  Result<AssetAnswer> found = answer_asset(path, shell->config().service_domain);
  if (!found) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, found.error->c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  AssetAnswer& ans = found.value;
  auto* body = new std::string(std::move(ans.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(resp, ans.content_type.c_str());
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", ans.content_type.c_str());
  if (!ans.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", ans.policy.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

// Work handed to the main thread from any thread. Every item is queued on the
// default main context and runs when the main thread iterates it, never inline
// on the posting thread: once the event loop has stopped, nothing runs at all
// until the shell closes the hub and drops what is left.
struct ReplyHub {
  const std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mu;
  bool open = true;                 // guarded by mu
  std::set<GSource*> queued;        // guarded by mu; one reference each
  std::set<void*> pending;          // replies awaiting their command (main thread)

  struct Item {
    std::shared_ptr<ReplyHub> hub;
    GSource* source = nullptr;
    std::function<void()> run;
  };

  static gboolean dispatch(gpointer data) {
    auto* item = static_cast<Item*>(data);
    {
      std::lock_guard<std::mutex> lock(item->hub->mu);
      if (!item->hub->queued.erase(item->source)) return G_SOURCE_REMOVE;  // dropped at close
    }
    g_source_unref(item->source);
    item->run();
    return G_SOURCE_REMOVE;
  }

  // Queues `run` for the main thread; false (and `run` dropped) once closed.
  static bool post(const std::shared_ptr<ReplyHub>& hub, std::function<void()> run) {
    std::lock_guard<std::mutex> lock(hub->mu);
    if (!hub->open) return false;
    auto* item = new Item{hub, g_idle_source_new(), std::move(run)};
    g_source_set_priority(item->source, G_PRIORITY_DEFAULT);
    g_source_set_callback(item->source, &ReplyHub::dispatch, item,
                          [](gpointer d) { delete static_cast<Item*>(d); });
    hub->queued.insert(item->source);
    g_source_attach(item->source, nullptr);
    return true;
  }
};

namespace {

// A reply waiting for its command, kept until the command completes.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCValue* message;  // keeps the reply's JavaScript context alive
  Shell* shell;
  MainWindow* window;
  std::uint64_t page_id;
};

void release(PendingReply* p) {
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->message);
  delete p;
}

JSCValue* to_js(JSCContext* ctx, Reply& r, PendingReply* p) {
  json wrap = json::object();
  if (r.error) {
    wrap["err"] = *r.error;
  } else if (r.bytes) {
    // Script-message replies cannot carry an ArrayBuffer, so bytes wait in the
    // shell under a one-time name and the page fetches them from its origin;
    // only while the page that asked is still there.
    if (ShellAccess::page_live(p->shell, p->window, p->page_id))
      wrap["bin"] = ShellAccess::park_bytes(p->shell, p->page_id, std::move(*r.bytes));
    else
      wrap["err"] = errors::kPageGone;
  } else {
    wrap["ok"] = r.value;
  }
  std::string text = wrap.dump(-1, ' ', false, json::error_handler_t::replace);
  return jsc_value_new_from_json(ctx, text.c_str());
}

// Main thread only: the WebKit and JavaScriptCore calls of a reply.
void finish(PendingReply* p, Reply r) {
  JSCValue* v = to_js(jsc_value_get_context(p->message), r, p);
  webkit_script_message_reply_return_value(p->reply, v);
  g_object_unref(v);
  release(p);
}

// Hands a reply to the main thread, where it completes its pending call unless
// the shell has gone meanwhile.
void post_reply(const std::shared_ptr<ReplyHub>& hub, PendingReply* p, Reply r) {
  ReplyHub::post(hub, [hub, p, r = std::move(r)]() mutable {
    if (!hub->pending.erase(p)) return;
    // WebKit and JavaScriptCore are never called from another thread.
    if (std::this_thread::get_id() != hub->main_thread) {
      g_critical("a reply reached another thread than the main thread");
      std::abort();
    }
    finish(p, std::move(r));
  });
}

// Wraps a pending reply so that it can be completed once, from any thread.
Respond make_respond(const std::shared_ptr<ReplyHub>& hub, PendingReply* p) {
  hub->pending.insert(p);
  struct Once {
    std::shared_ptr<ReplyHub> hub;
    PendingReply* p;
    std::atomic<bool> done{false};
    ~Once() {
      // A command that dropped its Respond without answering still settles the promise.
      if (!done.exchange(true)) {
        try {
          post_reply(hub, p, fail(errors::kNoReply));
        } catch (...) {
        }
      }
    }
  };
  auto once = std::make_shared<Once>();
  once->hub = hub;
  once->p = p;
  return [once](Reply r) {
    if (once->done.exchange(true)) return;
    post_reply(once->hub, once->p, std::move(r));
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* w = static_cast<MainWindow*>(data);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply), JSC_VALUE(g_object_ref(value)), w->shell,
                                   w, w->page_id};
  Respond respond = make_respond(ShellAccess::hub(w->shell), pending);
  json msg;
  char* text = jsc_value_is_object(value) ? jsc_value_to_json(value, 0) : nullptr;
  if (text) {
    msg = json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    respond(fail(errors::kMalformedMessage));
    return TRUE;
  }
  json args = msg.contains("args") ? msg["args"] : json::object();
  w->shell->dispatch(w, msg["cmd"].get<std::string>(), args, std::move(respond));
  return TRUE;
}

gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  // The microphone for the page's own origin; nothing else.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* um = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (own_page(view) && webkit_user_media_permission_is_for_audio_device(um) &&
        !webkit_user_media_permission_is_for_video_device(um) &&
        !webkit_user_media_permission_is_for_display_device(um)) {
      webkit_permission_request_allow(request);
      return TRUE;
    }
  }
  webkit_permission_request_deny(request);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // The window only ever shows the embedded page: no navigation elsewhere, no new windows.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = webkit_uri_request_get_uri(req);
    std::string prefix = std::string(kOrigin) + "/";
    if (uri.substr(0, prefix.size()) != prefix && uri != kOrigin) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  // Only editing and selection menus (cut, copy, paste); no browser menu.
  return !(webkit_hit_test_result_context_is_editable(hit) || webkit_hit_test_result_context_is_selection(hit));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<MainWindow*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    std::uint64_t old = w->page_id;
    w->page_id = 0;
    w->shell->commands().page_gone(old);
  }
  if (event == WEBKIT_LOAD_COMMITTED && w->page_id == 0) {
    static std::uint64_t next = 1;
    w->page_id = next++;
  }
}

void add_script(WebKitUserContentManager* ucm, const g::Blob& blob) {
  if (blob.size == 0) return;
  std::string src(reinterpret_cast<const char*>(blob.data), blob.size);
  WebKitUserScript* s = webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, s);
  webkit_user_script_unref(s);
}

GDBusConnection* session_bus() {
  static GDBusConnection* bus = nullptr;
  static bool tried = false;
  if (!tried) {
    tried = true;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  return bus;
}

void notify(const Config& cfg, const std::string& title, const std::string& body) {
  GDBusConnection* bus = session_bus();
  if (!bus) return;
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(cfg.identifier.c_str()));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("call"));
  // Servers may render the body as markup; the page's texts are plain text, so
  // the body's markup characters go as entities. The summary is never markup.
  gchar* valid_title = g_utf8_make_valid(title.c_str(), -1);
  gchar* valid_body = g_utf8_make_valid(body.c_str(), -1);
  std::string t = valid_title;
  std::string b;
  for (const char* c = valid_body; *c; ++c) {
    switch (*c) {
      case '&': b += "&amp;"; break;
      case '<': b += "&lt;"; break;
      case '>': b += "&gt;"; break;
      default: b += *c;
    }
  }
  g_free(valid_title);
  g_free(valid_body);
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify",
                         g_variant_new("(susssasa{sv}i)", cfg.product_name.c_str(), 0u, cfg.identifier.c_str(),
                                       t.c_str(), b.c_str(), &actions, &hints, -1),
                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

json size_json(int w, int h) { return {{"width", w}, {"height", h}}; }

// Reads a window property of the calling page's window.
using WindowQuery = json (*)(MainWindow* mw);
// Does one step to the calling page's window.
using WindowStep = void (*)(MainWindow* mw);

GdkWindowState window_state(MainWindow* mw) {
  GdkWindow* gdk = gtk_widget_get_window(mw->window);
  return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// The desktop services the permission set grants the page, as commands of the
// table: the application's identity, its window, notifications and the URL
// opener. Their names carry the service ("window.show"); a dotted name that is
// not here is outside the permission set.
void add_desktop_commands(CommandTable& table) {
  // Each runs for the window of the page that called; a call from elsewhere
  // (a table used without a shell) has no window and is refused.
  auto on_window = [](auto body) {
    return [body](const json& args, Respond respond, const Caller& caller) {
      if (!caller.window) return respond(fail(errors::kNoWindow));
      body(caller.window, args, respond);
    };
  };
  auto query = [&table, on_window](const char* name, WindowQuery q) {
    table.add({name, {}, false, on_window([q](MainWindow* mw, const json&, Respond& respond) {
                 respond(Reply::ok(q(mw)));
               })});
  };
  auto step = [&table, on_window](const char* name, WindowStep s) {
    table.add({name, {}, false, on_window([s](MainWindow* mw, const json&, Respond& respond) {
                 s(mw);
                 respond(Reply::ok(nullptr));
               })});
  };

  query("app.name", [](MainWindow* mw) -> json { return mw->shell->config().product_name; });
  query("app.version", [](MainWindow* mw) -> json { return mw->shell->config().version; });
  query("app.identifier", [](MainWindow* mw) -> json { return mw->shell->config().identifier; });
  query("app.shell_version", [](MainWindow*) -> json {
    return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
           std::to_string(webkit_get_micro_version());
  });
  query("app.package_type", [](MainWindow*) -> json { return "deb"; });

  query("window.title", [](MainWindow* mw) -> json {
    const char* t = gtk_window_get_title(GTK_WINDOW(mw->window));
    return t ? t : "";
  });
  query("window.inner_size", [](MainWindow* mw) -> json {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(mw->view), &a);
    return size_json(a.width, a.height);
  });
  query("window.outer_size", [](MainWindow* mw) -> json {
    GdkRectangle r{0, 0, 0, 0};
    if (GdkWindow* gdk = gtk_widget_get_window(mw->window)) gdk_window_get_frame_extents(gdk, &r);
    return size_json(r.width, r.height);
  });
  query("window.outer_position", [](MainWindow* mw) -> json {
    GdkRectangle r{0, 0, 0, 0};
    if (GdkWindow* gdk = gtk_widget_get_window(mw->window)) gdk_window_get_frame_extents(gdk, &r);
    return {{"x", r.x}, {"y", r.y}};
  });
  query("window.inner_position", [](MainWindow* mw) -> json {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(mw->window)) gdk_window_get_origin(gdk, &x, &y);
    return {{"x", x}, {"y", y}};
  });
  query("window.scale_factor", [](MainWindow* mw) -> json { return gtk_widget_get_scale_factor(mw->window); });
  query("window.is_focused", [](MainWindow* mw) -> json { return bool(gtk_window_is_active(GTK_WINDOW(mw->window))); });
  query("window.is_visible", [](MainWindow* mw) -> json { return bool(gtk_widget_get_visible(mw->window)); });
  query("window.is_minimized", [](MainWindow* mw) -> json { return bool(window_state(mw) & GDK_WINDOW_STATE_ICONIFIED); });
  query("window.is_maximized", [](MainWindow* mw) -> json { return bool(gtk_window_is_maximized(GTK_WINDOW(mw->window))); });
  query("window.is_fullscreen", [](MainWindow* mw) -> json { return bool(window_state(mw) & GDK_WINDOW_STATE_FULLSCREEN); });
  query("window.is_decorated", [](MainWindow* mw) -> json { return bool(gtk_window_get_decorated(GTK_WINDOW(mw->window))); });
  query("window.is_resizable", [](MainWindow* mw) -> json { return bool(gtk_window_get_resizable(GTK_WINDOW(mw->window))); });
  query("window.theme", [](MainWindow*) -> json {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark ? "dark" : "light";
  });
  step("window.toggle_maximize", [](MainWindow* mw) {
    GtkWindow* win = GTK_WINDOW(mw->window);
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
  });
  step("window.unminimize", [](MainWindow* mw) { gtk_window_deiconify(GTK_WINDOW(mw->window)); });
  step("window.show", [](MainWindow* mw) { gtk_widget_show(mw->window); });
  step("window.set_focus", [](MainWindow* mw) { gtk_window_present_with_time(GTK_WINDOW(mw->window), GDK_CURRENT_TIME); });

  query("notification.is_permission_granted", [](MainWindow*) -> json { return true; });
  query("notification.request_permission", [](MainWindow*) -> json { return "granted"; });
  query("notification.permission_state", [](MainWindow*) -> json { return "granted"; });
  // Title and body are optional texts: anything else counts as empty.
  table.add({"notification.notify", {arg_optional("title"), arg_optional("body")}, false, on_window([](MainWindow* mw, const json& args, Respond& respond) {
               auto text = [&args](const char* key) {
                 auto it = args.find(key);
                 return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
               };
               notify(mw->shell->config(), text("title"), text("body"));
               respond(Reply::ok(nullptr));
             })});

  table.add({"opener.open_url", {arg_string("url")}, false,
             on_window([](MainWindow* mw, const json& args, Respond& respond) {
               const Config& cfg = mw->shell->config();
               std::string url = args["url"].get<std::string>();
               bool allowed = url.rfind("https://", 0) == 0 || url.rfind("mailto:", 0) == 0;
               if (!allowed) return respond(fail(errors::kUrlOutOfScope));
               bool opened = false;
               if (cfg.open_uri) {
                 opened = cfg.open_uri(url);
               } else {
                 GError* err = nullptr;
                 opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err);
                 if (err) g_error_free(err);
               }
               respond(opened ? Reply::ok(nullptr) : fail(errors::kNoUrlHandler));
             })});
}

}  // namespace

Shell::Shell(Config config, const std::vector<Registration>& services)
    : config_(std::move(config)), hub_(std::make_shared<ReplyHub>()) {
  if (config_.api_base.empty()) config_.api_base = "https://api." + config_.service_domain;

  // The desktop has no earpiece to switch from: `speaker` always answers false.
  commands_.add({"speaker", {arg_bool("on")}, false,
                 [](const json&, Respond respond, const Caller&) { respond(Reply::ok(false)); }});
  add_desktop_commands(commands_);
  for (Registration add : services) add(commands_, config_);
  // Bytes a page never fetched go with the page.
  commands_.on_page_gone([this](std::uint64_t page) {
    for (auto it = parked_.begin(); it != parked_.end();)
      it = it->second.first == page ? parked_.erase(it) : std::next(it);
  });

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  for (const auto& c : config_.webview_certs) {
    GError* err = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(c.pem.c_str(), -1, &err);
    if (cert) {
      webkit_web_context_allow_tls_certificate_for_host(context_, cert, c.host.c_str());
      g_object_unref(cert);
    } else if (err) {
      g_error_free(err);
    }
  }
}

Shell::~Shell() {
  // From here on no reply reaches a page: what is queued is dropped, calls still
  // pending are released here on the main thread, and commands that complete
  // later (the HTTP client fails its requests as it stops) find the hub closed.
  std::set<GSource*> queued;
  std::set<void*> pending;
  {
    std::lock_guard<std::mutex> lock(hub_->mu);
    hub_->open = false;
    queued.swap(hub_->queued);
    pending.swap(hub_->pending);
  }
  for (GSource* s : queued) {
    g_source_destroy(s);
    g_source_unref(s);
  }
  for (void* p : pending) release(static_cast<PendingReply*>(p));
  if (context_) g_object_unref(context_);
}

MainWindow* Shell::open_window(const std::string& path) {
  auto* mw = new MainWindow();
  mw->shell = this;

  mw->content = webkit_user_content_manager_new();
  add_script(mw->content, g::kBridgeScript);
  add_script(mw->content, g::kLinksScript);
  add_script(mw->content, g::kMediaScript);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(mw->content, "orvanta", nullptr)) {
    g_object_unref(mw->content);
    delete mw;
    return nullptr;
  }
  g_signal_connect(mw->content, "script-message-with-reply-received::orvanta", G_CALLBACK(on_message), mw);

  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  // The page is a few static screens: painting it on the CPU reaches the first
  // paint sooner than setting up GL in the web process and keeps the GL
  // driver's buffers out of memory. Given to the view when it is made, before
  // its web process exists.
  WebKitSettings* s = webkit_settings_new_with_settings("hardware-acceleration-policy",
                                                        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
  mw->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                          mw->content, "website-policies", policies, "settings", s, nullptr));
  g_object_unref(policies);
  webkit_settings_set_enable_media_stream(s, TRUE);
  webkit_settings_set_enable_webrtc(s, TRUE);
  webkit_settings_set_enable_mediasource(s, TRUE);
  webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
  webkit_settings_set_enable_developer_extras(s, config_.developer_extras);
  webkit_settings_set_enable_write_console_messages_to_stdout(s, config_.developer_extras);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
  g_object_unref(s);

  g_signal_connect(mw->view, "permission-request", G_CALLBACK(on_permission), mw);
  g_signal_connect(mw->view, "decide-policy", G_CALLBACK(on_decide_policy), mw);
  g_signal_connect(mw->view, "context-menu", G_CALLBACK(on_context_menu), mw);
  g_signal_connect(mw->view, "load-changed", G_CALLBACK(on_load_changed), mw);

  mw->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(mw->window);
  gtk_window_set_title(win, config_.product_name.c_str());
  gtk_window_set_default_size(win, 400, 760);
  GdkGeometry hints{};
  hints.min_width = 340;
  hints.min_height = 560;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // Centred at creation where the windowing system lets a client place its
  // window (X11); a Wayland compositor places windows itself.
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(gtk_widget_get_display(mw->window))) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
#endif
  gtk_window_set_resizable(win, TRUE);
  if (g::kWindowIcon.size == 32 * 32 * 4) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(g::kWindowIcon.data, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               nullptr, nullptr);
    gtk_window_set_icon(win, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(mw->window), GTK_WIDGET(mw->view));
  // Freed last, after every other handler of the window's destruction has run:
  // those may still look at the MainWindow.
  g_signal_connect_after(mw->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                     auto* m = static_cast<MainWindow*>(d);
                     m->shell->live_.erase(m);
                     m->shell->commands().page_gone(m->page_id);
                     m->page_id = 0;
                     g_object_unref(m->content);
                     delete m;
                   }),
                   mw);

  live_.insert(mw);
  std::string p = path;
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  // The web process starts with this load. It paints on the CPU and never
  // draws with GDK's GL, so it need not load the GL driver while starting up;
  // programs the desktop opens later inherit nothing of this.
  const bool gl_chosen = g_getenv("GDK_GL") != nullptr;
  if (!gl_chosen) g_setenv("GDK_GL", "disable", TRUE);
  webkit_web_view_load_uri(mw->view, (std::string(kOrigin) + "/" + p).c_str());
  if (!gl_chosen) g_unsetenv("GDK_GL");
  gtk_widget_show_all(mw->window);
  return mw;
}

void Shell::close_window(MainWindow* w) { gtk_widget_destroy(w->window); }

void Shell::emit(MainWindow* w, const std::string& event, const json& payload) {
  json call = json::array({event, payload});
  std::string text = call.dump(-1, ' ', false, json::error_handler_t::replace);
  std::string js = "window.__ORVANTA_EMIT__ && window.__ORVANTA_EMIT__(..." + text + ")";
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::dispatch(MainWindow* w, const std::string& cmd, const json& args, Respond respond) {
  // Grants are for the page of the main window on the shell's own origin only.
  if (!own_page(w->view)) {
    respond(fail(errors::kNotOwnOrigin));
    return;
  }
  if (intercept_ && intercept_(w, cmd, args, respond)) return;
  Caller caller;
  caller.window = w;
  caller.page_id = w->page_id;
  std::uint64_t page = w->page_id;
  // Events may be sent from any thread and after the page is gone: they are
  // delivered on the main thread, only to the same page load of a live window.
  caller.emit = [this, w, page](const std::string& event, const json& payload) {
    struct Job {
      Shell* shell;
      MainWindow* w;
      std::uint64_t page;
      std::string event;
      json payload;
    };
    ReplyHub::post(hub_, [job = Job{this, w, page, event, payload}] {
      if (job.shell->live_.count(job.w) && job.w->page_id == job.page) job.shell->emit(job.w, job.event, job.payload);
    });
  };
  commands_.dispatch(cmd, args, std::move(respond), caller);
}

int run_app(Config config, const std::vector<Registration>& services) {
  g_set_prgname(config.identifier.c_str());
  g_set_application_name(config.product_name.c_str());
  // Nothing in this process draws with GDK's GL either: without it GDK does
  // not load the GL driver to choose its visuals, which took a large share of
  // the start-up. Only while starting: programs the desktop opens later
  // inherit nothing. The web view notes, as a warning, the GL it was denied;
  // that note is expected and dropped.
  const bool gl_chosen = g_getenv("GDK_GL") != nullptr;
  if (!gl_chosen) {
    g_setenv("GDK_GL", "disable", TRUE);
    g_log_set_handler(nullptr, G_LOG_LEVEL_WARNING, [](const gchar* domain, GLogLevelFlags level, const gchar* text,
                                                      gpointer) {
      if (text && g_str_has_prefix(text, "Disabled hardware acceleration because GTK failed to initialize GL")) return;
      g_log_default_handler(domain, level, text, nullptr);
    }, nullptr);
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Failed to initialize gtk backend!\n", stderr);
    return 1;
  }
  Shell shell(std::move(config), services);
  MainWindow* w = shell.open_window();
  if (!gl_chosen) g_unsetenv("GDK_GL");
  if (!w) {
    std::fputs("error while running Orvanta: could not create the main window\n", stderr);
    return 1;
  }
  g_signal_connect(w->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_main();
  return 0;
}

}  // namespace orvanta
