// Test driver of libclipwriter: records numbered test frames from the
// physical arena and prints every callback the library makes.
//
//   clip_drive out=<path> [key=value ...]
//     frames=N | ranges=A-B,C-D   frame numbers fed (pts = floor(i * 1000 / fps))
//     src=WxH size=WxH fps=30     source and output sizes
//     duration=S                  answer to type 1
//     duration_after=F:S          answer S once frame F has been fed
//     names=<dir>                 type 2 answers <dir>/clip_NN.mp4
//     noname=K                    the K-th type 2 (from 1) answers null
//     badname=K                   the K-th type 2 answers a path in a missing folder
//     wipe=1                      each frame is overwritten as write_yuv returns
//     extradata=1                 print the recorder's SPS/PPS for this configuration
//     badaddr=F                   frame F is given at an address outside the arena
// Lines: "CB <type> <path>", "WRITE <i> <rc>" on failure, "EXTRADATA <hex>",
// "INIT <rc>", "UNINIT <rc>".
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <clipwriter/video_encode.h>
#include <platform/phys_mem.h>
#include <platform/qv_recorder.h>
#include <platform/vcam.h>

namespace {

// Parses key=value options into a shared map, starts one recording and feeds it drawn frames from
// four physical buffers used in turn. The library pulls and returns packet records through two
// queues; main only fills the empty one, before video_encode_init. The callback answers duration
// and file name requests from shared state under g_cb_lock, which main also takes when it changes
// the duration mid-run. The options must be parsed before anything reads them, and the recording
// is closed before the frame buffers are freed.
std::map<std::string, std::string> g_opt;

// The result is a copy, and the map is not changed once main has parsed the arguments, so lookups
// from the callback need no lock. An argument such as "names=" gives an empty string, not the
// default.
std::string opt(const char *key, const char *def) {
    auto it = g_opt.find(key);
    return it == g_opt.end() ? def : it->second;
}

struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<video_encode_packet_t *> items;
    int wakes = 0;
    bool blocking = true;
    // Queued records win over wakes: with two records and one wake pending, three calls return
    // both records and then null.
    video_encode_packet_t *get() {
        std::unique_lock<std::mutex> g(m);
        cv.wait(g, [this] { return !items.empty() || wakes > 0 || !blocking; });
        if (items.empty()) {
            // Each wake ends one get on an empty queue. Counting them keeps a wake that arrives
            // while nobody is waiting.
            if (wakes > 0) wakes--;
            return nullptr;
        }
        video_encode_packet_t *p = items.front();
        items.pop_front();
        return p;
    }
    int put(video_encode_packet_t *p) {
        std::lock_guard<std::mutex> g(m);
        // Four is the number of records in g_records, so a full queue already holds them all. A
        // further put is refused at once instead of waiting.
        if (items.size() >= 4) return -1;
        items.push_back(p);
        cv.notify_all();
        return 0;
    }
    void wake() {
        std::lock_guard<std::mutex> g(m);
        wakes++;
        cv.notify_all();
    }
};

Queue g_empty, g_ready;
video_encode_packet_t g_records[4];

std::mutex g_cb_lock;
int g_duration = 900;
int g_names = 0;
std::vector<char *> g_name_bufs;

video_encode_packet_t *get_empty() {
    return g_empty.get();
}
int put_empty(video_encode_packet_t *p) {
    return g_empty.put(p);
}
video_encode_packet_t *get_ready() {
    return g_ready.get();
}
int put_ready(video_encode_packet_t *p) {
    return g_ready.put(p);
}
void wake_all(int) {
    // A thread may be blocked on either queue, so both get a wake.
    g_empty.wake();
    g_ready.wake();
}
int online(video_encode_packet_t *) {
    return 1;
}

