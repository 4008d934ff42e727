/*
 * Follows a memory card from detection through mounting, space checks and formatting to removal,
 * and tells the clients about it. A signal handler only counts card changes; a worker thread then
 * mounts or unmounts, updates the folder lists and sends a report. A second thread compares the
 * free space with the last reported figure every two seconds and asks for the recording to stop
 * when it runs low. All of them share one card record: a recursive lock keeps whole operations
 * apart, and a short inner lock guards the fields.
 */
#include "core/storage.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <json-c/json.h>

#include <algorithm>
#include <mutex>

#include "core/catalogue.h"
#include "core/cmd_server.h"
#include "core/sys_event.h"
#include "core/sys_hooks.h"
#include "core/sys_path.h"
#include "core/sys_signal.h"
#include "core/sys_spawn.h"

namespace {

using storage_guard_t = std::lock_guard<std::recursive_mutex>;
using record_guard_t = std::lock_guard<std::mutex>;

// Where both locks are needed, op is taken first and card_lock inside it. card_lock is not
// recursive, so code holding it must not call card_status_copy or set_state.
struct storage_t {
    card_status_t *card;      // allocated by card_init
    std::mutex card_lock;     // the record's fields
    // Recursive because the operations nest: card_format holds it while card_fs_capacity_get takes
    // it again.
    std::recursive_mutex op;  // format, card change, capacity reads
    // The free bytes of the last storage report that carried them.
    uint64_t reported_free;
    bool reported_valid;
    // Card-change requests from the signal thread to the worker.
    pthread_mutex_t change_lock;
    pthread_cond_t change_cond;
    int change_pending;
};

storage_t g_storage = {
    nullptr, {}, {}, 0, false, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0};

bool exists(const char *board_path) {
    struct stat st;
    return stat(sys_path(board_path).s, &st) == 0;
}

// State and mount point change under one lock, so a copy never shows the new one with the old
// other. The record must exist already.
void set_state(int state, const char *mount_point) {
    record_guard_t g(g_storage.card_lock);
    g_storage.card->state = state;
    snprintf(g_storage.card->mount_point, CARD_TEXT_MAX, "%s", mount_point);
}

// Unmounts with `flags` (MNT_DETACH when the card is gone).
int card_unmount_flags(int flags) {
    card_status_t c;
    // An empty mount point means there is nothing to unmount and gives -1. Working on a copy keeps
    // the field lock free during the system call.
    if (card_status_copy(&c) != 0 || c.mount_point[0] == '\0') return -1;
    if (umount2(sys_path(c.mount_point).s, flags) != 0) {
        printf("%s():%d-umount %s fail\n", "card_unmount", __LINE__, c.mount_point);
        return -1;
    }
    set_state(CARD_STATE_UNMOUNTED, "");
    return 0;
}

// The kernel mount, then the platform's mount command, which picks the
// file system itself.
int card_mount_device(const char *device, const char *target) {
    sys_path_t dev = sys_path(device), dir = sys_path(target);
    if (mount(dev.s, dir.s, "vfat", 0, nullptr) == 0) return 0;
    // Saved at once, because starting the command may change errno.
    int err = errno;
    const char *argv[] = {"mount", dev.s, dir.s, nullptr};
    if (sys_spawn(argv) != 0) {
        printf("%s():%d mount %s fail!\n", "card_mount", __LINE__, device);
        // Looked at only after the command has failed too: a device that was busy for the kernel
        // mount is taken as already mounted and counts as success.
        if (err == EBUSY) {
            printf("%s():%d-card have already mounted\n", "card_mount", __LINE__);
            return 0;
        }
        return -1;
    }
    printf("%s:%d-mount %s(exFAT) success!\n", "card_mount", __LINE__, device);
    return 0;
}

int statvfs_fill(void) {
    card_status_t c;
    if (card_status_copy(&c) != 0 || c.state != CARD_STATE_MOUNTED) return -1;
    struct statvfs vfs;
    if (statvfs(sys_path(c.mount_point).s, &vfs) != 0) {
        printf("%s():%d get disk info fail!\n", "card_fs_capacity_get", __LINE__);
        return -1;
    }
    // The block counts are in units of f_frsize; f_bsize stands in when that is 0. The 64-bit type
    // matters: 4096 x 7000000 is over 28 billion bytes.
    uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    record_guard_t g(g_storage.card_lock);
    g_storage.card->total_bytes = block * (uint64_t)vfs.f_blocks;
    g_storage.card->free_bytes = block * (uint64_t)vfs.f_bfree;
    return 0;
}

void space_fields_add(json_object *obj, const card_status_t &c) {
    json_object_object_add(obj, "freeSpace", json_object_new_int64((int64_t)(c.free_bytes >> 20)));
    json_object_object_add(
        obj, "usedSpace",
        json_object_new_int64(
            (int64_t)((c.total_bytes - std::min(c.free_bytes, c.total_bytes)) >> 20)));
    json_object_object_add(obj, "totalSpace",
                           json_object_new_int64((int64_t)(c.total_bytes >> 20)));
}

// "M_CARD" of the status query.
void card_status_add(json_object *obj) {
    card_status_t c;
    if (card_status_copy(&c) != 0) {
        json_object_object_add(obj, "online", json_object_new_int(0));
        return;
    }
    json_object_object_add(obj, "online", json_object_new_int(c.state));
    if (c.state == CARD_STATE_MOUNTED && card_fs_capacity_get(&c) == 0) space_fields_add(obj, c);
}

// -------------------------------------------------------------- card change

void card_change(void) {
    // Held for the whole change, so a format cannot start between the detection and the mount or
    // unmount.
    storage_guard_t g(g_storage.op);
    card_status_t copy;
    // On removal this record is sent as it stands, so clients get "online" 0.
    memset(&copy, 0, sizeof copy);
    if (card_insert_detect() == 1) {
        if (card_mount(CARD_MOUNT_POINT) == 0) {
            printf("card mount success !\n");
            user_folder_refresh();
        }
        card_status_copy(&copy);
    } else {
        // The recording is stopped before its files go away: its last file
        // is closed and complete on the card before the unmount.
        printf("%s: ask the recorder to stop\n", "card_detection");
        if (sys_hooks()->record_stop != nullptr) {
            sys_hooks()->record_stop();
        } else {
            sys_event_t ev = {EVENT_RECORD_STOP, 0, 0};
            sys_event_post(&ev);
        }
        if (card_unmount() == 0) printf("card unmount success !\n");
        // Whatever the unmount answered, the files are gone.
        user_folder_list_clear();
        set_state(CARD_STATE_UNMOUNTED, "");
    }
    storage_report_send(&copy);
}

// Does no card work itself: mounting can take long, and the thread that delivers signals should be
// free for the next one.
void card_detection(int signo) {
    printf("%s: get signal %d\n", "card_detection", signo);
    pthread_mutex_lock(&g_storage.change_lock);
    g_storage.change_pending++;
    pthread_cond_signal(&g_storage.change_cond);
    pthread_mutex_unlock(&g_storage.change_lock);
}

void *card_change_worker(void *) {
    for (;;) {
        pthread_mutex_lock(&g_storage.change_lock);
        // The counter is tested before waiting, so a change counted while the worker was busy, or
        // before it started, is not lost.
        while (g_storage.change_pending == 0)
            pthread_cond_wait(&g_storage.change_cond, &g_storage.change_lock);
        // Several signals collapse into one pass, which is enough because card_change looks at the
        // card as it is now. Clearing before the work means a signal during it causes another
        // pass.
        g_storage.change_pending = 0;
        pthread_mutex_unlock(&g_storage.change_lock);
        card_change();
    }
    return nullptr;
}

// ------------------------------------------------------------ status thread

void status_check(void) {
    storage_guard_t g(g_storage.op);
    card_status_t c;
    if (card_fs_capacity_get(&c) != 0) return;
    uint64_t f = c.free_bytes, p = g_storage.reported_valid ? g_storage.reported_free : 0;
    // Needs both a fall since the last report and a level under the limit. The report then stores
    // the new figure, so the stop is asked for again only if the space falls further.
    if (f < p && f < CARD_SPACE_LOW_BYTES) {
        printf("%s: ask the recorder to stop\n", "storage_status");
        sys_event_t ev = {EVENT_RECORD_STOP, 0, 0};
        sys_event_post(&ev);
        storage_report_send(&c);
    } else if (f > p || (c.total_bytes > 0 && (p - f) * 100 / c.total_bytes >= 1)) {
        storage_report_send(&c);
    }
}

void *storage_status_thread(void *) {
    {
        // Sets the starting figure without sending anything. With no readable card it is 0, so
        // space found later counts as growth.
        storage_guard_t g(g_storage.op);
        card_status_t c;
        g_storage.reported_free = card_fs_capacity_get(&c) == 0 ? c.free_bytes : 0;
        g_storage.reported_valid = true;
    }
    for (;;) {
        status_check();
        // Set by the Wi-Fi module after this thread started.
        void (*report)(void) =
            __atomic_load_n(&sys_hooks()->signal_strength_report, __ATOMIC_ACQUIRE);
        if (report != nullptr) report();
        struct timespec ts = {2, 0};
        // An interrupted sleep leaves the remaining time in ts, so the loop sleeps only the rest.
        while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
        }
    }
    return nullptr;
}

