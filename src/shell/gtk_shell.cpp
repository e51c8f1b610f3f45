// The GTK 3 + WebKitGTK half of the shell: windows, the "app" scheme that
// serves the page, the script-message bridge, events, drag and drop, and the
// hand-over of read grants to the web extension.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "app_dirs.h"
#include "binary_server.h"
#include "build_settings.h"
#include "bridge_script.h"
#include "drag_drop.h"
#include "freed_pages.h"
#include "name_bytes.h"
#include "proxy_env.h"
#include "proxy_relay.h"
#include "read_grant.h"
#include "shell.h"

namespace sorvio::shell {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kOrigin = "app://localhost";

struct WindowRec {
  std::string label;
  std::string page;  // the configured page, path and query, without a leading "/"
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool loaded_once = false;
  std::unique_ptr<DragTracker> drag;
  bool drag_data_requested = false;
};

struct Runtime {
  AppHandle* app = nullptr;
  const WindowHooks* hooks = nullptr;
  std::string token;
  BinaryServer binary;
  std::string binary_origin;  // "http://127.0.0.1:{port}", for the page's content policy
  std::vector<WindowRec*> windows;
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  int exit_status = 0;
};

Runtime* g_rt = nullptr;
// The application as the session bus knows it (the first process only) and
// the lock on the instance file; both live as long as the process.
GtkApplication* g_instance = nullptr;
int g_instance_lock = -1;
// No GPU: the web process paints on the CPU and the display server composes in
// software too.
bool g_software_paint = false;

std::string random_token() { return random_hex(32); }

// GTK's double buffer on X11 costs the server a fresh window-sized pixmap and
// two full copies for every frame the page sends, even one that only fades a
// scrollbar: about 40 ms a frame at 1600x1000 on a software X server, the
// whole of a frame's budget. The page's frames are complete pictures, so the
// view draws straight into a window of its own.
// X11 only: on another display it returns at once.
void paint_view_directly(GtkWidget* view, gpointer) {
  GdkWindow* own = gtk_widget_get_window(view);
  // By type name: X11's own headers would clash with ours.
  if (!own || g_strcmp0(G_OBJECT_TYPE_NAME(gdk_window_get_display(own)), "GdkX11Display") != 0) return;
  if (!gdk_window_ensure_native(own)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_widget_set_double_buffered(view, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

// Painting in software, the compositor's cost follows the area it redraws: a
// scrolled list or a fading scrollbar redraws only itself, not the window.
// A WebKit without the feature keeps compositing whole frames.
void composite_only_what_changed(WebKitSettings* settings) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); i++) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), "UseDamagingInformationForCompositing") == 0)
      webkit_settings_set_feature_enabled(settings, f, TRUE);
  }
  webkit_feature_list_unref(all);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

WindowRec* window_of_view(WebKitWebView* view) {
  if (!g_rt) return nullptr;
  for (auto* w : g_rt->windows)
    if (w->view == view) return w;
  return nullptr;
}

bool is_local_uri(const char* uri) {
  if (!uri) return false;
  std::string u = uri;
  return u.rfind(std::string(kOrigin) + "/", 0) == 0 || u == kOrigin;
}

RequestOrigin origin_of(WebKitWebView* view) {
  RequestOrigin o;
  if (WindowRec* w = window_of_view(view)) o.window_label = w->label;
  o.local_page = is_local_uri(webkit_web_view_get_uri(view));
  return o;
}

void eval_in(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ---- the "app" scheme -------------------------------------------------------

void finish_with(WebKitURISchemeRequest* request, int status, const std::string& mime,
                 const std::map<std::string, std::string>& headers, GInputStream* stream, gint64 length) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", mime.c_str());
  for (auto& [k, v] : headers) soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
}

void finish_bytes(WebKitURISchemeRequest* request, int status, const std::string& mime,
                  const std::map<std::string, std::string>& headers, std::vector<uint8_t> bytes) {
  auto* heap = new std::vector<uint8_t>(std::move(bytes));
  GBytes* gb = g_bytes_new_with_free_func(heap->data(), heap->size(),
                                          [](gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }, heap);
  gint64 len = static_cast<gint64>(g_bytes_get_size(gb));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gb);
  g_bytes_unref(gb);
  finish_with(request, status, mime, headers, stream, len);
  g_object_unref(stream);
}

