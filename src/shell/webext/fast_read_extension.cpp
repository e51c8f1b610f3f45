// Web-process extension of the fast read path. The page's file bytes reach
// it as ArrayBuffers read straight from the file in this process, not carried
// through the network process (which moves them at a small fraction of disk
// speed).
//
// The page never names a file here: the window process checks a request
// against the capability, opens the file and sends the open descriptor with
// a one-time grant id to this page; the page's
// window.__SORVIO_FAST__.read(grantId) then reads that span once.
//
// It also gives the page window.__SORVIO_MEMORY__.release(): after heavy
// work ends (a face scan's worker), the allocator's freed pages go back to
// the system instead of staying in the process for good. And it lets WebKit's
// own allocator keep freed pages a few seconds before returning them.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "protocol.h"
#include "../freed_pages.h"

namespace {

using sorvio::shell::kFastReadProtocol;
using sorvio::shell::kReadGrantMessage;

constexpr gint64 kGrantLifetimeUs = 5 * G_USEC_PER_SEC;
constexpr const char* kBadGrant = "读取授权无效或已过期";

struct Grant {
  int fd = -1;
  guint64 offset = 0, length = 0;
  gint64 expires = 0;
};

// Grants per page (web page id), each used at most once. Only the main
// thread of the web process touches them.
std::map<guint64, std::map<std::string, Grant>> g_grants;
std::string g_origin;

void drop(Grant& g) {
  if (g.fd >= 0) ::close(g.fd);
  g.fd = -1;
}

void forget_page(guint64 page) {
  auto it = g_grants.find(page);
  if (it == g_grants.end()) return;
  for (auto& [id, g] : it->second) drop(g);
  g_grants.erase(it);
}

gboolean sweep_expired(gpointer) {
  gint64 now = g_get_monotonic_time();
  for (auto& [page, grants] : g_grants)
    for (auto it = grants.begin(); it != grants.end();) {
      if (it->second.expires > now) {
        ++it;
        continue;
      }
      drop(it->second);
      it = grants.erase(it);
    }
  return G_SOURCE_CONTINUE;
}

// ---- the page function -------------------------------------------------------------

// JSC keeps its array buffers inside its primitive cage, a hardening the
// window leaves on: the bytes are read straight into a buffer JSC allocated.
std::string read_error(int err) { return std::string("读取文件失败：") + g_strerror(err); }

// Copying from the page cache runs at one core's copy speed, and faulting
// in the fresh buffer (the kernel zeroes every page) costs as much again or
// more. A big read is therefore split into disjoint chunks of the one
// buffer, which a few threads read with pread.
constexpr size_t kChunk = 4u << 20;     // a whole number of 2 MiB large pages
constexpr size_t kMinSplit = 8u << 20;  // reads under twice this stay on one thread
constexpr unsigned kMaxThreads = 4;

// Large pages make the faults few; each is taken by the pread that first
// writes the page, so the zeroed page is still in cache when the copy lands.
// A hint only: where the kernel says no, the pages are faulted in singly.
void prefer_large_pages(char* data, size_t size) {
  const uintptr_t page = 4096;
  uintptr_t start = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Reads [from, to) of the span into data + from. Returns 0 or the errno; a
// file shortened meanwhile ends the range early and leaves the rest zero.
int read_range(int fd, guint64 offset, char* data, size_t from, size_t to) {
  size_t got = from;
  while (got < to) {
    ssize_t n = pread(fd, data + got, to - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return 0;
}

// The buffer in chunks whose ends fall on large-page borders, so no two
// threads fault in the same page. Ends, from the buffer's start.
std::vector<size_t> chunk_ends(const char* data, size_t size) {
  std::vector<size_t> ends;
  auto base = reinterpret_cast<uintptr_t>(data);
  for (uintptr_t at = (base / kChunk + 1) * kChunk; at < base + size; at += kChunk) ends.push_back(at - base);
  ends.push_back(size);
  return ends;
}

// Returns 0 or the errno of the first chunk (by offset) that failed. The
// threads take chunks in turn, so one that gets no core for a while holds
// up only the chunk it is on.
int read_span(int fd, guint64 offset, char* data, size_t size) {
  unsigned threads = std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kMaxThreads);
  threads = static_cast<unsigned>(std::clamp<size_t>(size / kMinSplit, 1, threads));
  std::vector<size_t> ends = threads > 1 ? chunk_ends(data, size) : std::vector<size_t>{size};
  std::vector<int> errs(ends.size(), 0);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ends.size();)
      errs[i] = read_range(fd, offset, data, i ? ends[i - 1] : 0, ends[i]);
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);
  // Chunks of a thread that cannot be started are left to the others.
  try {
    while (helpers.size() + 1 < threads) helpers.emplace_back(work);
  } catch (const std::system_error&) {
  }
  work();
  for (auto& t : helpers) t.join();
  for (int e : errs)
    if (e) return e;
  return 0;
}

JSCValue* copied_buffer(JSCContext* ctx, const Grant& g, JSCValue* alloc) {
  JSCValue* buf = jsc_value_function_call(alloc, G_TYPE_DOUBLE, static_cast<double>(g.length), G_TYPE_NONE);
  gsize size = 0;
  auto* data = buf && jsc_value_is_array_buffer(buf) ? static_cast<char*>(jsc_value_array_buffer_get_data(buf, &size))
                                                      : nullptr;
  if (!data || size != g.length) {
    if (buf) g_object_unref(buf);
    jsc_context_clear_exception(ctx);
    return jsc_value_new_string(ctx, read_error(ENOMEM).c_str());
  }
  prefer_large_pages(data, size);
  if (int e = read_span(g.fd, g.offset, data, size)) {
    g_object_unref(buf);
    return jsc_value_new_string(ctx, read_error(e).c_str());
  }
  return buf;
}

// Returns the ArrayBuffer, or the error text (the page-side wrapper throws it).
JSCValue* fast_read(const char* grant_id, JSCValue* alloc, gpointer user_data) {
  JSCContext* ctx = jsc_context_get_current();
  guint64 page = GPOINTER_TO_SIZE(user_data);
  auto pit = g_grants.find(page);
  if (!grant_id || pit == g_grants.end()) return jsc_value_new_string(ctx, kBadGrant);
  auto it = pit->second.find(grant_id);
  if (it == pit->second.end()) return jsc_value_new_string(ctx, kBadGrant);
  Grant g = it->second;
  pit->second.erase(it);
  JSCValue* out;
  if (g.expires <= g_get_monotonic_time()) out = jsc_value_new_string(ctx, kBadGrant);
  else if (g.length == 0) out = jsc_context_evaluate(ctx, "new ArrayBuffer(0)", -1);
  else out = copied_buffer(ctx, g, alloc);
  drop(g);
  return out;
}

// ---- freed memory back to the system -----------------------------------------------

// glibc keeps what a thread freed in its arena, and a picture's pixels come
// and go in pieces of many megabytes: after a face scan, hundreds of
// megabytes of free pages stayed counted against the web process. The trim
// waits a moment, so that a worker just ended has let go of its memory, and
// runs off the page's thread (it walks every arena under its lock).
constexpr guint kTrimDelayMs = 1000;
std::atomic<bool> g_trim_due{false};

gboolean trim_now(gpointer) {
  try {
    std::thread([] {
      malloc_trim(0);
      g_trim_due = false;
    }).detach();
  } catch (const std::system_error&) {
    g_trim_due = false;  // no thread to spare: the next request tries again
  }
  return G_SOURCE_REMOVE;
}

// Requests made while one is due share it.
void release_memory(gpointer) {
  if (!g_trim_due.exchange(true)) g_timeout_add(kTrimDelayMs, trim_now, nullptr);
}

// Defines window.__SORVIO_FAST__ before the page's own scripts run. The
// wrapper turns an error text into a thrown plain string, as the bridge's
// errors are.
constexpr const char* kInstall = R"JS((function (nativeRead, nativeRelease) {
  'use strict';
  var Buffer = ArrayBuffer;
  var alloc = function (n) { return new Buffer(n); };
  var fast = {};
  Object.defineProperty(fast, 'read', {
    value: function read(grantId) {
      var r = nativeRead(String(grantId), alloc);
      if (typeof r === 'string') throw r;
      // Native code held this buffer's bytes, so it stays pinned: it cannot be
      // transferred to a worker. Callers that transfer bytes copy them first;
      // copying here would cost every read a second pass over the bytes.
      return r;
    }
  });
  Object.freeze(fast);
  Object.defineProperty(window, '__SORVIO_FAST__', { value: fast });
  var memory = {};
  Object.defineProperty(memory, 'release', { value: function release() { nativeRelease(); } });
  Object.defineProperty(window, '__SORVIO_MEMORY__', { value: Object.freeze(memory) });
}))JS";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  guint64 page_id = webkit_web_page_get_id(page);
  // A new document starts without the old one's grants.
  forget_page(page_id);
  const char* uri = webkit_frame_get_uri(frame);
  if (!uri || !g_str_has_prefix(uri, g_origin.c_str())) return;
  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* native = jsc_value_new_function(ctx, "read", G_CALLBACK(fast_read), GSIZE_TO_POINTER(page_id), nullptr,
                                            JSC_TYPE_VALUE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* release = jsc_value_new_function(ctx, "release", G_CALLBACK(release_memory), nullptr, nullptr, G_TYPE_NONE, 0);
  JSCValue* install = jsc_context_evaluate(ctx, kInstall, -1);
  if (install && jsc_value_is_function(install)) {
    JSCValue* done = jsc_value_function_call(install, JSC_TYPE_VALUE, native, JSC_TYPE_VALUE, release, G_TYPE_NONE);
    if (done) g_object_unref(done);
  }
  if (JSCException* e = jsc_context_get_exception(ctx)) {
    g_warning("fast read path not installed: %s", jsc_exception_get_message(e));
    jsc_context_clear_exception(ctx);
  }
  if (install) g_object_unref(install);
  g_object_unref(release);
  g_object_unref(native);
  g_object_unref(ctx);
}