// ------------------------------------------------------------------ format

int format_cmd_handler(cmd_request_t *req) {
    json_object *fs = nullptr;
    int result = -1;
    if (req->param != nullptr && json_object_is_type(req->param, json_type_object) &&
        json_object_object_get_ex(req->param, "filesystem", &fs) &&
        json_object_is_type(fs, json_type_int)) {
        printf("format disk cmd ...\n");
        int64_t type = json_object_get_int64(fs);
        // Keeps the format and the folder list update together, so no card change falls between
        // them. The block ends before the reply is sent.
        storage_guard_t g(g_storage.op);
        // A number outside the int range becomes -1, which card_format refuses; a bare cast could
        // turn 4294967297 into the accepted 1.
        result = card_format(type >= INT_MIN && type <= INT_MAX ? (int)type : -1);
        card_status_t c;
        if (result == 0) {
            user_folder_list_clear();
            user_folder_refresh();
            user_folder_print_all();
        } else if (card_status_copy(&c) == 0 && c.state != CARD_STATE_MOUNTED) {
            user_folder_list_clear();
        }
    }
    cmd_response(result, req);
    return result;
}

cmd_node_t s_storage_cmds[] = {
    {CMD_FORMAT_CARD, format_cmd_handler, nullptr},
};

}  // namespace

