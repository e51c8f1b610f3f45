// Test harness: the application itself, plus a script run in its page after
// load whose report (harness_done) is printed on standard output. Everything
// here reaches the window through its hooks; none of it is in the shipped
// program.
//   sorvio_harness --eval script.js [--assets dir] [--arg text] [--timeout ms]
//                  [--page "index.html?flags"] [--size WIDTHxHEIGHT]
//                  [--update-endpoint url --update-pubkey base64]
//                  [--engine-hub url --engine-package url --engine-pubkey base64]
// Page scripts can also send real input through the X server (harness_click,
// harness_key), as a user's mouse and keyboard would, and hold one of the
// page's own calls back (harness_hold, harness_held, harness_release), so
// that the page waits at a known point of its work however fast it runs.
// The update and engine options aim the self-update service and the engine
// downloads at test servers, as a build with other deployment settings would.
#include <execinfo.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "src/main/app.h"
#include "src/shell/assets.h"
#include "src/shell/fs_ops.h"
#include "support/real_input.h"

using namespace sorvio;
using shell::AppHandle;
using shell::Json;
using shell::ResponderPtr;
using shell::ServedAsset;

namespace {

constexpr uint64_t kMaxHarnessFile = 256ull << 20;  // test page files and scripts

struct Options {
  std::string assets_dir;   // serve the page from this folder instead of the registry
  std::string eval_script;  // run this script in the page after it loads
  std::string arg;          // handed to the script as HARNESS_ARG
  int timeout_ms = 60000;
  std::string update_endpoint, update_pubkey;
  std::string engine_hub, engine_package, engine_pubkey;
};

// The page from a folder (the test page build) instead of the embedded assets.
std::optional<ServedAsset> serve_from_folder(const std::string& dir, const std::vector<std::string>& keys,
                                             std::string_view path) {
  auto key = shell::resolve_asset_key(
      [&](std::string_view k) { return std::binary_search(keys.begin(), keys.end(), std::string(k)); }, path);
  if (!key) return std::nullopt;
  std::string text;
  if (shell::fsops::read_whole_file(dir + *key, text, kMaxHarnessFile)) return std::nullopt;
  std::vector<uint8_t> bytes(text.begin(), text.end());
  std::string mime = shell::mime_type_for(*key);
  if (mime.rfind("text/", 0) == 0 || mime == "application/json") mime += ";charset=utf-8";
  return ServedAsset{*key, mime, std::move(bytes)};
}

// Prints the run's report and ends the application with `status`.
void harness_finish(AppHandle& app, int status, const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  shell::set_exit_status(status);
  app.exit();
}

bool g_post_after_loop = false;

// The page call harness_hold asked for: the first call of `command` whose
// path lies below `under` waits, unanswered, until harness_release hands it on.
struct Hold {
  bool armed = false;
  std::string command, under;
  std::optional<shell::InvokeRequest> call;
  shell::RequestOrigin origin;
} g_hold;

// Takes the page's call when it is the one to hold.
bool hold_call(AppHandle& app, WebKitWebView* view, const std::string& cmd, const Json& args, ResponderPtr responder) {
  if (!g_hold.armed || g_hold.call || cmd != g_hold.command) return false;
  auto path = shell::str_arg(args, "path");
  if (!path || path->rfind(g_hold.under, 0) != 0) return false;
  g_hold.call = shell::InvokeRequest{cmd, args, std::move(responder)};
  // As the shell dispatches it: from the harness's one window and its own page.
  const char* uri = webkit_web_view_get_uri(view);
  g_hold.origin = {app.context().config.windows.front().label, uri && g_str_has_prefix(uri, "app://localhost/")};
  return true;
}

// A key press and release delivered to a toplevel as the toolkit delivers
// the keyboard's: to its focus widget, through its key bindings.
void send_key(GtkWidget* toplevel, guint keyval) {
  GdkWindow* win = gtk_widget_get_window(toplevel);
  GdkDisplay* display = gtk_widget_get_display(toplevel);
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(win));
    ev->key.send_event = TRUE;
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.keyval = keyval;
    // The text the key types, as a real key event carries it.
    gunichar ch = gdk_keyval_to_unicode(keyval);
    gchar text[8] = {0};
    if (ch >= 0x20) g_unichar_to_utf8(ch, text);
    ev->key.string = g_strdup(text);
    ev->key.length = static_cast<gint>(strlen(text));
    if (n > 0) {
      ev->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
      ev->key.group = static_cast<guint8>(keys[0].group);
    }
    gdk_event_set_device(ev, keyboard);
    gtk_main_do_event(ev);
    gdk_event_free(ev);
  }
  g_free(keys);
}