// A file of the application's page: the hooks' folder when a test gives one,
// else the embedded assets; a page comes with its content policy. Safe on
// any thread.
std::optional<ServedAsset> serve_page_file(const WindowHooks* hooks, const AssetRegistry* assets,
                                           const std::string& path, const std::string& binary_origin) {
  std::optional<ServedAsset> asset;
  if (hooks && hooks->serve_page) asset = hooks->serve_page(path);
  else if (assets) asset = serve_asset(*assets, path);
  if (asset) add_page_content_policy(*asset, binary_origin);
  return asset;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "/";
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  bool right_host = parsed && g_strcmp0(g_uri_get_host(parsed), "localhost") == 0;
  if (parsed) g_uri_unref(parsed);
  if (!right_host || !view || !window_of_view(view)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not allowed");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  AppHandle* app = g_rt->app;
  g_object_ref(request);
  const WindowHooks* hooks = g_rt->hooks;
  app->spawn([app, request, path, hooks, origin = g_rt->binary_origin] {
    std::optional<ServedAsset> asset = serve_page_file(hooks, app->context().assets, path, origin);
    app->run_on_main([request, asset = std::move(asset)]() mutable {
      if (!asset) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
      } else {
        finish_bytes(request, 200, asset->mime, {}, std::move(asset->bytes));
      }
      g_object_unref(request);
    });
  });
}

// ---- the bridge ---------------------------------------------------------------

// Answers wait here and reach each page in one script per turn of the main
// loop, so a burst of calls costs one evaluation, not one each.
struct PendingReplies {
  std::string script;
};
std::map<WebKitWebView*, PendingReplies> g_pending_replies;
bool g_reply_flush_scheduled = false;

gboolean flush_replies(gpointer) {
  g_reply_flush_scheduled = false;
  auto pending = std::move(g_pending_replies);
  g_pending_replies.clear();
  for (auto& [view, p] : pending) {
    eval_in(view, p.script + "})(window.__SORVIO_BRIDGE_IN__)");
    g_object_unref(view);
  }
  return G_SOURCE_REMOVE;
}

void drop_pending_replies(WebKitWebView* view) {
  if (auto it = g_pending_replies.find(view); it != g_pending_replies.end()) {
    g_object_unref(it->first);
    g_pending_replies.erase(it);
  }
}

// Each page a view shows has its own call numbers: an answer meant for a page
// whose web process died must not settle the new page's call of that number.
constexpr const char* kPageLife = "sorvio-page-life";
guint page_life(WebKitWebView* view) { return GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(view), kPageLife)); }

void queue_reply(WebKitWebView* view, int64_t id, bool ok, const std::string& value_js) {
  auto [it, fresh] = g_pending_replies.try_emplace(view);
  if (fresh) {
    g_object_ref(view);
    it->second.script = "(function(r){";
  }
  it->second.script += "r.reply(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," + value_js + ");";
  if (!g_reply_flush_scheduled) {
    g_reply_flush_scheduled = true;
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, flush_replies, nullptr, nullptr);
  }
}

// ---- the fast read path -----------------------------------------------------------
// fs|read_grant is judged and prepared by the fs service like any command;
// its answer (an open span) is then handed to this page's web extension
// with a fresh one-time id, and the page gets only the id.

