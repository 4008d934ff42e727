// Receiving end of the live-view latency bench: plays a stream with
// GStreamer (no jitter buffer delay, no clock sync), decodes it and prints,
// for every decoded frame, the frame number that the stand-in camera drew
// into the picture and the arrival time (CLOCK_MONOTONIC, microseconds):
//
//     latency_client rtsp <url> <tcp|udp> <seconds>
//     latency_client rtp <udp port> <seconds>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "frame_counter.h"

static int64_t now_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

// appsink calls this from a streaming thread for each decoded frame. The pulled sample is owned
// here and must be released; its caps and buffer are borrowed from it and end with it. Every path
// returns GST_FLOW_OK, so a frame that cannot be read does not stop the stream.
static GstFlowReturn on_sample(GstAppSink *sink, gpointer) {
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample) return GST_FLOW_OK;
    // Taken before mapping and reading the picture, so that work does not count as latency.
    int64_t t = now_us();
    GstCaps *caps = gst_sample_get_caps(sample);
    GstStructure *s = gst_caps_get_structure(caps, 0);
    int w = 0, h = 0;
    gst_structure_get_int(s, "width", &w);
    gst_structure_get_int(s, "height", &h);
    GstBuffer *buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        // Rows are padded to a multiple of 4 bytes: a width of 638 gives a stride of 640, while
        // 640 stays as it is.
        int stride = (w + 3) & ~3;  // I420 luma rows
        // A buffer too small for the luma plane prints no line at all, whereas an unclear counter
        // prints -1.
        if (map.size >= (size_t)stride * (size_t)h) {
            int n = bench_read_counter(map.data, w, h, stride);
            printf("%d %lld\n", n, (long long)t);
        }
        gst_buffer_unmap(buf, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string desc;
    double seconds = 10;
    if (argc == 5 && strcmp(argv[1], "rtsp") == 0) {
        // The I420 filter puts luma first in the buffer, where on_sample reads it, and the name
        // "sink" is what the lookup below searches for.
        desc =
            std::string("rtspsrc location=") + argv[2] + " latency=0 protocols=" + argv[3] +
            " ! rtph264depay ! avdec_h264 ! video/x-raw,format=I420 ! appsink name=sink sync=false";
        seconds = atof(argv[4]);
    } else if (argc == 4 && strcmp(argv[1], "rtp") == 0) {
        // Bare UDP packets carry no stream description, so the caps must state what RTSP would
        // otherwise have negotiated.
        desc =
            std::string("udpsrc port=") + argv[2] +
            " caps=\"application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000\""
            " ! rtph264depay ! avdec_h264 ! video/x-raw,format=I420 ! appsink name=sink sync=false";
        seconds = atof(argv[3]);
    } else {
        fprintf(stderr, "usage: latency_client rtsp <url> <tcp|udp> <s> | rtp <port> <s>\n");
        return 2;
    }
    GError *err = nullptr;
    GstElement *pipe = gst_parse_launch(desc.c_str(), &err);
    if (!pipe) {
        fprintf(stderr, "pipeline: %s\n", err ? err->message : "?");
        return 1;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipe), "sink");
    // Installed before the pipeline plays, so that the first frames already reach on_sample.
    GstAppSinkCallbacks cb = {};
    cb.new_sample = on_sample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, nullptr, nullptr);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus(pipe);
    // The main thread sleeps here while frames are printed. Running out of time returns null and
    // keeps rc at 0, so it is a normal end, as is end of stream.
    GstMessage *msg =
        gst_bus_timed_pop_filtered(bus, (GstClockTime)(seconds * GST_SECOND),
                                   (GstMessageType)(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    int rc = 0;
    if (msg) {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError *e = nullptr;
            gst_message_parse_error(msg, &e, nullptr);
            fprintf(stderr, "error: %s\n", e ? e->message : "?");
            g_clear_error(&e);
            rc = 1;
        }
        gst_message_unref(msg);
    }
    // Going to NULL stops the streaming threads, so no callback is running when the references are
    // dropped.
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    return rc;
}