// What a file chooser would answer right now: the selected files, or for a
// save chooser its one file.
std::vector<std::string> chooser_answer(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    if (gchar* f = gtk_file_chooser_get_filename(chooser)) {
      out.emplace_back(f);
      g_free(f);
    }
    return out;
  }
  GSList* files = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = files; l; l = l->next) {
    out.emplace_back(static_cast<const char*>(l->data));
    g_free(l->data);
  }
  g_slist_free(files);
  return out;
}

// Puts the wanted paths into a chooser: a save chooser gets its folder and
// name, any other the files selected (GTK applies a selection only once it
// has listed the file's folder, in the background).
void choose_in(GtkFileChooser* chooser, const std::vector<std::string>& paths) {
  if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    if (paths.empty()) return;
    gchar* dir = g_path_get_dirname(paths[0].c_str());
    gchar* base = g_path_get_basename(paths[0].c_str());
    gtk_file_chooser_set_current_folder(chooser, dir);
    gtk_file_chooser_set_current_name(chooser, base);
    g_free(dir);
    g_free(base);
    return;
  }
  if (paths.empty()) return;
  gtk_file_chooser_unselect_all(chooser);
  for (const std::string& p : paths) gtk_file_chooser_select_filename(chooser, p.c_str());
}

// Presses 「选择」 once the chooser holds exactly `want` (with no paths given,
// once it holds anything: its current folder), then answers the page's call
// with what the chooser answered. A chooser that never gets there within the
// time allowed is cancelled and the call fails, naming what it held.
void accept_when_held(GtkWidget* dialog, std::vector<std::string> want, gint64 allowed_ms, Json info,
                      ResponderPtr responder) {
  constexpr guint kPollMs = 25;
  constexpr gint64 kReselectUs = G_USEC_PER_SEC;
  struct Wait {
    GtkWidget* dialog;
    std::vector<std::string> want;
    Json info;
    ResponderPtr responder;
    gint64 started, last_select, allowed_us;
  };
  std::sort(want.begin(), want.end());
  gint64 now = g_get_monotonic_time();
  auto* w = new Wait{dialog, std::move(want), std::move(info), std::move(responder), now, now, allowed_ms * 1000};
  g_object_ref(dialog);
  choose_in(GTK_FILE_CHOOSER(dialog), w->want);
  g_timeout_add(
      kPollMs,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Wait*>(p);
        auto* chooser = GTK_FILE_CHOOSER(w->dialog);
        auto finish = [w] {
          g_object_unref(w->dialog);
          delete w;
          return G_SOURCE_REMOVE;
        };
        if (!gtk_widget_get_visible(w->dialog)) {
          w->responder->reject("the chooser closed before 「选择」 was pressed");
          return finish();
        }
        std::vector<std::string> held = chooser_answer(chooser);
        std::sort(held.begin(), held.end());
        bool ready = w->want.empty() ? !held.empty() : held == w->want;
        gint64 now = g_get_monotonic_time();
        if (ready) {
          w->info["chose"] = held;
          w->info["waitedMs"] = (now - w->started) / 1000;
          gtk_dialog_response(GTK_DIALOG(w->dialog), GTK_RESPONSE_ACCEPT);
          w->responder->resolve(w->info);
          return finish();
        }
        if (now - w->started > w->allowed_us) {
          gchar* folder = gtk_file_chooser_get_current_folder(chooser);
          std::string text = "the chooser never held " + Json(w->want).dump() + " within " +
                             std::to_string(w->allowed_us / 1000) + " ms: it held " + Json(held).dump() +
                             " in " + (folder ? folder : "no folder") + "; cancelled it";
          g_free(folder);
          gtk_dialog_response(GTK_DIALOG(w->dialog), GTK_RESPONSE_CANCEL);
          w->responder->reject(text);
          return finish();
        }
        // A selection made while the chooser still listed another folder may be dropped: make it again.
        if (now - w->last_select > kReselectUs) {
          w->last_select = now;
          choose_in(chooser, w->want);
        }
        return G_SOURCE_CONTINUE;
      },
      w);
}