void send_read_grant(AppHandle* app, WebKitWebView* view, const ResponderPtr& outer, bool ok, const std::string& payload) {
  if (!ok) return outer->reject(payload);
  Json j = Json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("span")) return outer->resolve(nullptr);  // the page uses the binary path
  auto rid = static_cast<uint32_t>(j.value("span", 0));
  auto span = app->resources().get_as<ReadSpan>(rid);
  app->resources().close(rid);
  if (!span) return outer->reject("读取文件失败");
  if (!window_of_view(view)) return outer->reject("窗口已关闭");
  GError* err = nullptr;
  GUnixFDList* fds = g_unix_fd_list_new();
  if (g_unix_fd_list_append(fds, span->fd, &err) < 0) {
    outer->reject(std::string("读取文件失败：") + (err ? err->message : ""));
    if (err) g_error_free(err);
    g_object_unref(fds);
    return;
  }
  struct Ctx {
    ResponderPtr outer;
    std::string id;
    bool handle;  // a handle's position has moved already: no second try
  };
  auto* ctx = new Ctx{outer, random_token(), span->path.empty()};
  // A GVariant text must be UTF-8, and a file name need not be: the path
  // goes in the page's form, which is.
  std::string path = namebytes::to_page(span->path);
  WebKitUserMessage* msg = webkit_user_message_new_with_fd_list(
      kReadGrantMessage,
      g_variant_new("(sstt)", ctx->id.c_str(), path.c_str(), static_cast<guint64>(span->offset),
                    static_cast<guint64>(span->length)),
      fds);
  g_object_unref(fds);
  webkit_web_view_send_message_to_page(
      view, msg, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        GError* e = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(src), res, &e);
        GVariant* stored = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        if (stored && g_variant_is_of_type(stored, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(stored)) {
          c->outer->resolve(c->id);
        } else {
          std::string why = e ? e->message : "not stored";
          std::fprintf(stderr, "read grant not delivered to the page: %s\n", why.c_str());
          if (c->handle) c->outer->reject("读取文件失败：" + why);
          else c->outer->resolve(nullptr);
        }
        if (e) g_error_free(e);
        if (reply) g_object_unref(reply);
        delete c;
      },
      ctx);
}

ResponderPtr read_grant_responder(WebKitWebView* view, ResponderPtr outer) {
  AppHandle* app = g_rt->app;
  g_object_ref(view);
  return std::make_shared<Responder>([app, view, outer](bool ok, std::string payload) {
    app->run_on_main([app, view, outer, ok, payload = std::move(payload)] {
      send_read_grant(app, view, outer, ok, payload);
      g_object_unref(view);
    });
  });
}

// The extension's folder next to the executable, or "" (the page then reads
// over the binary path only).
std::string web_extension_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  for (const char* rel : {kBuildWebExtensionDir, SORVIO_INSTALLED_WEBEXT_DIR}) {
    auto dir = (exe.parent_path() / rel).lexically_normal();
    if (std::filesystem::is_regular_file(dir / kWebExtensionFile, ec)) return dir.string();
  }
  return "";
}

