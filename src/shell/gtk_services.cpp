// Page services that need the toolkit: native dialogs, the clipboard, and
// handing a mailto address to the user's mail program. Every toolkit call
// runs on the main loop; the page's promise waits for the user.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cctype>

#include "name_bytes.h"
#include "services.h"

namespace sorvio::shell {

namespace {

// Three services share one pattern: handle() returns false for a command it does not know,
// otherwise it returns true and sees to it that the responder is settled, by an immediate
// rejection or by a job it queues. For a dialog the job only builds and shows the widget; the
// responder then travels in a DialogCtx to on_dialog_response, which settles it and destroys the
// dialog. The services keep no state of their own. Whatever a job or callback needs later is
// copied into its lambda or context, because handle() may return before it runs.
bool bool_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// Finds the dialogs' parent by widget name, which the shell sets to the window's label. Without
// such a window the result is null, and the dialogs open without a parent.
GtkWindow* main_window() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    if (g_strcmp0(gtk_widget_get_name(w), "main") == 0 && !GTK_IS_DIALOG(w)) found = GTK_WINDOW(w);
  }
  // The list belongs to the caller, the windows in it do not, so only the list is freed.
  g_list_free(all);
  return found;
}

// "*.jpg" that also matches "PHOTO.JPG".
std::string any_case_pattern(const std::string& ext) {
  // A bare "*" also matches names without a dot, which "*.*" would not.
  if (ext == "*" || ext.empty()) return "*";
  std::string p = "*.";
  // Each letter becomes a set of its two cases: "jpg" gives "*.[jJ][pP][gG]", and "mp3" gives
  // "*.[mM][pP]3". The loop variable is unsigned because isalpha is undefined for negative values,
  // which the bytes of non-ASCII text could be.
  for (unsigned char c : ext) {
    if (std::isalpha(c)) {
      p += '[';
      p += static_cast<char>(std::tolower(c));
      p += static_cast<char>(std::toupper(c));
      p += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      // A pattern character inside brackets stands for itself and not for a wildcard.
      p += '[';
      p += static_cast<char>(c);
      p += ']';
    } else {
      p += static_cast<char>(c);
    }
  }
  return p;
}