bool harness_command(AppHandle& app, WebKitWebView* view, const std::string& cmd, const Json& args,
                     ResponderPtr responder) {
  if (cmd.rfind("harness_", 0) != 0) return hold_call(app, view, cmd, args, std::move(responder));
  if (cmd == "harness_done") {
    responder->resolve(nullptr);
    harness_finish(app, 0, args.dump());
  } else if (cmd == "harness_log") {
    std::fprintf(stderr, "[page] %s\n", args.value("text", std::string()).c_str());
    responder->resolve(nullptr);
  } else if (cmd == "harness_hold") {
    g_hold = Hold{true, args.value("command", std::string()), args.value("under", std::string()), std::nullopt, {}};
    responder->resolve(nullptr);
  } else if (cmd == "harness_held") {
    responder->resolve({{"held", g_hold.call.has_value()},
                        {"path", g_hold.call ? g_hold.call->args.value("path", std::string()) : std::string()}});
  } else if (cmd == "harness_release") {
    bool held = g_hold.call.has_value();
    if (held) app.dispatch(g_hold.origin, std::move(*g_hold.call));
    g_hold = Hold{};
    responder->resolve({{"released", held}});
  } else if (cmd == "harness_post_after_loop") {
    // Once the loop has ended, a worker hands the main thread a job, as a
    // command finishing during the exit sequence does.
    g_post_after_loop = true;
    responder->resolve(nullptr);
  } else if (cmd == "harness_snapshot") {
    struct Ctx {
      ResponderPtr responder;
      std::string path;
    };
    auto* ctx = new Ctx{responder, args.value("path", std::string())};
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          GError* err = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          if (!surface) {
            c->responder->reject(err ? err->message : "snapshot failed");
            if (err) g_error_free(err);
          } else {
            cairo_surface_write_to_png(surface, c->path.c_str());
            c->responder->resolve({{"width", cairo_image_surface_get_width(surface)},
                                   {"height", cairo_image_surface_get_height(surface)}});
            cairo_surface_destroy(surface);
          }
          delete c;
        },
        ctx);
  } else if (cmd == "harness_screen") {
    // What the display server shows of the view right now, read back from it:
    // unlike a snapshot, which WebKit paints afresh, this is the picture the
    // user sees, stale parts and all.
    GtkWidget* w = GTK_WIDGET(view);
    GdkWindow* own = gtk_widget_get_window(w);
    GdkPixbuf* pb = own ? gdk_pixbuf_get_from_window(own, 0, 0, gtk_widget_get_allocated_width(w),
                                                      gtk_widget_get_allocated_height(w))
                        : nullptr;
    GError* err = nullptr;
    if (!pb) {
      responder->reject("the view is not on screen");
    } else if (!gdk_pixbuf_save(pb, args.value("path", std::string()).c_str(), "png", &err, nullptr)) {
      responder->reject(err ? err->message : "cannot save the picture");
    } else {
      responder->resolve({{"width", gdk_pixbuf_get_width(pb)}, {"height", gdk_pixbuf_get_height(pb)}});
    }
    if (err) g_error_free(err);
    if (pb) g_object_unref(pb);
  } else if (cmd == "harness_click" || cmd == "harness_key") {
    // Real input through the X server, not events made in the page: the
    // click lands on whatever the window shows at that point right then.
    bool sent = cmd == "harness_click"
                    ? testinput::click(GTK_WIDGET(view), args.value("x", 0), args.value("y", 0), args.value("count", 1))
                    : testinput::key(GTK_WIDGET(view), args.value("key", std::string("Return")));
    if (sent) responder->resolve(nullptr);
    else responder->reject("real input needs an X11 window");
  } else if (cmd == "harness_drag") {
    // Drives the same handlers the toolkit's drag signals call, with the
    // uri-list a drop would carry (an XDND drop cannot be synthesised here).
    for (const Json& step : args.value("steps", Json::array()))
      shell::drive_drag(view, step.value("type", std::string()), step.value("uriList", std::string()));
    responder->resolve(nullptr);
  } else if (cmd == "harness_dialog") {
    // Answers the open native dialog as a user would.
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_DIALOG(l->data) && g_object_get_data(G_OBJECT(l->data), "sorvio-dialog") &&
          gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    g_list_free(all);
    if (!found) {
      responder->resolve({{"found", false}});
      return true;
    }
    Json info = {{"found", true}, {"title", gtk_window_get_title(GTK_WINDOW(found)) ? gtk_window_get_title(GTK_WINDOW(found)) : ""}};
    std::string action = args.value("action", std::string("cancel"));
    if (GTK_IS_FILE_CHOOSER(found)) {
      auto* chooser = GTK_FILE_CHOOSER(found);
      info["action"] = static_cast<int>(gtk_file_chooser_get_action(chooser));
      info["multiple"] = static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser));
      Json filters = Json::array();
      GSList* fl = gtk_file_chooser_list_filters(chooser);
      for (GSList* l = fl; l; l = l->next) filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(l->data)) ?: "");
      g_slist_free(fl);
      info["filters"] = filters;
      GtkFileChooserAction kind = gtk_file_chooser_get_action(chooser);
      // Only a save chooser has a name box to read.
      if (gchar* name = kind == GTK_FILE_CHOOSER_ACTION_SAVE ? gtk_file_chooser_get_current_name(chooser) : nullptr) {
        info["currentName"] = name;
        g_free(name);
      }
      if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
        info["currentFolder"] = folder;
        g_free(folder);
      }
      GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(found), GTK_RESPONSE_ACCEPT);
      info["acceptSensitive"] = accept && gtk_widget_is_sensitive(accept);
      if (GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(found))) {
        info["focus"] = G_OBJECT_TYPE_NAME(focus);
        if (GTK_IS_ENTRY(focus)) info["typed"] = gtk_entry_get_text(GTK_ENTRY(focus));
      }
      if (action == "type") {
        // Keys as a user types them, then Enter; the dialog answers by itself.
        std::string text = args.value("text", std::string());
        for (const gchar* c = text.c_str(); *c; c = g_utf8_next_char(c)) send_key(found, gdk_unicode_to_keyval(g_utf8_get_char(c)));
        send_key(found, GDK_KEY_Return);
        responder->resolve(info);
        return true;
      }
      if (action == "look") {
        responder->resolve(info);
        return true;
      }
      if (action == "accept") {
        std::vector<std::string> want;
        if (kind == GTK_FILE_CHOOSER_ACTION_SAVE) {
          if (args.contains("path")) want.push_back(args.value("path", std::string()));
        } else {
          for (const Json& p : args.value("paths", Json::array())) want.push_back(p.get<std::string>());
        }
        accept_when_held(found, std::move(want), args.value("withinMs", 30000), std::move(info), responder);
        return true;
      }
    } else if (GTK_IS_MESSAGE_DIALOG(found)) {
      gchar* text = nullptr;
      g_object_get(found, "text", &text, nullptr);
      info["text"] = text ? text : "";
      g_free(text);
    }
    gtk_dialog_response(GTK_DIALOG(found), action == "accept" ? GTK_RESPONSE_ACCEPT
                                           : action == "ok"   ? GTK_RESPONSE_OK
                                                              : GTK_RESPONSE_CANCEL);
    responder->resolve(info);
  } else {
    responder->reject(shell::command_not_found_error(cmd));
  }
  return true;
}

