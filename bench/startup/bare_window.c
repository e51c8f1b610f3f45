// The peer of the start-up and memory figures: a bare GTK 3 + WebKitGTK 4.1
// window loading a tiny page, nothing else. Prints "painted EPOCH_MS" when the
// page's first contentful paint is known, then stays open until it is ended.
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char *kPage =
    "<!doctype html><meta charset=utf-8><title>bare</title><body><p>Hello</p><script>"
    "new PerformanceObserver(function (l) {"
    "  var e = l.getEntries().find(function (x) { return x.name === 'first-contentful-paint'; });"
    "  if (e) webkit.messageHandlers.bare.postMessage(String(performance.timeOrigin + e.startTime));"
    "}).observe({ type: 'paint', buffered: true });"
    "</script>";

static void on_message(WebKitUserContentManager *ucm, WebKitJavascriptResult *r, gpointer data) {
  char *text = jsc_value_to_string(webkit_javascript_result_get_js_value(r));
  printf("painted %s\n", text);
  fflush(stdout);
  g_free(text);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1000, 720);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  g_signal_connect(ucm, "script-message-received::bare", G_CALLBACK(on_message), NULL);
  webkit_user_content_manager_register_script_message_handler(ucm, "bare");
  GtkWidget *view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "http://localhost/");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
