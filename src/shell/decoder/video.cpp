// Video frames for previews: the container is what the leading bytes are,
// and only that container's demuxer reads them (a JPEG named .mp4 is no
// video); the decoder after it is chosen from the caps the demuxer states.
// A frame is refused on the size its caps (or, for still-picture codecs,
// its own header) announce before its buffers are allocated.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

#include "decode.h"

namespace sorvio::decoder {

namespace {

constexpr GstClockTime kWait = 30 * GST_SECOND;  // the parent's wall clock ends a stuck file sooner

// A frame larger than this is refused whatever decodes it: 8K video (8192 ×
// 4320) passes, a file that claims 16000 × 16000 does not. A frame is held at
// its stored size only inside its decoder; everything after it is fitted.
constexpr int64_t kMaxFramePixels = 8192LL * 4320;
constexpr int kMaxFrameSide = 16384;

// What one pipeline knows of its frames.
struct FrameWatch {
  GstElement* pipe = nullptr;  // not owned
  std::atomic<int> refused_width{0}, refused_height{0};
};

bool past_cap(int w, int h) { return w > kMaxFrameSide || h > kMaxFrameSide || static_cast<int64_t>(w) * h > kMaxFramePixels; }

// The size a still-picture frame (MJPEG, PNG) states in its own header, which
// is what its decoder allocates for, whatever the container said; {0, 0}
// when the bytes are neither.
std::pair<int, int> picture_header_size(const uint8_t* b, size_t n) {
  if (n >= 24 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0 && std::memcmp(b + 12, "IHDR", 4) == 0) {
    auto be32 = [&](size_t at) { return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3]; };
    uint32_t w = be32(16), h = be32(20);
    return {static_cast<int>(std::min<uint32_t>(w, 1u << 30)), static_cast<int>(std::min<uint32_t>(h, 1u << 30))};
  }
  if (n < 4 || b[0] != 0xFF || b[1] != 0xD8) return {0, 0};
  for (size_t i = 2; i + 9 < n;) {
    if (b[i] != 0xFF) break;
    uint8_t m = b[i + 1];
    if (m == 0xFF) {
      ++i;
      continue;
    }
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
      return {b[i + 7] << 8 | b[i + 8], b[i + 5] << 8 | b[i + 6]};
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
      i += 2;
      continue;
    }
    i += 2 + (b[i + 2] << 8 | b[i + 3]);
  }
  return {0, 0};
}

// What goes into a video decoder: its caps (a parser's or the container's
// size) and, for still-picture codecs, each frame's own header. A frame past
// the cap never reaches the decoder, which would allocate for it before it
// could be refused further on.
// Ends the pipeline's wait at once: an upstream element that is told "not
// negotiated" may just stop, and decodebin takes a decoder's own error for a
// reason to try another decoder; the pipeline itself says it.
void post_refusal(const FrameWatch& watch) {
  GError* e = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, "frame too large");
  gst_element_post_message(watch.pipe, gst_message_new_error(GST_OBJECT(watch.pipe), e, nullptr));
  g_error_free(e);
}

GstPadProbeReturn watch_decoder_input(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
  auto* watch = static_cast<FrameWatch*>(user_data);
  auto refuse = [&](int w, int h, GstMiniObject* data) {
    watch->refused_height = h;  // read once the width is set
    if (!watch->refused_width.exchange(w)) post_refusal(*watch);
    gst_mini_object_unref(data);  // handled here: ours to release
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_NOT_NEGOTIATED;
    return GST_PAD_PROBE_HANDLED;
  };
  if (GstBuffer* buffer = (info->type & GST_PAD_PROBE_TYPE_BUFFER) ? GST_PAD_PROBE_INFO_BUFFER(info) : nullptr) {
    if (watch->refused_width) return refuse(watch->refused_width, watch->refused_height, GST_MINI_OBJECT(buffer));
    GstMapInfo map;
    std::pair<int, int> size{0, 0};
    if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      size = picture_header_size(map.data, std::min<size_t>(map.size, 1 << 16));
      gst_buffer_unmap(buffer, &map);
    }
    if (size.first > 0 && past_cap(size.first, size.second))
      return refuse(size.first, size.second, GST_MINI_OBJECT(buffer));
    return GST_PAD_PROBE_OK;
  }
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* st = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  int w = 0, h = 0;
  if (st && gst_structure_get_int(st, "width", &w) && gst_structure_get_int(st, "height", &h) && past_cap(w, h))
    return refuse(w, h, GST_MINI_OBJECT(event));
  return GST_PAD_PROBE_OK;
}