void handle_call(WindowRec* rec, PageCall& call) {
  int64_t id = call.id;
  WebKitWebView* view = rec->view;
  g_object_ref(view);
  AppHandle* app = g_rt->app;
  guint life = page_life(view);
  auto responder = std::make_shared<Responder>([app, view, id, life](bool ok, std::string payload) {
    std::string value_js = ok ? std::move(payload) : Json(payload).dump(-1, ' ', false, Json::error_handler_t::replace);
    app->run_on_main([view, id, ok, life, value_js = std::move(value_js)] {
      // A view whose window is gone gets no answer.
      if (page_life(view) == life && window_of_view(view)) queue_reply(view, id, ok, value_js);
      g_object_unref(view);
    });
  });
  if (!call.refusal.empty()) return responder->reject(call.refusal);
  InvokeRequest req;
  req.command = std::move(call.command);
  req.args = std::move(call.args);
  req.responder = req.command == "plugin:fs|read_grant" ? read_grant_responder(view, responder) : responder;
  if (g_rt->hooks && g_rt->hooks->command && g_rt->hooks->command(*app, view, req.command, req.args, responder))
    return;
  app->dispatch(origin_of(view), std::move(req));
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer user_data) {
  auto* rec = static_cast<WindowRec*>(user_data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto calls = parse_page_message(text, g_rt->token);
  g_free(text);
  if (!calls) return;
  for (PageCall& call : *calls) handle_call(rec, call);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  // The window only ever shows the application's own page.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_local_uri(uri)) {
    std::string u = uri ? uri : "";
    if (u.rfind("about:", 0) == 0 && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// ---- drag and drop ---------------------------------------------------------------

// Each handler feeds the window's tracker and lets the web view go on with
// its own handling (FALSE).
void drag_data_arrived(WindowRec* rec, const std::string& uri_list) {
  if (rec->drag) rec->drag->data(uri_list);
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer user_data) {
  auto* rec = static_cast<WindowRec*>(user_data);
  if (!rec->drag) return FALSE;
  rec->drag->motion();
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  if (!rec->drag_data_requested && g_list_find(gdk_drag_context_list_targets(context), uri_list)) {
    rec->drag_data_requested = true;
    gtk_drag_get_data(widget, context, uri_list, time);
  }
  return FALSE;
}

void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user_data) {
  auto* rec = static_cast<WindowRec*>(user_data);
  if (!data || gtk_selection_data_get_length(data) < 0) return;
  if (gtk_selection_data_get_target(data) != gdk_atom_intern_static_string("text/uri-list")) return;
  const guchar* bytes = gtk_selection_data_get_data(data);
  int len = gtk_selection_data_get_length(data);
  drag_data_arrived(rec, std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(len)));
}

void drag_left(WindowRec* rec) {
  if (!rec->drag) return;
  rec->drag->leave();
  rec->drag_data_requested = false;
  // A drop, if one comes, arrives right after the leave.
  g_timeout_add(
      80,
      [](gpointer p) -> gboolean {
        auto* r = static_cast<WindowRec*>(p);
        for (auto* w : g_rt ? g_rt->windows : std::vector<WindowRec*>{})
          if (w == r && r->drag) r->drag->settle_leave();
        return G_SOURCE_REMOVE;
      },
      rec);
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer user_data) { drag_left(static_cast<WindowRec*>(user_data)); }

void drag_dropped(WindowRec* rec) {
  if (rec->drag) rec->drag->drop();
  rec->drag_data_requested = false;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer user_data) {
  drag_dropped(static_cast<WindowRec*>(user_data));
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer user_data) {
  auto* rec = static_cast<WindowRec*>(user_data);
  if (event != WEBKIT_LOAD_FINISHED || rec->loaded_once) return;
  rec->loaded_once = true;
  if (g_rt->hooks && g_rt->hooks->page_loaded) g_rt->hooks->page_loaded(*g_rt->app, view);
}

// The web process died (a crash, the system's memory killer, a kill): the
// window would keep its last frame and take no input. The page starts again
// and is told why in its address; what the old page left running natively
// (an apply's crash record, say) is found by the new one as after a restart.
void load_first_page(WebKitWebView* view, const std::string& page, const std::string& uri);

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer user_data) {
  auto* rec = static_cast<WindowRec*>(user_data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "the page's web process ended (%s); loading the page again\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  g_object_set_data(G_OBJECT(view), kPageLife, GUINT_TO_POINTER(page_life(view) + 1));
  drop_pending_replies(view);
  rec->loaded_once = false;
  std::string flag = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "recovered=memory" : "recovered=crash";
  std::string page = rec->page + (rec->page.find('?') == std::string::npos ? "?" : "&") + flag;
  load_first_page(view, page, std::string(kOrigin) + "/" + page);
}

// ---- windows -------------------------------------------------------------------

// The page's requests take the proxy the native half takes, read from the
// environment in the same one way: the system's resolver reads the variables
// otherwise (all_proxy, "host:port", spaces, no_proxy) and would send this
// machine's addresses (the binary path, whose addresses carry its secret and
// the file's path, and Ollama on loopback) through the proxy. Without proxy
// variables the system's own settings stay.
// An HTTP proxy with credentials is reached through a relay that adds them
// to every request from its first byte (see proxy_relay.h).
void apply_proxy_environment(WebKitWebsiteDataManager* mgr) {
  PageProxySettings page = ProxyEnvironment::process().page_settings([](const ProxyServer& p) {
    // Kept for the whole run: the web view may open a connection any time.
    static auto* relays = new std::map<std::string, std::unique_ptr<ProxyRelay>>;
    auto& relay = (*relays)[p.uri()];
    if (!relay) relay = ProxyRelay::start(p);
    return relay ? relay->uri() : std::string();
  });
  if (page.mode == PageProxySettings::Mode::System) return;
  if (page.mode == PageProxySettings::Mode::None) {
    webkit_website_data_manager_set_network_proxy_settings(mgr, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  std::vector<const char*> hosts;
  for (auto& h : page.ignore_hosts) hosts.push_back(h.c_str());
  hosts.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      page.default_proxy.empty() ? nullptr : page.default_proxy.c_str(), hosts.data());
  for (auto& [scheme, uri] : page.scheme)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
  webkit_website_data_manager_set_network_proxy_settings(mgr, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

WebKitWebContext* make_context(const AppDirs& dirs) {
  WebKitWebsiteDataManager* mgr = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(
      WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", dirs.webview_data.c_str(), "base-cache-directory",
      dirs.webview_cache.c_str(), nullptr));
  apply_proxy_environment(mgr);
  WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  webkit_web_context_register_uri_scheme(ctx, kScheme, on_scheme_request, nullptr, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  std::string ext_dir = web_extension_dir();
  if (!ext_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(ctx, ext_dir.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(
        ctx, g_variant_new("(ss)", (std::string(kOrigin) + "/").c_str(), kFastReadProtocol));
  }
  return ctx;
}

void on_window_destroy(GtkWidget*, gpointer user_data) {
  auto* rec = static_cast<WindowRec*>(user_data);
  // The view can outlive its window: a command in flight holds it, and it
  // still hears from its web process, its drags and its page. Nothing it
  // emits from now on may reach this record, and no answer is sent to it.
  g_signal_handlers_disconnect_by_data(rec->view, rec);
  if (WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(rec->view))
    g_signal_handlers_disconnect_by_data(ucm, rec);
  drop_pending_replies(rec->view);
  auto& ws = g_rt->windows;
  ws.erase(std::remove(ws.begin(), ws.end(), rec), ws.end());
  delete rec;
  if (ws.empty() && g_rt->loop) g_main_loop_quit(g_rt->loop);
}

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer) {
  // ExitRequested is reported when the last window is asked to close.
  return FALSE;
}

// The first page comes with the load itself. Fetched through the scheme,
// about one start in four painted its first frame 300-450 ms late (WebKitGTK
// 2.50 painting on the CPU); a page loaded from bytes under the same address
// never did. Reloads and every other file still come through the scheme.
void load_first_page(WebKitWebView* view, const std::string& page, const std::string& uri) {
  std::string path = "/" + page.substr(0, page.find_first_of("?#"));
  std::optional<ServedAsset> asset = serve_page_file(g_rt->hooks, g_rt->app->context().assets, path, g_rt->binary_origin);
  if (!asset || asset->mime.rfind("text/html", 0) != 0) {
    webkit_web_view_load_uri(view, uri.c_str());
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  webkit_web_view_load_bytes(view, bytes, "text/html", "UTF-8", uri.c_str());
  g_bytes_unref(bytes);
}

void create_window(WebKitWebContext* ctx, const config::WindowConfig& wc, bool developer_extras) {
  auto* rec = new WindowRec;
  rec->label = wc.label;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = win;
  gtk_window_set_title(GTK_WINDOW(win), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(wc.width), static_cast<int>(wc.height));
  gtk_window_set_resizable(GTK_WINDOW(win), wc.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), wc.decorations);
  gtk_window_set_deletable(GTK_WINDOW(win), wc.closable);
  gtk_window_set_keep_above(GTK_WINDOW(win), wc.always_on_top);
  gtk_window_set_keep_below(GTK_WINDOW(win), wc.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), wc.skip_taskbar);
  gtk_widget_set_name(win, wc.label.c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script =
      replace_all(replace_all(kBridgeScript, "@TOKEN@", g_rt->token), "@BINARY_BASE@", g_rt->binary.base_url());
  const char* allow[] = {"app://localhost/*", nullptr};
  WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  g_signal_connect(ucm, "script-message-received::sorvio", G_CALLBACK(on_script_message), rec);
  webkit_user_content_manager_register_script_message_handler(ucm, "sorvio");

  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-javascript", wc.javascript_enabled, "enable-webgl", TRUE, "enable-media", TRUE,
      "media-playback-requires-user-gesture", FALSE, "enable-developer-extras", developer_extras ? TRUE : FALSE,
      "enable-write-console-messages-to-stdout", developer_extras ? TRUE : FALSE, "allow-file-access-from-file-urls", FALSE,
      "allow-universal-access-from-file-urls", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);
  if (g_software_paint) composite_only_what_changed(settings);
  WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager",
                                                     ucm, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(ucm);
  rec->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), rec);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), rec);
  if (wc.drag_drop_enabled) {
    AppHandle* app = g_rt->app;
    rec->drag = std::make_unique<DragTracker>([app](const Json& payload) { app->emit(kDragDropEvent, payload); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), rec);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), rec);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), rec);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), rec);
  }
  if (g_software_paint) g_signal_connect_after(view, "realize", G_CALLBACK(paint_view_directly), nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), rec);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), rec);
  g_rt->windows.push_back(rec);

  std::string page = wc.url;
  while (!page.empty() && page.front() == '/') page.erase(page.begin());
  rec->page = page;
  std::string uri = std::string(kOrigin) + "/" + page;
  load_first_page(view, page, uri);
  if (wc.maximized) gtk_window_maximize(GTK_WINDOW(win));
  if (wc.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  if (wc.visible) gtk_widget_show_all(win);
  if (wc.focus) gtk_window_present(GTK_WINDOW(win));
}

}  // namespace