// Runs the script once the page's interface has started (its root element
// has content): the load can finish before the page's module script has run.
void run_script(const Options& o, WebKitWebView* view) {
  if (o.eval_script.empty()) return;
  std::string script, support;
  shell::fsops::read_whole_file(o.eval_script, script, kMaxHarnessFile);
  // The helpers every page script may use (until, patternByte).
  shell::fsops::read_whole_file(SORVIO_PAGE_SUPPORT, support, kMaxHarnessFile);
  shell::eval_in_page(view, "(async () => { for (let i = 0; i < 400 && !document.getElementById('root')?.firstChild; i++) "
                      "await new Promise((r) => setTimeout(r, 25));\nconst HARNESS_ARG = " + Json(o.arg).dump() + ";\n" +
                          support + "\n" + script +
                          "\n})().catch(e => window.__SORVIO_BRIDGE__.invoke('harness_done', {error: String(e) + '\\n' + String(e && e.stack || '')}));");
}

}  // namespace

int main(int argc, char** argv) {
  // A run that aborts says from where (addresses for addr2line).
  signal(SIGABRT, [](int) {
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
  });
  // An exception nobody caught (one thrown through a toolkit callback, say) names itself before the abort.
  std::set_terminate([] {
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "uncaught exception: %s\n", x.what());
      } catch (...) {
        std::fprintf(stderr, "uncaught exception of an unknown type\n");
      }
    }
    std::abort();
  });
  static Options opts;
  static std::string page;
  static int width = 0, height = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--eval") opts.eval_script = argv[i + 1];
    else if (k == "--assets") opts.assets_dir = argv[i + 1];
    else if (k == "--arg") opts.arg = argv[i + 1];
    else if (k == "--timeout") opts.timeout_ms = std::stoi(argv[i + 1]);
    else if (k == "--page") page = argv[i + 1];
    else if (k == "--size") std::sscanf(argv[i + 1], "%dx%d", &width, &height);
    else if (k == "--update-endpoint") opts.update_endpoint = argv[i + 1];
    else if (k == "--update-pubkey") opts.update_pubkey = argv[i + 1];
    else if (k == "--engine-hub") opts.engine_hub = argv[i + 1];
    else if (k == "--engine-package") opts.engine_package = argv[i + 1];
    else if (k == "--engine-pubkey") opts.engine_pubkey = argv[i + 1];
  }
  static std::vector<std::string> keys;  // sorted keys of the asset folder
  static shell::WindowHooks hooks;
  hooks.developer_extras = true;
  if (!opts.assets_dir.empty()) {
    namespace fs = std::filesystem;
    for (auto& e : fs::recursive_directory_iterator(opts.assets_dir))
      if (e.is_regular_file()) keys.push_back("/" + fs::relative(e.path(), opts.assets_dir).generic_string());
    std::sort(keys.begin(), keys.end());
    hooks.serve_page = [](std::string_view path) { return serve_from_folder(opts.assets_dir, keys, path); };
  }
  hooks.command = harness_command;
  hooks.loop_ended = [](AppHandle& app) {
    if (!g_post_after_loop) return;
    std::thread([&app] {
      app.run_on_main([&app] {
        if (app.on_main_thread && app.on_main_thread()) return;
        std::fprintf(stderr, "a main-loop job ran on a worker thread\n");
        std::_Exit(5);
      });
    }).join();
  };
  hooks.page_loaded = [](AppHandle&, WebKitWebView* view) { run_script(opts, view); };
  hooks.loop_ready = [](AppHandle& app) {
    if (opts.timeout_ms <= 0) return;
    g_timeout_add(
        static_cast<guint>(opts.timeout_ms),
        [](gpointer p) -> gboolean {
          harness_finish(*static_cast<AppHandle*>(p), 3, R"({"error":"harness timeout"})");
          return G_SOURCE_REMOVE;
        },
        &app);
  };
  app::app_main(&hooks, [](shell::AppContext& ctx) {
    for (auto& w : ctx.config.windows) {
      if (!page.empty()) w.url = page;
      if (width > 0 && height > 0) {
        w.width = width;
        w.height = height;
      }
    }
    // Without a feed of the test's own, the start-up check is refused at once on
    // this machine: a test never waits on the network, nor sees the check's
    // time-out message land in the middle of its steps.
    if (!opts.update_endpoint.empty())
      ctx.config.plugins["updater"] = {{"endpoints", {opts.update_endpoint}}, {"pubkey", opts.update_pubkey}};
    else if (ctx.config.plugins.contains("updater") && ctx.config.plugins["updater"].is_object())
      ctx.config.plugins["updater"]["endpoints"] = {"http://127.0.0.1:1/latest.json"};
    if (!opts.engine_hub.empty())
      ctx.config.plugins["engine"] = {{"primaryHub", opts.engine_hub},
                                      {"fallbackHub", opts.engine_hub},
                                      {"packageUrl", opts.engine_package},
                                      {"packagePubkey", opts.engine_pubkey}};
  });
}