int card_init(void) {
    if (g_storage.card != nullptr) return 0;
    g_storage.card = static_cast<card_status_t *>(calloc(1, sizeof(card_status_t)));
    if (g_storage.card == nullptr) {
        printf("%s():%d malloc memory fail!\n", "card_init", __LINE__);
        return -1;
    }
    return 0;
}

int card_insert_detect(void) {
    if (g_storage.card == nullptr) return -1;
    // The device nodes are looked up before the field lock is taken, so nobody waits for the file
    // system to read the record.
    bool disk = exists(CARD_DISK);
    bool part = disk && exists(CARD_PARTITION);
    record_guard_t g(g_storage.card_lock);
    card_status_t *c = g_storage.card;
    if (!disk) {
        c->inserted = 0;
        // The mount point is left in place on purpose of the unmount that follows a removal:
        // card_unmount takes the path from it.
        c->state = CARD_STATE_UNMOUNTED;
        return 0;
    }
    c->inserted = 1;
    // The partition is preferred; a card without one is used through the whole disk.
    snprintf(c->device, CARD_TEXT_MAX, "%s", part ? CARD_PARTITION : CARD_DISK);
    return 1;
}

int card_capacity_get(int *size_mib) {
    if (size_mib == nullptr) return -1;
    sys_path_t path = sys_path(CARD_SIZE_FILE);
    if (access(path.s, F_OK) != 0) {
        printf("%s:%d-%s file is not exist\n", "card_capacity_get", __LINE__, CARD_SIZE_FILE);
        return -1;
    }
    FILE *f = fopen(path.s, "re");
    if (f == nullptr) {
        printf("%s:%d-open %s file fail\n", "card_capacity_get", __LINE__, CARD_SIZE_FILE);
        return -1;
    }
    char text[65] = {0};
    size_t n = fread(text, 1, 64, f);
    fclose(f);
    text[n] = '\0';
    char *end = nullptr;
    errno = 0;
    unsigned long long sectors = strtoull(text, &end, 10);
    // A newline after the digits is fine, since parsing just stops there. Only a text without
    // digits or an overflow fails.
    if (end == text || errno != 0) return -1;
    // 2048 sectors of 512 bytes make one MiB, so 8388608 sectors give 4096.
    unsigned long long mib = sectors / 2048;
    *size_mib = mib > INT_MAX ? INT_MAX : (int)mib;
    return 0;
}