// The decoded size on the way out: past the cap it is refused (a second line,
// for decoders whose input says nothing).
GstPadProbeReturn watch_frame_size(GstPad*, GstPadProbeInfo* info, gpointer user_data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event || GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  auto* watch = static_cast<FrameWatch*>(user_data);
  GstCaps* caps = nullptr;
  gst_event_parse_caps(event, &caps);
  const GstStructure* st = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  int w = 0, h = 0;
  if (!st || !gst_structure_get_int(st, "width", &w) || !gst_structure_get_int(st, "height", &h) || w <= 0 || h <= 0)
    return GST_PAD_PROBE_OK;
  if (past_cap(w, h)) {
    watch->refused_height = h;  // read once the width is set
    if (!watch->refused_width.exchange(w)) post_refusal(*watch);
    gst_event_unref(event);  // handled here: ours to release
    GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_NOT_NEGOTIATED;
    return GST_PAD_PROBE_HANDLED;
  }
  return GST_PAD_PROBE_OK;
}

// The page asks for a strip's frames at once, each from its own process: a
// decoder with a thread per core each would hold three times the frames in
// flight (about 130 MB per 1080p pipeline) and only fight over the cores.
void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer user_data) {
  static const int threads = std::clamp(static_cast<int>(std::thread::hardware_concurrency()) / 3, 1, 4);
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-threads"))
    g_object_set(element, "max-threads", threads, nullptr);
  GstElementFactory* factory = gst_element_get_factory(element);
  const char* klass = factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  // MJPEG and PNG frames go through image decoders ("Codec/Decoder/Image").
  if (!klass || !std::strstr(klass, "Decoder") || (!std::strstr(klass, "Video") && !std::strstr(klass, "Image")))
    return;
  if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER),
                      watch_decoder_input, user_data, nullptr);
    gst_object_unref(pad);
  }
  if (GstPad* pad = gst_element_get_static_pad(element, "src")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, watch_frame_size, user_data, nullptr);
    gst_object_unref(pad);
  }
}

struct Pipeline {
  GstElement* pipe = nullptr;
  GstElement* sink = nullptr;
  GstElement* decode = nullptr;  // not owned
  FrameWatch watch;
  ~Pipeline() {
    if (pipe) {
      gst_element_set_state(pipe, GST_STATE_NULL);
      if (sink) gst_object_unref(sink);
      gst_object_unref(pipe);
    }
  }
};

// The demuxer's first video (or picture) stream goes to the decoder; the
// rest (sound, subtitles) is left unlinked.
void on_demuxer_pad(GstElement*, GstPad* pad, gpointer user_data) {
  auto* p = static_cast<Pipeline*>(user_data);
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* st = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
  const char* name = st ? gst_structure_get_name(st) : "";
  bool video = g_str_has_prefix(name, "video/") || g_str_has_prefix(name, "image/");
  if (caps) gst_caps_unref(caps);
  if (!video) return;
  GstPad* sink = gst_element_get_static_pad(p->decode, "sink");
  if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
  gst_object_unref(sink);
}

// Waits for the pipeline to settle after a state change or a seek; "" or the error.
std::string settle(GstElement* pipe) {
  GstBus* bus = gst_element_get_bus(pipe);
  GstMessage* msg = gst_bus_timed_pop_filtered(bus, kWait,
                                               static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR));
  gst_object_unref(bus);
  if (!msg) return "解码超时";
  std::string err;
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* e = nullptr;
    gst_message_parse_error(msg, &e, nullptr);
    err = e && e->message ? e->message : "无法解码视频";
    if (e) g_error_free(e);
  }
  gst_message_unref(msg);
  return err;
}

Answer fail(int status, std::string error) {
  Answer r;
  r.status = status;
  r.error = std::move(error);
  return r;
}

double frame_time(double duration, double fraction) {
  return std::max(0.1, std::min(duration * fraction, std::max(0.0, duration - 0.1)));
}

}  // namespace