int run_event_loop(AppHandle& app, const RunCallback& run_callback, const WindowHooks* hooks) {
  Runtime rt;
  rt.app = &app;
  rt.hooks = hooks;
  rt.token = random_token();
  rt.main_thread = std::this_thread::get_id();
  g_rt = &rt;

  app.on_main_thread = [] { return g_rt && std::this_thread::get_id() == g_rt->main_thread; };
  app.main_poster = [](std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    // Always queued for the main loop. g_main_context_invoke would run the job
    // on the calling worker whenever the main thread is not iterating the
    // loop (as in the exit sequence), and WebKit aborts when called from any
    // thread but the main one.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  };
  app.event_sink = [](const std::string& event, const std::string& payload_json) {
    std::string script = "window.__SORVIO_BRIDGE_IN__&&window.__SORVIO_BRIDGE_IN__.emit(" + Json(event).dump() + "," +
                         payload_json + ")";
    for (auto* w : g_rt->windows) eval_in(w->view, script);
  };
  app.exit_requester = [] {
    // Closing the windows ends the loop through their destroy handlers. Not
    // at idle priority: while the page animates (a row's spinner), the frame
    // clock keeps higher sources ready and an idle job would never run.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
          auto ws = g_rt->windows;
          if (ws.empty() && g_rt->loop) g_main_loop_quit(g_rt->loop);
          for (auto* w : ws) gtk_widget_destroy(w->window);
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  };

  AppDirs dirs = app_dirs(app.context().config.identifier);
  g_mkdir_with_parents(dirs.webview_data.c_str(), 0700);
  g_mkdir_with_parents(dirs.webview_cache.c_str(), 0700);
  WebKitWebContext* ctx = make_context(dirs);

  const config::Icon& icon = app.context().default_icon;
  if (icon.rgba && icon.size == static_cast<size_t>(icon.width) * icon.height * 4) {
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                             static_cast<int>(icon.height), static_cast<int>(icon.width) * 4, nullptr,
                                             nullptr);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }

  if (!rt.binary.start(app, kOrigin))
    Builder::fatal("error while building the application: the binary path cannot listen on 127.0.0.1");
  rt.binary_origin = rt.binary.base_url().substr(0, rt.binary.base_url().find('/', std::string("http://").size()));
  rt.loop = g_main_loop_new(nullptr, FALSE);
  // A logout, a shutdown or a kill ends the application the way closing its
  // window does: the exit sequence runs and the engine is stopped.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer p) -> gboolean {
          static_cast<AppHandle*>(p)->exit();
          return G_SOURCE_CONTINUE;
        },
        &app);
  for (const auto& wc : app.context().config.windows)
    if (wc.create) create_window(ctx, wc, hooks && hooks->developer_extras);
  if (hooks && hooks->loop_ready) hooks->loop_ready(app);
  run_callback(app, RunEvent::Ready);
  g_main_loop_run(rt.loop);
  if (hooks && hooks->loop_ended) hooks->loop_ended(app);

  // Exit sequence: services first, then the application's callback.
  run_callback(app, RunEvent::ExitRequested);
  for (auto& s : app.services()) s->on_exit(app);
  run_callback(app, RunEvent::Exit);
  rt.binary.stop();
  g_main_loop_unref(rt.loop);
  rt.loop = nullptr;
  g_object_unref(ctx);
  app.event_sink = nullptr;
  int status = rt.exit_status;
  g_rt = nullptr;
  return status;
}

