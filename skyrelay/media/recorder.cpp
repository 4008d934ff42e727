// The video recorder (see recorder.h).
//
// Threads: the command or event-loop thread starts and stops; the writer
// thread feeds camera frames to libclipwriter; the thumbnail thread encodes
// the first frame of each file; libclipwriter's threads call the queue
// functions and enc_callback. g_recorder.lock serialises start and stop; the
// names and thumbnails of the files are kept under g_recorder.names.
#include "media/recorder.h"

#include <atomic>
#include <errno.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <clipwriter/video_encode.h>

#include "core/action.h"
#include "core/catalogue.h"
#include "core/cmd_server.h"
#include "core/msg_queue.h"
#include "core/storage.h"
#include "core/sys_hooks.h"
#include "core/sys_path.h"
#include "media/camera.h"
#include "media/frame_encode.h"

namespace {

// Feeds camera frames to the MP4 writer library and gives the files it produces their names and
// thumbnails. One context holds a whole recording: start builds its queues, opens the library,
// then the JPEG encoder, then the two threads. Teardown joins the threads before it closes the
// library, so that the last file can still be finished. The writer thread lends the first frame of
// a file to the thumbnail thread and waits for it before writing that frame. Names come from the
// start and from library callbacks, and thumbnails are matched to them by file number. Callbacks
// find the context through g_recorder.live, without the start/stop lock.
enum recorder_state_t {
    RECORDER_CREATED = 1,
    RECORDER_RECORDING = 2,
    RECORDER_STOPPED = 3,
};

constexpr int kVideoRecords = 4;
constexpr int kReadyRecords = 4;
constexpr int kThumbQueue = 4;
constexpr int kFileSeconds = 900;
// Bounds the wait for a camera frame, so the writer looks at writer_running again even if the
// camera delivers nothing, and a stop can join it.
constexpr int kFrameWaitMs = 200;
constexpr size_t kPath = 128;

// State of one recording, allocated by recorder_start_locked and deleted by recorder_teardown or
// by an early failure of the start. The library gets pointers into it (encode, video, records), so
// it has to outlive video_encode_uninit.
struct recorder_context_t {
    video_encode_config_t encode{};
    video_encode_video_config_t video{};
    msg_queue_t *thumb_queue = nullptr;
    frame_encode_context_t *jpeg_ctx = nullptr;
    FRM_OBJ *jpeg_obj = nullptr;
    // 1 while the next frame taken is to become a thumbnail. Set at the start and after a file
    // switch; cleared by the thumbnail thread, or by the writer if the hand-over fails.
    std::atomic<int> thumb_pending{0};
    std::atomic<int> thumb_running{0};
    // Posted once the encoder is done with a lent frame, and once more by teardown to free a
    // waiting writer.
    sem_t thumb_taken;
    // Tells thumb_release and teardown whether thumb_taken was initialised, since a start can fail
    // before that point.
    bool thumb_sem = false;
    msg_queue_t *video_empty = nullptr;
    msg_queue_t *ready = nullptr;
    // Set once video_encode_init has succeeded; teardown closes the library only in that case.
    std::atomic<int> initialised{0};
    std::atomic<int> writer_running{0};
    int first_frame = 0;
    int64_t cur_pts = 0;
    // Camera time of the first frame in milliseconds; 0 means that no frame has been taken yet.
    int64_t start_time = 0;
    uint64_t frames_written = 0;
    camera_device_t *camera = nullptr;
    pthread_t writer{};
    pthread_t thumb{};
    // pthread_join is allowed only on a thread that was created, so teardown checks these two
    // flags first.
    bool writer_started = false;
    bool thumb_started = false;
    int state = RECORDER_CREATED;
    // The packets that circulate through the two queues. The queues hold pointers into this array,
    // so draining them frees nothing.
    video_encode_packet_t records[kVideoRecords]{};