// Measures afresh on each call and copies the record afterwards. On failure out is left untouched,
// so callers must check the result.
int card_fs_capacity_get(card_status_t *out) {
    if (out == nullptr || g_storage.card == nullptr) return -1;
    storage_guard_t g(g_storage.op);
    if (statvfs_fill() != 0) return -1;
    return card_status_copy(out);
}

// Relies on card_insert_detect having filled in the device and the inserted flag. It does not take
// op itself; the callers here hold it.
int card_mount(const char *target) {
    if (g_storage.card == nullptr || target == nullptr) return -1;
    card_status_t c;
    card_status_copy(&c);
    if (!c.inserted) {
        printf("%s():%d card is not inserted\n", "card_mount", __LINE__);
        return -1;
    }
    int mib = 0;
    // Only a size known to be over the limit refuses the card; if the size cannot be read, the
    // mount is still tried.
    if (card_capacity_get(&mib) == 0 && mib > CARD_MAX_MIB) {
        printf("%s():%d card capacity is larger than 32GB,not support !\n", "card_mount", __LINE__);
        set_state(CARD_STATE_REFUSED, "");
        return -1;
    }
    // The path already in use is kept, even when target names another.
    if (c.state == CARD_STATE_MOUNTED) {
        printf("%s():%d card has already mounted(%s)\n", "card_mount", __LINE__, c.mount_point);
        return 0;
    }
    if (card_mount_device(c.device, target) != 0) {
        set_state(CARD_STATE_UNMOUNTED, "");
        return -1;
    }
    set_state(CARD_STATE_MOUNTED, target);
    return 0;
}

int card_unmount(void) {
    if (g_storage.card == nullptr) return -1;
    storage_guard_t g(g_storage.op);
    // Detaching succeeds even while files on the card are open, which a plain unmount would
    // refuse.
    return card_unmount_flags(MNT_DETACH);
}

// The result is the sectors per cluster for mkfs.vfat: 2000 MiB gives 8, 5000 gives 32, 30000
// gives 64. Sizes between the ranges, such as 4096 and 8192, and anything below 1 get 32.
int card_cluster_sectors(int size_mib) {
    if (size_mib >= 1 && size_mib <= 4095) return 8;
    if (size_mib >= 4097 && size_mib <= 8191) return 32;
    if (size_mib >= 8193 && size_mib <= 33554430) return 64;
    return 32;
}

int card_format(int type) {
    if (g_storage.card == nullptr) return -1;
    storage_guard_t g(g_storage.op);
    // Refusals come first, so a refused request leaves the card mounted.
    if (card_insert_detect() != 1) {
        printf("%s():%d card is not inserted!\n", "_card_format", __LINE__);
        return -1;
    }
    if (type != 1) {
        printf("%s():%d-not supported file system type %d \n", "card_format", __LINE__, type);
        return -1;
    }
    card_status_t c;
    // Copied after the detection, so the device name is the one just found.
    card_status_copy(&c);
    // A plain unmount: the format never runs under a live file system.
    if (c.state == CARD_STATE_MOUNTED && card_unmount_flags(0) != 0) {
        printf("%s():%d-unmount sd card fail\n", "card_format", __LINE__);
        return -1;
    }
    int mib = -1;
    // An unreadable size does not stop the format; -1 selects the default cluster size.
    if (card_capacity_get(&mib) != 0) mib = -1;
    char sectors[16];
    snprintf(sectors, sizeof sectors, "%d", card_cluster_sectors(mib));
    sys_path_t dev = sys_path(c.device);
    const char *argv[] = {"mkfs.vfat", "-s", sectors, dev.s, nullptr};
    // After a failure here the card stays unmounted, which the command handler recognises by the
    // state.
    if (sys_spawn(argv) != 0) {
        printf("%s():%d format %s fail!\n", "card_format", __LINE__, c.device);
        return -1;
    }
    if (card_mount(CARD_MOUNT_POINT) != 0) return -1;
    // Called to refresh the byte counts in the shared record; the format has succeeded whatever it
    // returns.
    card_fs_capacity_get(&c);
    return 0;
}