namespace {

// A later start asked for the window: the first one comes forward.
void on_instance_activate(GApplication*, gpointer) {
  if (!g_rt || g_rt->windows.empty()) return;
  GtkWindow* win = GTK_WINDOW(g_rt->windows.front()->window);
  gtk_widget_show(GTK_WIDGET(win));
  gtk_window_deiconify(win);
  gtk_window_present(win);
}

// Takes the lock on the instance file; false when another process holds it.
// A restarted program waits for it a while: a child of the old program may
// still hold the file between its fork and its exec.
bool take_instance_lock(const std::string& data_dir) {
  g_mkdir_with_parents(data_dir.c_str(), 0700);
  std::string path = data_dir + "/instance.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // A folder that cannot hold the lock must not keep the user out.
    std::fprintf(stderr, "cannot open the instance lock %s: %s\n", path.c_str(), std::strerror(errno));
    return true;
  }
  bool restarted = g_getenv(kRestartedEnv) != nullptr;
  g_unsetenv(kRestartedEnv);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(restarted ? 10 : 0);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      g_instance_lock = fd;
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::fprintf(stderr, "cannot lock %s: %s\n", path.c_str(), std::strerror(errno));
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    g_usleep(50 * 1000);
  }
  ::close(fd);
  return false;
}

}  // namespace