    // File k's board path (k = 0: the first file; later ones from type 2,
    // empty when no name was given) and its thumbnail if it came first.
    std::mutex names;
    std::vector<std::string> files;
    std::vector<std::vector<uint8_t>> thumbs_waiting;
    // Number of the next thumbnail, touched by the thumbnail thread alone and therefore kept
    // outside the names lock.
    size_t thumbs_taken = 0;
};

struct recorder_module_t {
    std::mutex lock;
    recorder_context_t *ctx = nullptr;
    // Same context as ctx, but atomic. Teardown holds the lock while video_encode_uninit finishes
    // the last file, so a callback that took the lock there would deadlock.
    std::atomic<recorder_context_t *> live{nullptr};  // for the library's callbacks
};

recorder_module_t g_recorder;

// ---- paths -----------------------------------------------------------------

// "/mnt/video/X.mp4" -> "/mnt/video/thumb/X.jpg"
std::string thumb_path_of(const std::string &video) {
    size_t slash = video.rfind('/');
    std::string base = slash == std::string::npos ? video : video.substr(slash + 1);
    char name[USER_NAME_MAX + 8];
    snprintf(name, sizeof name, "%s", base.c_str());
    // A failed suffix change gives an empty path, which thumb_write takes as "no thumbnail".
    if (user_file_name_suffix_chang(name, "jpg") != 0) return std::string();
    return std::string(USER_FOLDER_VIDEO_THUMB) + name;
}

// The library is given host paths; the catalogue takes board paths.
std::string board_of(const char *host) {
    std::string root = sys_path("/mnt/").s;
    std::string h = host != nullptr ? host : "";
    // With a root of "/tmp/card/", "/tmp/card/video/A.mp4" becomes "/mnt/video/A.mp4". A path
    // outside the root comes back unchanged, and a null one as an empty string.
    if (!root.empty() && h.compare(0, root.size(), root) == 0)
        return "/mnt/" + h.substr(root.size());
    return h;
}

// ---- thumbnails ------------------------------------------------------------

void thumb_write(const std::string &video, const std::vector<uint8_t> &jpeg) {
    std::string path = thumb_path_of(video);
    if (path.empty()) return;
    FILE *f = user_file_open(path.c_str(), "wb");
    if (f == nullptr) {
        printf("%s():open %s file fail\n", "recorder_thumb_save", path.c_str());
        return;
    }
    size_t n = user_file_write(jpeg.data(), 1, jpeg.size(), f);
    // The path is passed on only after a complete write. A short write closes with null, and the
    // partial file is then removed.
    int rc = user_file_close(n == jpeg.size() ? path.c_str() : nullptr, f);
    if (n != jpeg.size()) {
        printf("%s():write %s file fail\n", "recorder_thumb_save", path.c_str());
        // unlink works on the host's file system, so the board path has to be translated first.
        unlink(sys_path(path.c_str()).s);
        return;
    }
    if (rc == 0) printf("save thumb file %s\n", path.c_str());
}

// Thumbnail k is written once file k has a name.
void thumb_deliver(recorder_context_t *c, size_t k, std::vector<uint8_t> jpeg) {
    std::string file;
    {
        std::lock_guard<std::mutex> g(c->names);
        if (k >= c->files.size()) {
            if (c->thumbs_waiting.size() <= k) c->thumbs_waiting.resize(k + 1);
            c->thumbs_waiting[k] = std::move(jpeg);
            return;
        }
        file = c->files[k];
    }
    // Written after the names lock is released, so a slow card does not hold up a callback that
    // names a file. An empty name means the file got none, and the JPEG is dropped.
    if (!file.empty()) thumb_write(file, jpeg);
}

// Gives the next file number to this name and picks up a thumbnail that came earlier. Failed names
// must be added too, as empty strings, or later thumbnails would land on the wrong file.
void file_named(recorder_context_t *c, const std::string &board) {
    std::vector<uint8_t> jpeg;
    {
        std::lock_guard<std::mutex> g(c->names);
        size_t k = c->files.size();
        c->files.push_back(board);
        if (k < c->thumbs_waiting.size()) jpeg.swap(c->thumbs_waiting[k]);
    }
    if (!jpeg.empty() && !board.empty()) thumb_write(board, jpeg);
}

// Returns true if a thumbnail was obtained; trouble with the main picture is logged but does not
// change the result.
bool thumb_encode(recorder_context_t *c, uint32_t phys, std::vector<uint8_t> &jpeg) {
    if (frame_encode_input_by_phy(c->jpeg_ctx, c->jpeg_obj, phys) != 0) {
        printf("%s:encode one frame error\n", "recorder_thumb_routine");
        return false;
    }
    frm_out_info out{};
    bool ok = frame_encode_get_thumbnail(c->jpeg_ctx, c->jpeg_obj, &out) == 0 && out.size0 > 0;
    // Copies the bytes, so the vector stays valid after the encoder's output is handed back below.
    if (ok) jpeg.assign(out.data0, out.data0 + out.size0);
    // The 640 x 480 picture itself is not kept.
    frm_out_info pic{};
    if (frame_encode_get_frame(c->jpeg_ctx, c->jpeg_obj, &pic) == 0)
        frame_encode_put_frame(c->jpeg_ctx, c->jpeg_obj);
    else
        printf("%s:get a encode frame error\n", "recorder_thumb_routine");
    return ok;
}

// One thumbnail per file: the writer hands over each file's first frame.
void *recorder_thumb_routine(void *arg) {
    recorder_context_t *c = static_cast<recorder_context_t *>(arg);
    while (c->thumb_running.load()) {
        void *item = msg_queue_get(c->thumb_queue);
        // A null item comes from a wake-up rather than a frame; going round again makes the thread
        // see a cleared thumb_running.
        if (item == nullptr) continue;
        // The queue carries the frame's 32-bit physical address in the pointer value itself, so
        // there is nothing to dereference or free.
        uint32_t phys = (uint32_t)(uintptr_t)item;
        // Counted before encoding: a failed encode uses up its number, and the next thumbnail
        // still goes to the next file.
        size_t k = c->thumbs_taken++;
        std::vector<uint8_t> jpeg;
        bool ok = thumb_encode(c, phys, jpeg);
        // The encoder has read the frame: the writer goes on with it.
        c->thumb_pending.store(0);
        // Posted after a failed encode as well, otherwise the writer would stay blocked and the
        // recording would stall.
        sem_post(&c->thumb_taken);
        // The card write comes after the post, so it does not delay the frames.
        if (ok) thumb_deliver(c, k, std::move(jpeg));
    }
    return nullptr;
}

// ---- writer thread ---------------------------------------------------------

void thumb_hand_over(recorder_context_t *c, const camera_frame_t &f) {
    if (msg_queue_put(c->thumb_queue, (void *)(uintptr_t)f.phys_addr) != 0) {
        c->thumb_pending.store(0);
        return;
    }
    // A signal can interrupt sem_wait before any post, so EINTR means wait again.
    while (sem_wait(&c->thumb_taken) != 0 && errno == EINTR) {
    }
}

// Takes frames in sequence order, lends one out if a thumbnail is due, then writes it with a time
// relative to the first frame.
void *action_recorder_write_yuv(void *arg) {
    recorder_context_t *c = static_cast<recorder_context_t *>(arg);
    // Frames that came while this thread was busy (a slow write, the
    // thumbnail hand-over) are still taken: the wait is for the frame after
    // the last one taken, not for the next to arrive.
    uint64_t last_taken = 0;
    while (c->writer_running.load()) {
        camera_frame_t f{};
        if (camera_wait_frame_after(c->camera, last_taken, &f, kFrameWaitMs) != 0) continue;
        last_taken = f.sequence;
        // A stop may have come during the wait; checking again avoids starting a hand-over while
        // teardown is under way.
        if (!c->writer_running.load()) break;
        if (c->thumb_pending.load()) thumb_hand_over(c, f);
        if (!c->initialised.load()) {
            printf("%s:recorder is not initialized\n", "action_recorder_write_yuv");
            continue;
        }
        // Joins seconds and microseconds into milliseconds: 12 s and 345678 us give 12345.
        int64_t t = f.tv_sec * 1000 + f.tv_usec / 1000;
        if (c->start_time == 0) {
            c->start_time = t;
            c->first_frame = 1;
        } else if (t <= c->start_time) {
            continue;
        }
        c->cur_pts = t - c->start_time;
        if (video_encode_write_yuv(f.phys_addr, f.index, c->cur_pts) != 0) continue;
        // A frame that ended the file period: the next one opens a new file
        // and gets that file's thumbnail.
        if (c->frames_written++ > 0 && video_encode_get_encoding_time() == 0)
            c->thumb_pending.store(1);
    }
    return nullptr;
}

// ---- library callbacks -----------------------------------------------------

video_encode_packet_t *video_get_empty(void) {
    recorder_context_t *c = g_recorder.live.load();
    return c != nullptr && c->video_empty != nullptr
               ? static_cast<video_encode_packet_t *>(msg_queue_get(c->video_empty))
               : nullptr;
}
int video_put_empty(video_encode_packet_t *p) {
    recorder_context_t *c = g_recorder.live.load();
    return c != nullptr ? msg_queue_put(c->video_empty, p) : -1;
}
video_encode_packet_t *get_ready(void) {
    recorder_context_t *c = g_recorder.live.load();
    return c != nullptr && c->ready != nullptr
               ? static_cast<video_encode_packet_t *>(msg_queue_get(c->ready))
               : nullptr;
}
int put_ready(video_encode_packet_t *p) {
    recorder_context_t *c = g_recorder.live.load();
    return c != nullptr ? msg_queue_put(c->ready, p) : -1;
}
// Wakes whoever is blocked on either queue; the argument is ignored.
void wake_all(int) {
    recorder_context_t *c = g_recorder.live.load();
    if (c == nullptr) return;
    if (c->video_empty != nullptr) msg_queue_wake(c->video_empty);
    if (c->ready != nullptr) msg_queue_wake(c->ready);
}
int device_online(video_encode_packet_t *) {
    return 1;
}

// Adds a completed file to the catalogue under its board path. The line number serves only the log
// text, and a failed update prints the folders.
void file_finished(const char *path, int line) {
    std::string board = board_of(path);
    if (user_file_list_update(board.c_str()) != 0) {
        printf("\n===%s():%d- video recoder file list update fail=== \n", "enc_callback", line);
        user_folder_print_all();
    }
}

// The meaning of the result depends on the type: a number of seconds, a pointer to a name, or 0. A
// new name that fails also gives 0, which the library receives as a null pointer.
intptr_t enc_callback(int type, const char *path) {
    recorder_context_t *c = g_recorder.live.load();
    switch (type) {
        case VIDEO_ENCODE_CB_DURATION:
            return kFileSeconds;
        case VIDEO_ENCODE_CB_NEW_NAME: {
            char board[kPath];
            if (user_file_name_generate(FOLDER_VIDEO, board) != 0) {
                // Registers an empty name so that the numbering of files and thumbnails stays in
                // step.
                if (c != nullptr) file_named(c, std::string());
                return 0;
            }
            // Host paths may be longer than the board's 64 bytes.
            std::string host = sys_path(board).s;
            // The buffer holds kPath bytes with the terminator: a host path of 127 characters
            // fits, one of 128 is refused instead of cut short.
            char *buf =
                host.empty() || host.size() >= kPath ? nullptr : static_cast<char *>(malloc(kPath));
            if (buf == nullptr) {
                printf("malloc mp4 name buf error\n");
                if (c != nullptr) file_named(c, std::string());
                return 0;
            }
            memcpy(buf, host.c_str(), host.size() + 1);
            printf("get file name:%s\n", board);
            if (c != nullptr) file_named(c, board);
            // The buffer now belongs to the library, which gives it back through
            // VIDEO_ENCODE_CB_RELEASE_NAME to be freed.
            return reinterpret_cast<intptr_t>(buf);
        }
        case VIDEO_ENCODE_CB_RELEASE_NAME:
            free(const_cast<char *>(path));
            return 0;
        case VIDEO_ENCODE_CB_FILE_SWITCHED:
            file_finished(path, 300);
            return 0;
        case VIDEO_ENCODE_CB_FILE_LAST:
            file_finished(path, 309);
            return 0;
        default:
            return 0;
    }
}

// ---- start and stop --------------------------------------------------------

void queues_release(recorder_context_t *c) {
    if (c->video_empty != nullptr) {
        // Switches the queue from blocking to non-blocking, so that the drain loop ends at the
        // first null instead of waiting for another packet.
        msg_queue_type_set(c->video_empty, 1);
        while (msg_queue_get(c->video_empty) != nullptr) {
        }
        msg_queue_destory(c->video_empty);
    }
    if (c->ready != nullptr) {
        msg_queue_type_set(c->ready, 1);
        while (msg_queue_get(c->ready) != nullptr) {
        }
        msg_queue_destory(c->ready);
    }
    c->video_empty = c->ready = nullptr;
}

// Creates both queues and fills the empty one with the context's packets. On failure it leaves
// what it made for the caller to free with queues_release.
int action_recorder_queue_int(recorder_context_t *c) {
    c->video_empty = msg_queue_create(kVideoRecords, 0);
    if (c->video_empty == nullptr) {
        printf("%s:create video encode empty mgr failed!\n", "action_recorder_queue_int");
        return -1;
    }
    c->ready = msg_queue_create(kReadyRecords, 0);
    if (c->ready == nullptr) {
        printf("%s:create video encode ready mgr failed!\n", "action_recorder_queue_int");
        return -1;
    }
    for (video_encode_packet_t &r : c->records) {
        r = video_encode_packet_t{};
        r.data_owned = 1;
        msg_queue_put(c->video_empty, &r);
    }
    // The queue was created for exactly kVideoRecords entries, so "full" proves that all four puts
    // succeeded.
    if (!msg_queue_is_full(c->video_empty)) {
        printf("creat empty buf for video queue fail!1\n");
        return -1;
    }
    return 0;
}

// Frees whatever part of the thumbnail set-up exists. Both threads must be joined first, since
// they use the semaphore, the encoder and the queue.
void thumb_release(recorder_context_t *c) {
    if (c->thumb_sem) sem_destroy(&c->thumb_taken);
    c->thumb_sem = false;
    if (c->jpeg_obj != nullptr) frame_encode_destroy(c->jpeg_ctx, c->jpeg_obj);
    c->jpeg_obj = nullptr;
    if (c->thumb_queue != nullptr) msg_queue_destory(c->thumb_queue);
    c->thumb_queue = nullptr;
}

int action_recorder_thumb_init(recorder_context_t *c) {
    c->jpeg_ctx = frame_encode_context_get(FRAME_ENCODE_JPEG);
    if (c->jpeg_ctx == nullptr) {
        printf("%s:get jpg frame encode context error\n", "action_recorder_start");
        return -1;
    }
    c->jpeg_obj = frame_encode_create(c->jpeg_ctx);
    if (c->jpeg_obj == nullptr) {
        printf("%s:create frame object error\n", "action_recorder_start");
        return -1;
    }
    c->thumb_queue = msg_queue_create(kThumbQueue, 0);
    if (c->thumb_queue == nullptr) {
        printf("%s:msg_queue_create error\n", "action_recorder_start");
        return -1;
    }
    frame_encode_config_t cfg{};
    // The encoder reads the same camera frames as the video library, so the source size is taken
    // from the video settings, which must be filled in by now.
    cfg.src_width = c->video.src_width;
    cfg.src_height = c->video.src_height;
    cfg.dst_width = 640;
    cfg.dst_height = 480;
    cfg.thumb_enable = 1;
    cfg.thumb_width = 320;
    cfg.thumb_height = 240;
    cfg.vbv_size = 0x100000;
    if (frame_encode_config(c->jpeg_ctx, c->jpeg_obj, &cfg) != 0) return -1;
    // Starts at 0, so the writer's first wait lasts until a frame has really been handed back.
    sem_init(&c->thumb_taken, 0, 0);
    c->thumb_sem = true;
    // Requests the thumbnail of file 0. This and thumb_running have to be set before the threads
    // exist, or the thumbnail thread could leave its loop at once.
    c->thumb_pending.store(1);
    c->thumb_running.store(1);
    return 0;
}

// Stops the threads, then the library; the context is freed. Lock held.
int recorder_teardown(recorder_context_t *c) {
    // Both flags are cleared before the wake-ups below; a thread woken earlier could find its flag
    // still set and go back to sleep.
    c->writer_running.store(0);
    c->thumb_running.store(0);
    if (c->thumb_sem) sem_post(&c->thumb_taken);  // a writer waiting for a thumbnail goes on
    if (c->thumb_queue != nullptr) msg_queue_wake(c->thumb_queue);
    // After this join no more frames are fed, which video_encode_uninit relies on to finish the
    // last file.
    if (c->writer_started) pthread_join(c->writer, nullptr);
    if (c->thumb_started) pthread_join(c->thumb, nullptr);
    c->state = RECORDER_STOPPED;
    printf("%s:stop recorder\n", "action_recorder_stop");
    thumb_release(c);
    int rc = 0;
    if (!c->initialised.load()) {
        printf("%s:recorder is not initialized\n", "_action_recorder_stop");
        rc = -1;
    } else {
        c->initialised.store(0);
        // Everything fed is written and the last file listed before the
        // queues stop blocking.
        video_encode_uninit();
    }
    queues_release(c);
    // Callbacks must stop finding the context before it is deleted.
    g_recorder.live.store(nullptr);
    g_recorder.ctx = nullptr;
    delete c;
    // Pushes cached file data out to the card before the stop returns.
    sync();
    printf("_action_recorder_stop\n");
    return rc;
}

// Builds and starts a recording whose first file is `name`. The caller holds g_recorder.lock. On
// failure everything is undone and both context pointers are null again, so another start is
// possible.
int recorder_start_locked(const char *name) {
    if (g_recorder.ctx != nullptr) {
        printf("%s:recorder maybe started already!\n", "action_recorder_start");
        return -1;
    }
    camera_device_t *cam = camera_get_video_device(CAMERA_MAIN_ID);
    recorder_context_t *c = new (std::nothrow) recorder_context_t();
    if (c == nullptr) {
        printf("%s:malloc recorder_context_t pointer\n", "action_recorder_start");
        return -1;
    }
    c->state = RECORDER_CREATED;
    video_encode_video_config_t &v = c->video;
    v.codec = VIDEO_ENCODE_CODEC_H264;
    v.frame_rate = 30;
    v.bitrate = 0xD00000;
    v.width = 1920;
    v.height = 1080;
    // Default source size, which camera_video_format can replace through the pointers it is given.
    v.src_width = 1632;
    v.src_height = 928;
    camera_video_format(cam, &v.src_width, &v.src_height, nullptr);
    v.phy_buf = 1;
    v.get_empty = video_get_empty;
    v.put_empty = video_put_empty;
    c->encode.video = &c->video;
    c->encode.get_ready = get_ready;
    c->encode.put_ready = put_ready;
    c->encode.wake_all = wake_all;
    c->encode.device_online = device_online;
    c->encode.callback = enc_callback;
    // Makes this file number 0 before the library runs, so the first name asked for in
    // enc_callback becomes number 1.
    c->files.push_back(name);
    if (action_recorder_queue_int(c) != 0) {
        queues_release(c);
        delete c;
        return -1;
    }
    g_recorder.ctx = c;
    // Published before video_encode_init, since the library may call the queue functions as soon
    // as it starts.
    g_recorder.live.store(c);
    if (video_encode_init(&c->encode, sys_path(name).s) != 0) {
        printf("%s:init video encode fail\n", "_action_recorder_start");
        // No thread exists and the library did not open, so this path frees things directly
        // instead of going through recorder_teardown.
        queues_release(c);
        g_recorder.live.store(nullptr);
        g_recorder.ctx = nullptr;
        delete c;
        return -1;
    }
    c->initialised.store(1);
    // Set before the writer is created, as its loop ends as soon as it reads 0.
    c->writer_running.store(1);
    if (action_recorder_thumb_init(c) != 0) {
        printf("%s:_action_recorder_thumb_init error\n", "action_recorder_start");
        recorder_teardown(c);
        return -1;
    }
    c->camera = cam;
    if (cam == nullptr) {
        printf("%s:get camera device error\n", "action_recorder_start");
        recorder_teardown(c);
        return -1;
    }
    // The middle term is evaluated only after the writer was created and is never true itself. It
    // records that fact in time, so if the second create fails, teardown still joins the writer.
    if (pthread_create(&c->writer, nullptr, action_recorder_write_yuv, c) != 0 ||
        !(c->writer_started = true) ||
        pthread_create(&c->thumb, nullptr, recorder_thumb_routine, c) != 0) {
        printf("%s: create thread failed!\n", "action_recorder_start");
        recorder_teardown(c);
        return -1;
    }
    c->thumb_started = true;
    c->state = RECORDER_RECORDING;
    return 0;
}

int action_recorder_start(action_obj_t *, void *, int) {
    printf("action_run_asyn_recorder\n");
    // The card first, outside the recorder's lock: a card change holds the
    // card's lock while it stops the recording.
    if (card_space_low() != 0) {
        printf("card is not online or off-space!\n");
        return -1;
    }
    std::lock_guard<std::mutex> g(g_recorder.lock);
    char name[kPath];
    int rc = user_file_name_generate(FOLDER_VIDEO, name);
    if (rc != 0) {
        printf("%s:generate mp4 file failed!\n", "action_recorder_start");
        return rc;
    }
    printf("get video file name:%s\n", name);
    if (recorder_start_locked(name) != 0) {
        printf("%s:action_recorder_start error\n", "action_recorder_start");
        return -1;
    }
    return 0;
}

// Stopping with no recording is a success, so the command and the stop hook can both call this at
// any time. The teardown's own result is not passed on.
int action_recorder_stop(action_obj_t *, void *) {
    printf("action_run_exit_recorder\n");
    std::lock_guard<std::mutex> g(g_recorder.lock);
    if (g_recorder.ctx == nullptr) {
        printf("%s:recorder is not init\n", "action_recorder_stop");
        return 0;
    }
    recorder_teardown(g_recorder.ctx);
    return 0;
}

// Start and stop hold the lock throughout, so a caller sees RECORDER_RECORDING or RECORDER_STOPPED
// but not the passing RECORDER_CREATED. The state pointer may be null.
int action_recorder_state(action_obj_t *, int *state, int) {
    std::lock_guard<std::mutex> g(g_recorder.lock);
    int s = g_recorder.ctx != nullptr ? g_recorder.ctx->state : RECORDER_STOPPED;
    if (state != nullptr) *state = s;
    return s;
}

// Adapts the action's stop function to the hook's signature; the stop uses neither argument.
void recorder_stop_hook(void) {
    action_recorder_stop(nullptr, nullptr);
}

action_obj_t s_recorder_action = {
    "action recorder", nullptr, action_recorder_start, action_recorder_stop,
    nullptr,           nullptr, action_recorder_state, nullptr,
};

action_obj_t *recorder_action(void) {
    return action_find("action recorder");
}

// Goes through the action layer instead of calling the start directly, and sends the requester the
// same result it returns.
int record_start_cmd(cmd_request_t *req) {
    int rc = action_run_asyn(recorder_action(), nullptr, 0);
    cmd_response(rc, req);
    return rc;
}

int record_stop_cmd(cmd_request_t *req) {
    int rc = action_run_exit(recorder_action(), nullptr);
    cmd_response(rc, req);
    return rc;
}

cmd_node_t s_recorder_cmds[] = {
    {CMD_RECORD_START, record_start_cmd, nullptr},
    {CMD_RECORD_STOP, record_stop_cmd, nullptr},
};

}  // namespace

int action_recorder_register(void) {
    action_register(&s_recorder_action);
    // Looking the action up again confirms that it was registered, before the hook and commands
    // that depend on it are installed.
    if (action_find("action recorder") == nullptr) {
        printf("get action recorder error!\n");
        return -1;
    }
    sys_hooks()->record_stop = recorder_stop_hook;
    return cmd_register(s_recorder_cmds, (int)(sizeof s_recorder_cmds / sizeof s_recorder_cmds[0]));
}