gboolean on_user_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kReadGrantMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  bool stored = false;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE("(sstt)")) && fds && g_unix_fd_list_get_length(fds) == 1) {
    const char* id = nullptr;
    const char* path = nullptr;
    Grant g;
    g_variant_get(params, "(&s&stt)", &id, &path, &g.offset, &g.length);
    g.fd = g_unix_fd_list_get(fds, 0, nullptr);
    g.expires = g_get_monotonic_time() + kGrantLifetimeUs;
    if (g.fd >= 0 && id && *id) {
      auto& grants = g_grants[webkit_web_page_get_id(page)];
      if (auto old = grants.find(id); old != grants.end()) drop(old->second);
      grants[id] = g;
      stored = true;
    } else {
      drop(g);
    }
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(kReadGrantMessage, g_variant_new_boolean(stored)));
  return TRUE;
}

void on_page_destroyed(gpointer data, GObject*) { forget_page(GPOINTER_TO_SIZE(data)); }

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_user_message), nullptr);
  g_object_weak_ref(G_OBJECT(page), on_page_destroyed, GSIZE_TO_POINTER(webkit_web_page_get_id(page)));
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* user_data) {
  // The window tells which page may have the function and which protocol it
  // speaks; anything else leaves the page on the binary path.
  auto* data = const_cast<GVariant*>(user_data);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE("(ss)"))) return;
  const char* origin = nullptr;
  const char* protocol = nullptr;
  g_variant_get(data, "(&s&s)", &origin, &protocol);
  if (g_strcmp0(protocol, kFastReadProtocol) != 0 || !origin || !*origin) return;
  g_origin = origin;
  sorvio::shell::keep_freed_pages_longer();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_timeout_add_seconds(2, sweep_expired, nullptr);
}