// The return value carries either a number or a pointer, depending on type. A name buffer is
// allocated for type 2, goes to the library, and is freed when it comes back with type 3, so only
// pointers handed out here may arrive there.
intptr_t callback(int type, const char *path) {
    std::lock_guard<std::mutex> g(g_cb_lock);
    switch (type) {
        case VIDEO_ENCODE_CB_DURATION:
            return g_duration;
        case VIDEO_ENCODE_CB_NEW_NAME: {
            // Counting before the comparisons makes the first request number 1, so the default of
            // 0 for noname and badname matches no request.
            g_names++;
            if (g_names == atoi(opt("noname", "0").c_str())) {
                printf("CB 2 null\n");
                return 0;
            }
            char *buf = static_cast<char *>(malloc(128));
            if (g_names == atoi(opt("badname", "0").c_str()))
                snprintf(buf, 128, "%s/missing/clip_%02d.mp4", opt("names", ".").c_str(), g_names);
            else
                snprintf(buf, 128, "%s/clip_%02d.mp4", opt("names", ".").c_str(), g_names);
            printf("CB 2 %s\n", buf);
            return reinterpret_cast<intptr_t>(buf);
        }
        case VIDEO_ENCODE_CB_RELEASE_NAME:
            printf("CB 3 %s\n", path);
            free(const_cast<char *>(path));
            return 0;
        default:
            printf("CB %d %s\n", type, path != nullptr ? path : "(null)");
            return 0;
    }
}

