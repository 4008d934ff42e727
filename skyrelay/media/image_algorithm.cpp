// The image algorithm action (see image_algorithm.h).
//
// The command thread writes the parameter record (under g_algo.params_lock)
// and moves the state; the algorithm thread picks new parameters up by
// compare-exchange, so a stop landing between its read of "new parameters"
// and its write of "running" is never lost.
#include "media/image_algorithm.h"

#include <atomic>
#include <errno.h>
#include <json-c/json.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "common/deadline.h"
#include "core/action.h"
#include "core/cmd_server.h"
#include "media/camera.h"

namespace {

// Start sets ALGO_NEW_PARAMS and stop sets ALGO_STOP; ALGO_RUNNING is set by the algorithm thread
// alone, and only from ALGO_NEW_PARAMS.
enum algo_state_t {
    ALGO_STOP = 0,
    ALGO_RUNNING = 1,
    ALGO_NEW_PARAMS = 2,
};

// Bounds both waits of the thread, so that it looks at the state again even when no frame or
// signal comes.
constexpr int kFrameWaitMs = 100;
// Counted in frame timestamps, not in time spent by the thread.
constexpr int64_t kReportGapMs = 501;

// Reserved word, X0, Y0, X1, Y1.
struct algo_params_t {
    int32_t word[5];
};

struct image_algorithm_context_t {
    camera_device_t *camera = nullptr;
    // The thread's own copy, which it can read without a lock.
    algo_params_t params{};
    pthread_t thread{};
    std::atomic<int> state{ALGO_STOP};
    sem_t fresh;
};

struct algo_module_t {
    std::mutex lock;  // start and stop
    // Kept apart from lock because stop holds that one while it joins the thread; a thread that
    // needed it to copy the parameters would never finish.
    std::mutex params_lock;
    // Lives outside the context because the start command fills it before a context exists.
    algo_params_t params{};
    // Null while no algorithm thread has been started; guarded by lock.
    image_algorithm_context_t *ctx = nullptr;
};

algo_module_t g_algo;

// The analysis step: nothing is analysed in this system.
int image_algorithm_analyse(const camera_frame_t &, algo_params_t &) {
    // Every report thus carries RESULT 0 and the rectangle just as the thread picked it up.
    return 0;
}

void report_send(int result, const algo_params_t &p) {
    printf("start=(%d,%d)\t end=(%d,%d)\n", p.word[1], p.word[2], p.word[3], p.word[4]);
    json_object *param = json_object_new_object();
    json_object_object_add(param, "RESULT", json_object_new_int(result));
    static const char *const keys[] = {"X0", "Y0", "X1", "Y1"};
    // word[0] is the reserved word, so X0 is read from word[1] and Y1 from word[4].
    for (int i = 0; i < 4; i++)
        json_object_object_add(param, keys[i], json_object_new_int(p.word[i + 1]));
    json_object *msg = json_object_new_object();
    json_object_object_add(msg, "REPORT", json_object_new_int(REPORT_ALGO_RESULT));
    json_object_object_add(msg, "PARAM", param);
    printf("%s\n", json_object_to_json_string(msg));
    cmd_json_send(0, msg);
    // Adding a json-c object to another hands over its ownership, so this one put also covers
    // param and the numbers.
    json_object_put(msg);
}

// sem_timedwait takes an absolute CLOCK_REALTIME time. A wait interrupted by a signal is resumed
// with the same deadline, so it does not grow longer; false means a timeout or another error.
bool sem_wait_ms(sem_t *sem, int ms) {
    const struct timespec until = common::deadline_in_ms(ms, CLOCK_REALTIME);
    while (sem_timedwait(sem, &until) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// Each pass checks the state first, so every continue below is also the way to notice a stop or
// new parameters.
void *image_algorithm_routine(void *arg) {
    image_algorithm_context_t *c = static_cast<image_algorithm_context_t *>(arg);
    int64_t last = -1;
    for (;;) {
        int s = c->state.load();
        if (s == ALGO_STOP) break;
        if (s == ALGO_NEW_PARAMS) {
            if (!sem_wait_ms(&c->fresh, kFrameWaitMs)) continue;
            int expected = ALGO_NEW_PARAMS;
            // Fails if stop came in since the load. A plain store would wipe out ALGO_STOP, and
            // stop would then wait in pthread_join for a thread that keeps running.
            if (!c->state.compare_exchange_strong(expected, ALGO_RUNNING)) continue;
            // Copied after the state change on purpose. A command that writes later sets
            // ALGO_NEW_PARAMS again and causes another copy; copying first could miss a record
            // written just before the exchange.
            std::lock_guard<std::mutex> g(g_algo.params_lock);
            c->params = g_algo.params;
        }
        camera_frame_t f{};
        if (camera_wait_frame_for(c->camera, &f, kFrameWaitMs) != 0) continue;
        // Frame time in milliseconds: 12 s and 345678 us give 12345.
        if (!image_algorithm_report_due(&last, f.tv_sec * 1000 + f.tv_usec / 1000)) continue;
        // The analysis gets a copy it may change, while the commanded rectangle stays as it was
        // for the next frame.
        algo_params_t rect = c->params;
        int result = image_algorithm_analyse(f, rect);
        report_send(result, rect);
    }
    return nullptr;
}

// With a thread already running, this only signals that g_algo.params holds a new record;
// otherwise it creates the context and the thread.
int action_image_algorithm_start(void) {
    std::lock_guard<std::mutex> g(g_algo.lock);
    image_algorithm_context_t *c = g_algo.ctx;
    if (c != nullptr) {
        c->state.store(ALGO_NEW_PARAMS);
        sem_post(&c->fresh);
        return 0;
    }
    c = new (std::nothrow) image_algorithm_context_t();
    if (c == nullptr) {
        printf("%s:malloc image_algorithm_context_t pointer\n", "action_image_algorithm_start");
        return -1;
    }
    c->camera = camera_get_video_device(CAMERA_MAIN_ID);
    if (c->camera == nullptr) {
        printf("%s:get camera device error\n", "action_image_algorithm_start");
        delete c;
        return -1;
    }
    sem_init(&c->fresh, 0, 0);
    // Set before the thread exists, because a thread that found the initial ALGO_STOP would leave
    // at once.
    c->state.store(ALGO_NEW_PARAMS);
    sem_post(&c->fresh);
    if (pthread_create(&c->thread, nullptr, image_algorithm_routine, c) != 0) {
        printf("%s: create thread failed!\n", "action_image_algorithm_start");
        sem_destroy(&c->fresh);
        delete c;
        return -1;
    }
    // Published only once the thread runs, so stop never joins a thread that was not created.
    g_algo.ctx = c;
    return 0;
}

// Returns after the thread has ended, which can take as long as its current frame wait.
int action_image_algorithm_stop(void) {
    std::lock_guard<std::mutex> g(g_algo.lock);
    image_algorithm_context_t *c = g_algo.ctx;
    if (c == nullptr) {
        printf("%s:image_algorithm is not init\n", "action_image_algorithm_stop");
        return -1;
    }
    c->state.store(ALGO_STOP);
    sem_post(&c->fresh);
    // The thread uses the semaphore and the context up to its end, so both are released only after
    // the join.
    pthread_join(c->thread, nullptr);
    sem_destroy(&c->fresh);
    delete c;
    g_algo.ctx = nullptr;
    return 0;
}

int action_run_image_algorithm(action_obj_t *, int) {
    printf("action_run_image_algorithm\n");
    return action_image_algorithm_start();
}

int action_run_asyn_image_algorithm(action_obj_t *, void *, int) {
    printf("action_run_asyn_image_algorithm\n");
    return action_image_algorithm_start();
}

// Reports success even when nothing was running, where the stop function itself gives -1.
int action_run_exit_image_algorithm(action_obj_t *, void *) {
    printf("action_run_exit_image_algorithm\n");
    action_image_algorithm_stop();
    return 0;
}

// The name is the key the command handlers pass to action_find, so the strings must stay equal.
action_obj_t s_algo_action = {
    "action image algorithm",
    action_run_image_algorithm,
    action_run_asyn_image_algorithm,
    action_run_exit_image_algorithm,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Command 74: the integer members are taken, the rest count as 0.
int algo_start_cmd(cmd_request_t *req) {
    // Without a parameter object nothing is started or changed, yet the command returns 0.
    if (req->param == nullptr || !json_object_is_type(req->param, json_type_object)) return 0;
    {
        std::lock_guard<std::mutex> g(g_algo.params_lock);
        // Cleared first so that no coordinate survives from an earlier command: X0 of 10 with Y1
        // given as the string "7" yields 10, 0, 0, 0.
        g_algo.params = algo_params_t{};
        static const char *const keys[] = {"X0", "Y0", "X1", "Y1"};
        for (int i = 0; i < 4; i++) {
            json_object *v = nullptr;
            if (json_object_object_get_ex(req->param, keys[i], &v) &&
                json_object_is_type(v, json_type_int))
                g_algo.params.word[i + 1] = json_object_get_int(v);
        }
    }
    // Comes after the record is written and params_lock released, so the thread finds the new
    // values when it sees the state change.
    return action_run_asyn(action_find("action image algorithm"), nullptr, 0);
}

int algo_stop_cmd(cmd_request_t *) {
    return action_run_exit(action_find("action image algorithm"), nullptr);
}

cmd_node_t s_algo_cmds[] = {
    {CMD_ALGO_START, algo_start_cmd, nullptr},
    {CMD_ALGO_STOP, algo_stop_cmd, nullptr},
};

}  // namespace

// Decides whether a frame is far enough from the last reported one. A negative *last_ms means no
// frame yet: the first only sets the starting point. After a first frame at 1000, one at 1500
// gives false and one at 1501 gives true and becomes the new reference. A time earlier than the
// reference gives false.
bool image_algorithm_report_due(int64_t *last_ms, int64_t t_ms) {
    if (*last_ms < 0) {
        *last_ms = t_ms;
        return false;
    }
    if (t_ms - *last_ms < kReportGapMs) return false;
    *last_ms = t_ms;
    return true;
}

int action_image_algorithm_register(void) {
    action_register(&s_algo_action);
    // The lookup confirms the registration before the commands go in, since their handlers find
    // the action by this name.
    if (action_find("action image algorithm") == nullptr) {
        printf("get action image algorithm error!\n");
        return -1;
    }
    return cmd_register(s_algo_cmds, (int)(sizeof s_algo_cmds / sizeof s_algo_cmds[0]));
}