int card_status_copy(card_status_t *out) {
    if (out == nullptr || g_storage.card == nullptr) return -1;
    record_guard_t g(g_storage.card_lock);
    *out = *g_storage.card;
    return 0;
}

// Has three answers: 1 for low, 0 for enough, and -1 when no mounted card could be measured, so a
// plain truth test would mix up the first and last.
int card_space_low(void) {
    card_status_t c;
    if (card_fs_capacity_get(&c) != 0) return -1;
    return c.free_bytes < CARD_SPACE_LOW_BYTES ? 1 : 0;
}

void storage_report_send(const card_status_t *status) {
    if (status == nullptr) return;
    storage_guard_t g(g_storage.op);
    json_object *param = json_object_new_object();
    json_object_object_add(param, "online", json_object_new_int(status->state));
    card_status_t now;
    // The space is measured again instead of taken from status, so reported_free matches exactly
    // what the clients were told.
    if (status->state == CARD_STATE_MOUNTED && card_fs_capacity_get(&now) == 0) {
        space_fields_add(param, now);
        g_storage.reported_free = now.free_bytes;
        g_storage.reported_valid = true;
    }
    json_object *obj = json_object_new_object();
    json_object_object_add(obj, "REPORT", json_object_new_int(REPORT_STORAGE));
    // The outer object takes over param, so the single put at the end releases both.
    json_object_object_add(obj, "PARAM", param);
    cmd_json_send(0, obj);
    printf("%s: %s\n", "storage_report_send",
           json_object_to_json_string_ext(obj, JSON_C_TO_STRING_SPACED));
    json_object_put(obj);
}

int storage_mgr_init(void) {
    printf("Entering %s init ...\n", "storage_mgr_init");
    card_init();
    // The folders are set up before the worker thread and the first mount, as both lead to
    // user_folder_refresh.
    user_folder_init(USER_FOLDER_PHOTO, FOLDER_PHOTO);
    user_folder_init(USER_FOLDER_VIDEO, FOLDER_VIDEO);
    user_folder_init(USER_FOLDER_PHOTO_THUMB, FOLDER_PHOTO_THUMB);
    user_folder_init(USER_FOLDER_VIDEO_THUMB, FOLDER_VIDEO_THUMB);

    sys_signal_watch(SIGUSR2, card_detection);
    pthread_t tid;
    if (pthread_create(&tid, nullptr, card_change_worker, nullptr) == 0)
        pthread_detach(tid);
    else
        printf("%s:create card change thread fail\n", "storage_mgr_init");

    {
        // The worker may already be running, so the first mount takes op like any other card
        // change.
        storage_guard_t g(g_storage.op);
        if (card_insert_detect() != 1) {
            printf("%s: card no detect!\n", "storage_mgr_init");
        } else if (card_mount(CARD_MOUNT_POINT) == 0) {
            printf("card mount success !\n");
            user_folder_refresh();
        }
    }
    cmd_register(s_storage_cmds, (int)(sizeof s_storage_cmds / sizeof s_storage_cmds[0]));
    catalogue_cmd_register();
    sys_hooks()->card_status_add = card_status_add;
    return 0;
}

int storage_status_thread_start(void) {
    pthread_t tid;
    // The thread loops for the life of the process and nobody joins it, hence the detach.
    if (pthread_create(&tid, nullptr, storage_status_thread, nullptr) != 0) {
        printf("%s:create status thread fail\n", "storage_status_thread_start");
        return -1;
    }
    pthread_detach(tid);
    return 0;
}