// Entries that are not objects and extensions that are not strings are skipped, and a missing or
// non-array "filters" leaves the chooser without filters.
void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return;
  for (const Json& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, str_arg(f, "name").value_or(std::string()).c_str());
    auto exts = f.find("extensions");
    if (exts != f.end() && exts->is_array())
      for (const Json& e : *exts)
        if (e.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Carries the responder from show_dialog to the response handler. The signal connection owns it
// and deletes it when the handler is removed.
struct DialogCtx {
  ResponderPtr responder;
  std::string kind;  // "open", "save", "message"
};

// Turns the user's answer into the page's value: a boolean for a message, a path or null for a
// save, an array or null for an open. Closing the dialog by Escape or the window button arrives
// here as another response code, so it counts as false or null and not as an error.
void on_dialog_response(GtkDialog* dialog, int response, gpointer data) {
  auto* ctx = static_cast<DialogCtx*>(data);
  if (ctx->kind == "message") {
    ctx->responder->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
  } else if (response != GTK_RESPONSE_ACCEPT) {
    ctx->responder->resolve(nullptr);
  } else if (ctx->kind == "save") {
    // The name comes in the file system's bytes, which need not be UTF-8; to_page gives the form
    // the page can receive.
    char* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    ctx->responder->resolve(f ? Json(namebytes::to_page(f)) : Json(nullptr));
    g_free(f);
  } else {
    // One chosen file or folder still comes back as an array of one.
    Json out = Json::array();
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* l = files; l; l = l->next) {
      // The caller owns both the names and the list nodes: each name is freed here, the nodes
      // after the loop.
      out.push_back(namebytes::to_page(static_cast<char*>(l->data)));
      g_free(l->data);
    }
    g_slist_free(files);
    ctx->responder->resolve(out.empty() ? Json(nullptr) : out);
  }
  // Comes last: destroying the dialog removes the handler, and ctx goes with it.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Returns at once and runs no nested loop, so the main loop keeps serving other calls while the
// dialog is open.
void show_dialog(GtkWidget* dialog, ResponderPtr responder, const std::string& kind) {
  g_object_set_data(G_OBJECT(dialog), "sorvio-dialog", GINT_TO_POINTER(1));
  auto* ctx = new DialogCtx{std::move(responder), kind};
  // Tying the deletion to the connection frees the context even when the dialog is destroyed
  // without a response, for instance along with its parent.
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), ctx,
                        [](gpointer p, GClosure*) { delete static_cast<DialogCtx*>(p); }, GConnectFlags(0));
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void open_file_dialog(const Json& options, bool save, ResponderPtr r) {
  // A save ignores "directory": only an open can ask for a folder.
  bool folder = !save && bool_arg(options, "directory");
  GtkFileChooserAction action =
      save ? GTK_FILE_CHOOSER_ACTION_SAVE : folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = str_arg(options, "title").value_or(save ? "保存" : folder ? "选择文件夹" : "选择文件");
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), main_window(), action, "取消", GTK_RESPONSE_CANCEL,
                                                  save ? "保存" : folder ? "选择" : "打开", GTK_RESPONSE_ACCEPT, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  // Limits the choice to files that have a local path, since the answer is given as paths.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // GTK allows multiple selection only when opening, so a save leaves it alone.
  if (!save) gtk_file_chooser_set_select_multiple(chooser, bool_arg(options, "multiple"));
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, options);
  // Without a folder of its own the chooser opens on "Recent", where no
  // folder can be chosen and typing searches instead of taking a path.
  bool placed = false;
  if (auto def = str_arg(options, "defaultPath"); def && !def->empty()) {
    // An existing folder is simply opened, and a save then gets no suggested name.
    if (g_file_test(def->c_str(), G_FILE_TEST_IS_DIR)) {
      placed = gtk_file_chooser_set_current_folder(chooser, def->c_str());
    } else if (save) {
      // "/tmp/a/report.csv" splits into "/tmp/a" and "report.csv". A bare "report.csv" gives the
      // folder ".", so the test for a slash keeps the chooser from opening in the process's
      // working directory.
      char* dir = g_path_get_dirname(def->c_str());
      char* base = g_path_get_basename(def->c_str());
      if (def->find('/') != std::string::npos) placed = gtk_file_chooser_set_current_folder(chooser, dir);
      // The folder first: the name typed into the chooser is then left alone.
      if (!placed) placed = gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
      // The name box takes UTF-8 only: another name is offered as the page
      // shows it, decoded as GB18030.
      gchar* shown = g_utf8_validate(base, -1, nullptr) ? g_strdup(base)
                                                        : g_convert(base, -1, "UTF-8", "GB18030", nullptr, nullptr, nullptr);
      // g_convert returns null when the bytes are not GB18030 either. g_utf8_make_valid cannot
      // fail: it puts a replacement character where a byte does not fit.
      if (!shown || !g_utf8_validate(shown, -1, nullptr)) {
        g_free(shown);
        shown = g_utf8_make_valid(base, -1);
      }
      gtk_file_chooser_set_current_name(chooser, shown);
      g_free(shown);
      g_free(dir);
      g_free(base);
    } else if (g_file_test(def->c_str(), G_FILE_TEST_EXISTS)) {
      // Opens the file's folder with the file selected.
      placed = gtk_file_chooser_set_filename(chooser, def->c_str());
    }
  }
  // Reached without a usable default path, such as a file to open that no longer exists.
  if (!placed) gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
  // Enter in the typed location answers as the choose button does.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  show_dialog(dialog, std::move(r), save ? "save" : "open");
}

// An unknown "kind" shows as info, and any "buttons" value but "okCancel" gives a single OK
// button.
void open_message_box(const Json& args, ResponderPtr r) {
  std::string kind = str_arg(args, "kind").value_or("info");
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING : kind == "error" ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO;
  std::string text = str_arg(args, "message").value_or(std::string());
  // The text is passed through "%s" so that a percent sign in it, as in "50% done", is not read as
  // a format.
  GtkWidget* dialog = gtk_message_dialog_new(main_window(), GTK_DIALOG_DESTROY_WITH_PARENT, type, GTK_BUTTONS_NONE, "%s",
                                             text.c_str());
  if (auto title = str_arg(args, "title")) gtk_window_set_title(GTK_WINDOW(dialog), title->c_str());
  if (str_arg(args, "buttons").value_or("ok") == "okCancel")
    gtk_dialog_add_button(GTK_DIALOG(dialog), str_arg(args, "cancelLabel").value_or("取消").c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), str_arg(args, "okLabel").value_or("确定").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  show_dialog(dialog, std::move(r), "message");
}