std::string video_demuxer(const uint8_t* b, size_t n) {
  auto at = [&](size_t i, const char* magic, size_t len) { return n >= i + len && std::memcmp(b + i, magic, len) == 0; };
  for (const char* box : {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"})
    if (at(4, box, 4)) return "qtdemux";
  if (at(0, "\x1a\x45\xdf\xa3", 4)) return "matroskademux";
  if (at(0, "RIFF", 4) && at(8, "AVI ", 4)) return "avidemux";
  if (n >= 188 * 2 + 1 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) return "tsdemux";
  if (at(0, "\0\0\1\xba", 4)) return "mpegpsdemux";
  if (at(0, "FLV\x01", 4)) return "flvdemux";
  if (at(0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11\xa6\xd9\x00\xaa\x00\x62\xce\x6c", 16)) return "asfdemux";
  return "";
}

Answer decode_video_frame(const Span& in, std::optional<double> fraction, int max_side) {
  uint8_t head[400];
  ssize_t got = ::pread(in.fd, head, sizeof head, static_cast<off_t>(in.offset));
  const std::string demuxer = got > 0 ? video_demuxer(head, static_cast<size_t>(got)) : "";
  if (demuxer.empty()) return fail(415, kNotAVideo);
  gst_init(nullptr, nullptr);
  Pipeline p;
  GstElement* demux = gst_element_factory_make(demuxer.c_str(), "demux");
  if (!demux) return fail(415, kNotAVideo);  // a container no demuxer here reads
  GError* perr = nullptr;
  // Fitted before it is turned into RGBA: only the decoder holds a frame at
  // its stored size.
  const int fit = max_side > 0 ? std::min(max_side, kMaxFrameSide) : kMaxFrameSide;
  std::string launch = "filesrc name=src ! " + demuxer + " name=demux decodebin name=decode ! videoconvert ! videoscale ! "
                       "video/x-raw,width=[1," + std::to_string(fit) + "],height=[1," + std::to_string(fit) +
                       "],pixel-aspect-ratio=1/1 ! videoconvert ! video/x-raw,format=RGBA,pixel-aspect-ratio=1/1 ! "
                       "appsink name=sink sync=false max-buffers=1";
  gst_object_unref(gst_object_ref_sink(demux));
  p.pipe = gst_parse_launch(launch.c_str(), &perr);
  if (!p.pipe) {
    std::string m = perr && perr->message ? perr->message : "";
    if (perr) g_error_free(perr);
    return fail(500, "无法解码视频：" + m);
  }
  if (perr) g_error_free(perr);
  p.watch.pipe = p.pipe;
  g_signal_connect(p.pipe, "deep-element-added", G_CALLBACK(on_element_added), &p.watch);
  GstElement* src = gst_bin_get_by_name(GST_BIN(p.pipe), "src");
  const std::string location = "/proc/self/fd/" + std::to_string(in.fd);
  g_object_set(src, "location", location.c_str(), nullptr);
  gst_object_unref(src);
  GstElement* d = gst_bin_get_by_name(GST_BIN(p.pipe), "demux");
  p.decode = gst_bin_get_by_name(GST_BIN(p.pipe), "decode");
  gst_object_unref(p.decode);  // the pipeline holds it
  g_signal_connect(d, "pad-added", G_CALLBACK(on_demuxer_pad), &p);
  gst_object_unref(d);
  p.sink = gst_bin_get_by_name(GST_BIN(p.pipe), "sink");
  gst_element_set_state(p.pipe, GST_STATE_PAUSED);
  std::string err = settle(p.pipe);
  Answer out;
  gint64 duration = 0;
  if (err.empty() && gst_element_query_duration(p.pipe, GST_FORMAT_TIME, &duration) && duration > 0)
    out.duration = static_cast<double>(duration) / GST_SECOND;
  // The moment is known only once the file is open: the page can ask for all
  // its frames at once without a round trip first.
  if (err.empty() && fraction) {
    double seconds = frame_time(out.duration, *fraction);
    if (!gst_element_seek_simple(p.pipe, GST_FORMAT_TIME,
                                 static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                 static_cast<gint64>(seconds * GST_SECOND)))
      err = "无法定位到该时刻";
    else
      err = settle(p.pipe);
  }
  GstSample* sample = err.empty() ? gst_app_sink_try_pull_preroll(GST_APP_SINK(p.sink), kWait) : nullptr;
  if (p.watch.refused_width) {
    if (sample) gst_sample_unref(sample);
    return fail(413, std::string(kFrameTooLarge) + "（" + std::to_string(p.watch.refused_width) + "×" +
                         std::to_string(p.watch.refused_height) + "）");
  }
  if (!sample) return fail(415, "无法解码视频：" + (err.empty() ? std::string("没有画面") : err));
  GstVideoInfo info;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) || !buffer ||
      !gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    gst_sample_unref(sample);
    return fail(415, "无法解码视频：没有画面");
  }
  int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
  int stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
  int ow = w, oh = h;
  if (max_side > 0 && std::max(w, h) > max_side) {
    double s = static_cast<double>(max_side) / std::max(w, h);
    ow = std::max(1, static_cast<int>(std::lround(w * s)));
    oh = std::max(1, static_cast<int>(std::lround(h * s)));
  }
  GdkPixbuf* whole = gdk_pixbuf_new_from_data(map.data, GDK_COLORSPACE_RGB, TRUE, 8, w, h, stride, nullptr, nullptr);
  GdkPixbuf* fitted = ow == w && oh == h ? g_object_ref(whole) : gdk_pixbuf_scale_simple(whole, ow, oh, GDK_INTERP_BILINEAR);
  g_object_unref(whole);
  if (fitted) {
    const guchar* px = gdk_pixbuf_read_pixels(fitted);
    int fs = gdk_pixbuf_get_rowstride(fitted);
    out.bytes.resize(static_cast<size_t>(ow) * oh * 4);
    for (int y = 0; y < oh; ++y) {
      const guchar* row = px + static_cast<size_t>(y) * fs;
      uint8_t* dst = out.bytes.data() + static_cast<size_t>(y) * ow * 4;
      for (int x = 0; x < ow * 4; x += 4) {
        dst[x] = row[x];
        dst[x + 1] = row[x + 1];
        dst[x + 2] = row[x + 2];
        dst[x + 3] = 255;
      }
    }
    g_object_unref(fitted);
  }
  gst_buffer_unmap(buffer, &map);
  gst_sample_unref(sample);
  if (!fitted) return fail(500, "无法解码视频：内存不足");
  out.status = 200;
  out.width = ow;
  out.height = oh;
  return out;
}

}  // namespace sorvio::decoder