InstanceClaim claim_instance(const std::string& app_id, const std::string& data_dir) {
#if GLIB_CHECK_VERSION(2, 74, 0)
  GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
#else
  GtkApplication* app = gtk_application_new(app_id.c_str(), G_APPLICATION_FLAGS_NONE);
#endif
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &err)) {
    // No session bus: the lock alone keeps a second process out.
    std::fprintf(stderr, "cannot register on the session bus: %s\n", err ? err->message : "unknown error");
    if (err) g_error_free(err);
    g_object_unref(app);
    app = nullptr;
  } else if (g_application_get_is_remote(G_APPLICATION(app))) {
    g_application_activate(G_APPLICATION(app));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(app);
    return InstanceClaim::Handed;
  } else {
    g_signal_connect(app, "activate", G_CALLBACK(on_instance_activate), nullptr);
    g_instance = app;
  }
  if (!take_instance_lock(data_dir)) {
    std::fprintf(stderr, "another window of the application is already running for this user (%s/instance.lock is held); "
                         "this start ends\n", data_dir.c_str());
    return InstanceClaim::Busy;
  }
  return InstanceClaim::First;
}

void release_instance() {
  if (g_instance) {
    // Released by hand: the bus may see the old connection close only after
    // the new program has asked for the name.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(g_instance))) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", g_application_get_application_id(G_APPLICATION(g_instance))), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
    }
  }
  if (g_instance_lock >= 0) {
    ::close(g_instance_lock);
    g_instance_lock = -1;
  }
}

void set_exit_status(int status) {
  if (g_rt) g_rt->exit_status = status;
}

void drive_drag(WebKitWebView* view, const std::string& step, const std::string& uri_list) {
  WindowRec* rec = g_rt ? window_of_view(view) : nullptr;
  if (!rec) return;
  if (step == "motion" && rec->drag) rec->drag->motion();
  else if (step == "data") drag_data_arrived(rec, uri_list);
  else if (step == "leave") drag_left(rec);
  else if (step == "drop") drag_dropped(rec);
}

void eval_in_page(WebKitWebView* view, const std::string& script) { eval_in(view, script); }

namespace {

bool has_gpu_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  return false;
}

}  // namespace

bool platform_init(std::string& error) {
  // Without a GPU the web process's GPU painting runs on Mesa's software
  // rasterizer: tens of MiB of textures and glyph atlases per window and no
  // faster than painting on the CPU. Set before the web process starts (it
  // inherits the environment); a value the user set wins.
  const char* software_gl = g_getenv("LIBGL_ALWAYS_SOFTWARE");
  g_software_paint = !has_gpu_render_node() || (software_gl && g_strcmp0(software_gl, "0") != 0);
  if (g_software_paint) {
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    keep_freed_pages_longer();
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    error = "cannot open display";
    return false;
  }
  return true;
}

}  // namespace sorvio::shell