// ranges takes precedence over frames. For example, "0-2,10-11" gives 0, 1, 2, 10, 11, and the gap
// becomes a jump in the timestamps.
std::vector<int> frame_numbers() {
    std::vector<int> out;
    std::string ranges = opt("ranges", "");
    if (ranges.empty()) {
        int n = atoi(opt("frames", "30").c_str());
        for (int i = 0; i < n; i++) out.push_back(i);
        return out;
    }
    size_t pos = 0;
    while (pos < ranges.size()) {
        size_t comma = ranges.find(',', pos);
        std::string r =
            ranges.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        int a = 0, b = 0;
        // A part that is not A-B, such as a lone "7", adds nothing, and neither does a reversed
        // range such as 5-3.
        if (sscanf(r.c_str(), "%d-%d", &a, &b) == 2)
            for (int i = a; i <= b; i++) out.push_back(i);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Counter cells on top, then four chroma bars across the lower half.
void draw(uint8_t *y, int w, int h, int counter) {
    // The three planes lie back to back. At 320x240, U starts at byte 76800 and V at 96000.
    uint8_t *u = y + (size_t)w * h;
    uint8_t *v = u + (size_t)(w / 2) * (h / 2);
    vcam_draw_frame(y, u, v, w, h, (uint32_t)counter);
    static const uint8_t bars[4][2] = {{64, 64}, {192, 64}, {64, 192}, {192, 192}};
    int cw = w / 2, ch = h / 2;
    for (int r = ch / 2; r < ch; r++) {
        for (int x = 0; x < cw; x++) {
            // Splits the row into four equal bars: with cw = 160, x = 39 gives bar 0, x = 40 gives
            // bar 1 and x = 159 gives bar 3.
            int b = x * 4 / cw;
            u[(size_t)r * cw + x] = bars[b][0];
            v[(size_t)r * cw + x] = bars[b][1];
        }
    }
    // Flat luma replaces what vcam_draw_frame left in the lower half, so the bars differ in chroma
    // alone.
    for (int r = h / 2; r < h; r++) memset(y + (size_t)r * w, 128, (size_t)w);
}

// Uses a short-lived recorder with the same settings, destroyed before the real recording starts.
// If a step fails, no EXTRADATA line appears.
void print_extradata(const video_encode_video_config_t &v) {
    QvRecorder *r = QvEncoderCreate();
    QvVideoConfig qv{v.codec, v.frame_rate, v.bitrate,    v.width, v.height,
                     0,       v.src_width,  v.src_height, 1};
    QvDataCallbacks cbs{nullptr, nullptr, nullptr};
    uint8_t *data = nullptr;
    int32_t len = 0;
    if (QvEncoderInit(r, &qv, nullptr, &cbs) == 0 && QvEncoderGetExtradata(r, &data, &len) == 0) {
        printf("EXTRADATA ");
        for (int32_t i = 0; i < len; i++) printf("%02x", data[i]);
        printf("\n");
    }
    QvEncoderDestory(r);
}

}  // namespace

int main(int argc, char **argv) {
    // Line buffering gets each finished line out even when stdout is a pipe, so the log survives a
    // later crash or hang.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc; i++) {
        const char *eq = strchr(argv[i], '=');
        // The split is at the first '=', so a value may contain more of them. A repeated key keeps
        // its last value.
        if (eq != nullptr) g_opt[std::string(argv[i], (size_t)(eq - argv[i]))] = eq + 1;
    }
    int sw = 320, sh = 240, dw = 320, dh = 240;
    sscanf(opt("src", "320x240").c_str(), "%dx%d", &sw, &sh);
    sscanf(opt("size", opt("src", "320x240").c_str()).c_str(), "%dx%d", &dw, &dh);
    int fps = atoi(opt("fps", "30").c_str());
    g_duration = atoi(opt("duration", "900").c_str());
    int change_at = -1, change_to = 0;
    sscanf(opt("duration_after", "").c_str(), "%d:%d", &change_at, &change_to);
    bool wipe = opt("wipe", "0") == "1";
    int bad_at = atoi(opt("badaddr", "-1").c_str());

    for (auto &r : g_records) {
        r = video_encode_packet_t{};
        r.data_owned = 1;
        // The records must be queued before init, since the library may ask for one as soon as it
        // starts.
        g_empty.put(&r);
    }
    video_encode_video_config_t video{};
    video.codec = VIDEO_ENCODE_CODEC_H264;
    video.frame_rate = fps;
    video.bitrate = 2000000;
    video.width = dw;
    video.height = dh;
    video.src_width = sw;
    video.src_height = sh;
    video.phy_buf = 1;
    video.get_empty = get_empty;
    video.put_empty = put_empty;
    if (opt("extradata", "0") == "1") print_extradata(video);

    video_encode_config_t cfg{};
    cfg.video = &video;
    cfg.get_ready = get_ready;
    cfg.put_ready = put_ready;
    cfg.wake_all = wake_all;
    cfg.device_online = online;
    cfg.callback = callback;
    std::string out = opt("out", "out.mp4");
    int rc = video_encode_init(&cfg, out.c_str());
    printf("INIT %d\n", rc);
    if (rc != 0) return 1;

    size_t frame_bytes = (size_t)sw * sh * 3 / 2;
    uint32_t phys[4];
    uint8_t *virt[4];
    for (int i = 0; i < 4; i++) {
        virt[i] = static_cast<uint8_t *>(phys_mem_alloc(frame_bytes, &phys[i]));
        if (virt[i] == nullptr) return 2;
    }
    int k = 0;
    for (int i : frame_numbers()) {
        // k counts fed frames, not frame numbers, so the buffers rotate evenly even when ranges
        // skips numbers.
        int b = k++ % 4;
        draw(virt[b], sw, sh, i);
        // Milliseconds, rounded down: at 30 fps, frames 1, 2 and 3 get 33, 66 and 100.
        int64_t pts = (int64_t)i * 1000 / fps;
        uint32_t addr = i == bad_at ? 0x10000000u : phys[b];
        int w = video_encode_write_yuv(addr, (uint32_t)b, pts);
        if (w != 0) printf("WRITE %d %d\n", i, w);
        // If the encoder still read the buffer after the call returned, the zeroed picture would
        // show in the recording.
        if (wipe) memset(virt[b], 0, frame_bytes);
        if (i == change_at) {
            // The change comes after frame F's write has returned, so a callback made during that
            // write still gets the old duration.
            std::lock_guard<std::mutex> g(g_cb_lock);
            g_duration = change_to;
        }
    }
    printf("UNINIT %d\n", video_encode_uninit());
    for (int i = 0; i < 4; i++) phys_mem_free(phys[i]);
    return 0;
}