class DialogService : public Service {
 public:
  std::string name() const override { return "dialog"; }
  // A message has its arguments at the top level, the file dialogs have theirs inside "options".
  // Missing or null options are valid, as handle() puts an empty object in their place.
  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    if (command == "message")
      return check_args(command, args,
                        {{"message", ArgType::Text}, {"title", ArgType::Text}, {"kind", ArgType::Text},
                         {"buttons", ArgType::Text}, {"okLabel", ArgType::Text}, {"cancelLabel", ArgType::Text}});
    if (auto bad = check_args(command, args, {{"options", ArgType::Object}})) return bad;
    auto o = args.find("options");
    if (o == args.end() || o->is_null()) return std::nullopt;
    if (auto bad = check_args(command, *o,
                              {{"title", ArgType::Text}, {"defaultPath", ArgType::Text}, {"directory", ArgType::Bool},
                               {"multiple", ArgType::Bool}, {"filters", ArgType::Array}}))
      return bad;
    for (const Json& f : o->value("filters", Json::array())) {
      // The inner error is replaced by one that names "filters", the argument the page passed.
      if (auto bad = check_args(command, f, {{"name", ArgType::Text}, {"extensions", ArgType::TextList}}))
        return invalid_args_error(command, "filters", "expected {name, extensions} entries");
    }
    return std::nullopt;
  }
  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    if (command != "open" && command != "save" && command != "message") return false;
    if (!gdk_display_get_default()) return r->reject("无法显示对话框：没有可用的显示器"), true;
    app.run_on_main([command, args, r] {
      if (command == "message") {
        open_message_box(args, r);
      } else {
        Json options = args.value("options", Json::object());
        // The default of value() covers only a missing key; an explicit null comes through as null
        // and is replaced here.
        open_file_dialog(options.is_object() ? options : Json::object(), command == "save", r);
      }
    });
    return true;
  }
};

class ClipboardService : public Service {
 public:
  std::string name() const override { return "clipboard"; }
  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    return check_args(command, args, {{"text", ArgType::Text}});
  }
  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    if (command != "write_text") return false;
    auto text = str_arg(args, "text");
    // Needed besides invalid_args, because the text is dereferenced below.
    if (!text) return r->reject(invalid_args_error(command, "text", "expected a text")), true;
    if (!gdk_display_get_default()) return r->reject("无法写入剪贴板：没有可用的显示器"), true;
    app.run_on_main([text = *text, r] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // The length is in bytes, not characters.
      gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
      // Asks the clipboard manager, where there is one, to keep the text after the application
      // exits.
      gtk_clipboard_store(cb);
      r->resolve(nullptr);
    });
    return true;
  }
};

// Only mailto addresses: the page never gets a general "open this URL".
bool is_mailto(const std::string& url) {
  // The prefix has 7 characters, so a length of 8 demands something after it: "mailto:" is
  // refused, "MAILTO:a" passes.
  if (url.size() < 8 || g_ascii_strncasecmp(url.c_str(), "mailto:", 7) != 0) return false;
  // Refuses control characters, spaces and DEL. As unsigned values, bytes of non-ASCII text are
  // 0x80 or more and pass; signed, they would be negative and fail the first test.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f || c == ' ') return false;
  return true;
}

class OpenerService : public Service {
 public:
  std::string name() const override { return "opener"; }
  std::optional<std::string> invalid_args(const std::string& command, const Json& args) const override {
    return check_args(command, args, {{"url", ArgType::Text}});
  }
  bool handle(AppHandle& app, const std::string& command, const Json& args, ResponderPtr r) override {
    if (command != "open_mailto") return false;
    auto url = str_arg(args, "url");
    if (!url || !is_mailto(*url)) return r->reject("只能打开 mailto: 邮件地址"), true;
    // Goes through spawn_call and not run_on_main: the launch is a synchronous GIO call that
    // touches no widget.
    app.spawn_call(r, [url = *url, r] {
      GError* err = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
        r->reject(std::string("无法打开邮件程序：") + (err ? err->message : "未知错误"));
        if (err) g_error_free(err);
        return;
      }
      // Success means that a program was launched, not that a mail was written or sent.
      r->resolve(nullptr);
    });
    return true;
  }
};

}  // namespace

// The service classes have internal linkage, so other sources can create them only through these
// three functions.
std::unique_ptr<Service> make_dialog_service() { return std::make_unique<DialogService>(); }
std::unique_ptr<Service> make_clipboard_service() { return std::make_unique<ClipboardService>(); }
std::unique_ptr<Service> make_opener_service() { return std::make_unique<OpenerService>(); }

}  // namespace sorvio::shell
