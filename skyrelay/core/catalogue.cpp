/*
 * Keeps one list of media files per registered folder, in a fixed table that one mutex guards.
 * Each list is a ring whose head is the newest file, ordered by the number formed from the digits
 * of the name. Folders must be registered first; a refresh then reads the card and rebuilds the
 * rings. After that, closing or reporting a file adds its node and deleting a file drops it, so
 * list requests walk memory and touch the card only for size and write permission. New names come
 * from the clock, the newest listed name and a check that no such file exists.
 */
#include "core/catalogue.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/sys_path.h"

namespace {

// A null slot is free. The mutex is recursive because user_folder_file_list_page_get holds it
// while calling other public functions that lock it again; a plain mutex would deadlock there.
struct catalogue_t {
    user_folder_t *folders[USER_FOLDER_MAX];
    time_t (*now)(void);
    std::recursive_mutex lock;
};

catalogue_t g_catalogue = {{}, nullptr, {}};

using guard_t = std::lock_guard<std::recursive_mutex>;

// Returns true when the pointer is null, so callers read it as "if error, leave". The caller
// passes its own name and __LINE__, which makes the message point at the failing call rather than
// at this helper.
bool param_error(const char *func, int line, const void *p) {
    if (p != nullptr) return false;
    printf("%s():%d - parameter is error (0x%x) \n", func, line, 0);
    return true;
}

time_t clock_now(void) {
    return g_catalogue.now != nullptr ? g_catalogue.now() : time(nullptr);
}

// Everything after the first '.', or null.
const char *name_ext(const char *name) {
    // Searching from the first dot makes the extension of "a.b.jpg" equal to "b.jpg", so
    // folder_load passes over such a file.
    const char *dot = strchr(name, '.');
    return dot != nullptr ? dot + 1 : nullptr;
}

// Skips every character that is not a digit, so the id becomes the lowest digits:
// "220328163758_07.jpg" gives 22032816375807. Names made in the same second therefore sort by id,
// and later seconds sort above them.
unsigned long long name_ctime(const char *name) {
    unsigned long long v = 0;
    for (const char *p = name; *p != '\0' && *p != '.'; p++) {
        if (*p >= '0' && *p <= '9') v = v * 10 + (unsigned long long)(*p - '0');
    }
    return v;
}

// The number between the first '_' and the following '.', or -1.
int name_id(const char *name) {
    const char *us = strchr(name, '_');
    if (us == nullptr) return -1;
    const char *dot = strchr(us, '.');
    if (dot == nullptr) return -1;
    int id = 0;
    for (const char *p = us + 1; p < dot; p++) {
        if (*p < '0' || *p > '9') return -1;
        // Stops taking digits once six are held, so a long run of digits cannot overflow the int.
        if (id < 100000) id = id * 10 + (*p - '0');
    }
    return id;
}

// Only the video folder holds "mp4"; both thumbnail folders hold "jpg", as photos do.
const char *folder_ext(int type) {
    return type == FOLDER_VIDEO ? "mp4" : "jpg";
}

// The match is exact, trailing '/' included. split_path returns folders with that '/', so a folder
// registered without it would never be found for a file path.
user_folder_t *folder_by_path(const char *path) {
    for (user_folder_t *f : g_catalogue.folders) {
        if (f != nullptr && strcmp(f->path, path) == 0) return f;
    }
    return nullptr;
}

user_folder_t *folder_by_type(int type) {
    for (user_folder_t *f : g_catalogue.folders) {
        if (f != nullptr && f->type == type) return f;
    }
    return nullptr;
}

// Cuts the link that leads back to the head, then frees from the head along next until the cut.
// With a single node, prev is the node itself, so the same cut ends the walk after one step. The
// folder stays registered and last_id is left as it was.
void list_free(user_folder_t *f) {
    file_node_t *n = f->list;
    if (n != nullptr) {
        n->prev->next = nullptr;  // break the circle
        while (n != nullptr) {
            file_node_t *next = n->next;
            free(n);
            n = next;
        }
    }
    f->list = nullptr;
    f->count = 0;
}

// calloc leaves status, lock and bsize at 0. A refresh fills in neither size nor lock;
// user_folder_file_list_get reads them when the node is asked for. The node starts as a ring of
// one, which is what list_insert and folder_load need for the first node of a list.
file_node_t *node_new(const user_folder_t *f, const char *name) {
    file_node_t *n = static_cast<file_node_t *>(calloc(1, sizeof *n));
    if (n == nullptr) return nullptr;
    snprintf(n->dir, sizeof n->dir, "%s", f->path);
    snprintf(n->name, sizeof n->name, "%s", name);
    n->ctime = name_ctime(name);
    n->prev = n->next = n;
    return n;
}

// Puts n between at->prev and at. The head pointer is not touched, so a caller adding a new newest
// node must move f->list itself.
void link_before(file_node_t *at, file_node_t *n) {
    n->next = at;
    n->prev = at->prev;
    at->prev->next = n;
    at->prev = n;
}

// Inserts in ctime order, searching from the newest end (new files are
// usually the newest); a node whose ctime equals listed ones goes before
// them (older).
void list_insert(user_folder_t *f, file_node_t *n) {
    if (f->list == nullptr) {
        f->list = n;
        return;
    }
    file_node_t *at = f->list;
    // A strictly newer node goes between the head and the oldest node, then becomes the head. In
    // the ring, next leads from the head to the oldest node and onward to newer ones, while prev
    // leads to older ones.
    if (at->ctime < n->ctime) {
        link_before(at->next, n);
        f->list = n;
        return;
    }
    // Walks toward older nodes. With ctimes 10, 20, 30 and a new 20, it passes 30 and 20, stops at
    // 10 and links the new node right after 10. If no node is older, the walk returns to the head,
    // and linking after the head makes the new node the oldest.
    do {
        at = at->prev;
    } while (at != f->list && at->ctime >= n->ctime);
    // After the first older node, or (wrapped round) as the oldest.
    link_before(at->next, n);
}

// Removing the head makes the next newest node the head. The caller lowers f->count, since this
// function changes only the ring.
void list_remove(user_folder_t *f, file_node_t *n) {
    if (n->next == n) {
        f->list = nullptr;
    } else {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        if (f->list == n) f->list = n->prev;
    }
    free(n);
}

file_node_t *list_find(const user_folder_t *f, const char *name) {
    file_node_t *n = f->list;
    if (n == nullptr) return nullptr;
    do {
        if (strcmp(n->name, name) == 0) return n;
        n = n->next;
    } while (n != f->list);
    return nullptr;
}

// Reads the id from the newest name, or -1 when the list is empty. Listing or deleting a file does
// not update last_id; only a refresh and a successful user_file_name_generate do.
void set_last_id(user_folder_t *f) {
    f->last_id = f->list != nullptr ? name_id(f->list->name) : -1;
}

// Builds the list from the folder's entries in one pass: sorted by ctime,
// an entry read later placed before earlier ones of the same ctime.
int folder_load(user_folder_t *f, DIR *dir) {
    // Collecting all nodes and sorting once avoids a list search for each directory entry. The
    // caller has already emptied f->list, which the linking loop below relies on.
    std::vector<file_node_t *> nodes;
    const char *want = folder_ext(f->type);
    while (struct dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const char *ext = name_ext(e->d_name);
        if (ext == nullptr || strcmp(ext, want) != 0) continue;
        // A longer name would be cut in the node and then no longer match the file on the card.
        if (strlen(e->d_name) >= USER_NAME_MAX) continue;
        file_node_t *n = node_new(f, e->d_name);
        if (n == nullptr) {
            printf("%s():%d - file %s push fail\n", "user_folder_refresh", __LINE__, e->d_name);
            continue;
        }
        nodes.push_back(n);
    }
    std::vector<size_t> order(nodes.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        if (nodes[a]->ctime != nodes[b]->ctime) return nodes[a]->ctime < nodes[b]->ctime;
        // Breaks ties by reading order, later entry first, which matches what list_insert does
        // with equal ctimes. It also gives the sort a strict order, as no two indexes are equal.
        return a > b;
    });
    for (size_t i = 0; i < order.size(); i++) {
        file_node_t *n = nodes[order[i]];
        if (f->list == nullptr) {
            f->list = n;
        } else {
            link_before(f->list->next, n);  // after the newest
            f->list = n;
        }
    }
    // Counts the nodes actually linked; entries skipped for lack of memory are not included, so
    // count agrees with the ring.
    f->count = (int)nodes.size();
    return 0;
}

int folder_refresh(user_folder_t *f) {
    const char *func = "user_folder_refresh";
    printf("%s():%d - refresh %s folder\n", func, __LINE__, f->path);
    // The old list goes first, so when a later step fails the folder is left empty rather than
    // with stale nodes.
    list_free(f);
    sys_path_t host = sys_path(f->path);
    struct stat st;
    if (stat(host.s, &st) != 0) {
        printf("%s():%d - %s folder is not exist,it will be create...\n", func, __LINE__, f->path);
        if (mkdir(host.s, 0600) != 0) {
            printf("%s():%d - %s folder creat fail\n", func, __LINE__, f->path);
            return -1;
        }
        f->last_id = 0;
        return 0;
    }
    DIR *dir = opendir(host.s);
    if (dir == nullptr) {
        printf("%s():%d - open %s dir fail\n", func, __LINE__, f->path);
        printf("open dir: %s\n", strerror(errno));
        printf("%s():%d - refresh %s folder fail\n", func, __LINE__, f->path);
        return -1;
    }
    folder_load(f, dir);
    // A failed close discards the list just built, so the folder never reports failure while
    // holding entries.
    if (closedir(dir) != 0) {
        printf("%s():%d - close %s folder fail\n", func, __LINE__, f->path);
        printf("%s():%d - refresh %s folder fail\n", func, __LINE__, f->path);
        list_free(f);
        return -1;
    }
    set_last_id(f);
    return 0;
}

// Splits a board path into its folder (with '/') and name.
bool split_path(const char *path, char *dir, char *name) {
    // Cuts after the last '/': "/mnt/photo/220328163758_00.jpg" gives the 11 characters
    // "/mnt/photo/" and the rest as name. A path without '/', one ending in '/', or a part too
    // long for its buffer is refused instead of shortened, since a shortened part could match the
    // wrong entry.
    const char *slash = strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') return false;
    size_t dlen = (size_t)(slash - path) + 1;
    if (dlen >= USER_PATH_MAX || strlen(slash + 1) >= USER_NAME_MAX) return false;
    memcpy(dir, path, dlen);
    dir[dlen] = '\0';
    snprintf(name, USER_NAME_MAX, "%s", slash + 1);
    return true;
}

// Zeroing tm first keeps the output defined if localtime_r fails. The year arithmetic gives two
// digits for years before 1900 too: tm_year 122 gives 22, and -1 gives 99.
void format_stamp(time_t t, char out[32]) {
    struct tm tm;
    memset(&tm, 0, sizeof tm);
    localtime_r(&t, &tm);
    snprintf(out, 32, "%02d%02d%02d%02d%02d%02d", (tm.tm_year % 100 + 100) % 100, tm.tm_mon + 1,
             tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The id rule: 0 for an empty folder or a newer second, else last id + 1.
int next_id(user_folder_t *f, const char *stamp) {
    const char *func = "user_file_name_generate";
    if (f->list == nullptr) return 0;
    const char *name = f->list->name;
    const char *us = strchr(name, '_');
    // The 12 characters before '_' are the stamp, so a name needs at least that many there to be
    // compared. Any other name falls through to counting on from last_id.
    if (us != nullptr && us - name >= 12) {
        if (strncmp(us - 12, stamp, 12) != 0) {
            printf("%s():%d - file name prefixion is need to update \n", func, __LINE__);
            return 0;
        }
    } else {
        printf("%s():%d - get date from file name fail \n", func, __LINE__);
    }
    // An id of 7 leads to 8, and 99 leads back to 0. The result is only a starting point;
    // user_file_name_generate still checks it against the card.
    int id = f->last_id + 1;
    return id > 99 || id < 0 ? 0 : id;
}

}  // namespace

// Fills the first free slot and reads nothing from the card; the list stays empty until a refresh
// or a listed file. Paths are not compared with earlier slots, and lookups return the first match,
// so each path should be registered once.
int user_folder_init(const char *path, int type) {
    if (param_error("user_folder_init", __LINE__, path)) return -1;
    guard_t g(g_catalogue.lock);
    for (user_folder_t *&slot : g_catalogue.folders) {
        if (slot != nullptr) continue;
        user_folder_t *f = static_cast<user_folder_t *>(calloc(1, sizeof *f));
        if (f == nullptr) {
            printf("%s():%d - malloc memory fail\n", "user_folder_init", __LINE__);
            return -1;
        }
        snprintf(f->path, sizeof f->path, "%s", path);
        f->type = type;
        f->last_id = -1;
        slot = f;
        return 0;
    }
    printf("%s():%d - folder %s register fail,supported folder number max is %d \n",
           "user_folder_init", __LINE__, path, USER_FOLDER_MAX);
    return -1;
}

// Stops at the first failure, so folders in later slots keep the lists they had before.
int user_folder_refresh(void) {
    guard_t g(g_catalogue.lock);
    for (user_folder_t *f : g_catalogue.folders) {
        if (f != nullptr && folder_refresh(f) != 0) return -1;
    }
    return 0;
}

void user_folder_list_clear(void) {
    guard_t g(g_catalogue.lock);
    for (user_folder_t *f : g_catalogue.folders) {
        if (f != nullptr) list_free(f);
    }
}

void user_folder_print_all(void) {
    guard_t g(g_catalogue.lock);
    for (user_folder_t *f : g_catalogue.folders) {
        if (f == nullptr) continue;
        printf("\n=============[PRINT ALL FILE]==================\n");
        printf("******%s folder have %d file *******\n", f->path, f->count);
        file_node_t *n = f->list;
        if (n != nullptr) {
            do {
                // Stepping before printing starts at the oldest node and ends with the head, the
                // newest.
                n = n->next;
                printf("node:(name,dir,status,lock,bsize,ctime) = (%s,%s,%d,%d,%d,%llu) \n",
                       n->name, n->dir, n->status, n->lock, n->bsize, n->ctime);
            } while (n != f->list);
        }
        printf("===================[PRINT END]===================\n");
    }
}

int user_folder_file_number_get(const char *path) {
    if (param_error("user_folder_file_number_get", __LINE__, path)) return -1;
    guard_t g(g_catalogue.lock);
    user_folder_t *f = folder_by_path(path);
    if (f == nullptr) {
        printf("%s():%d - folder %s is not exist or not init\n", "user_folder_file_number_get",
               __LINE__, path);
        return -1;
    }
    return f->count;
}

// The folder is the first one registered with the type. Thumbnail types are refused even when such
// a folder exists.
int user_file_name_generate(int type, char *out) {
    const char *func = "user_file_name_generate";
    if (param_error(func, __LINE__, out)) return -1;
    guard_t g(g_catalogue.lock);
    user_folder_t *f = folder_by_type(type);
    if (f == nullptr) {
        printf("%s():%d - not find folder which type is %d \n", func, __LINE__, type);
        return -1;
    }
    if (type != FOLDER_PHOTO && type != FOLDER_VIDEO) {
        printf("%s():%d - file name generate fail %s \n", func, __LINE__, f->path);
        return -1;
    }
    // One clock reading for the comparison and the name.
    char stamp[32];
    format_stamp(clock_now(), stamp);
    int id = next_id(f, stamp);
    // Tries each of the 100 ids at most once, starting from the one next_id chose and wrapping
    // from 99 to 0. An id counts as taken only when something stands at its path, so a caller
    // should create the file before asking for another name.
    for (int tries = 0; tries < 100; tries++, id = (id + 1) % 100) {
        snprintf(out, 128, "%s%s_%02d.%s", f->path, stamp, id, folder_ext(type));
        struct stat st;
        // lstat does not follow links, so a symbolic link whose target is gone still counts as a
        // taken name.
        if (lstat(sys_path(out).s, &st) != 0) {
            f->last_id = id;
            return 0;
        }
    }
    printf("%s():%d - file name generate fail %s \n", func, __LINE__, f->path);
    // An empty string keeps the last tried path, which belongs to an existing file, from being
    // used by a caller that ignores the result.
    out[0] = '\0';
    return -1;
}

int user_file_name_suffix_chang(char *name, const char *ext) {
    if (param_error("user_file_name_suffix_chang", __LINE__, name) ||
        param_error("user_file_name_suffix_chang", __LINE__, ext))
        return -1;
    char *dot = strchr(name, '.');
    if (dot == nullptr) return -1;
    strcpy(dot + 1, ext);
    return 0;
}

FILE *user_file_open(const char *path, const char *mode) {
    if (path == nullptr || mode == nullptr) {
        printf("%s():%d - parameter is error\n", "user_file_open", __LINE__);
        return nullptr;
    }
    return fopen(sys_path(path).s, mode);
}

// Returns whole items written, as fwrite does. A null argument gives 0, which looks the same as a
// write that stored nothing.
size_t user_file_write(const void *data, size_t size, size_t count, FILE *file) {
    if (data == nullptr || file == nullptr) return 0;
    return fwrite(data, size, count, file);
}

size_t user_file_read(void *buffer, size_t size, size_t count, FILE *file) {
    if (buffer == nullptr || file == nullptr) return 0;
    return fread(buffer, size, count, file);
}

int user_file_close(const char *path, FILE *file) {
    if (param_error("user_file_close", __LINE__, file)) return -1;
    // The close comes before the listing because it flushes buffered data; only then does stat in
    // user_file_list_update see the full size. After a failed close the file is not listed, and
    // the handle must not be used again either way.
    if (fclose(file) != 0) {
        printf("%s():%d - close file fail\n", "user_file_close", __LINE__);
        return -1;
    }
    if (path == nullptr) return 1;
    if (user_file_list_update(path) != 0) {
        printf("%s():%d - update file (%s) list fail\n", "user_file_close", __LINE__, path);
        return 1;
    }
    return 0;
}

// Passes no path to user_file_close, so success is 1 here, not 0. Callers should test for a
// negative value, and call user_file_list_update themselves if the file belongs in a list.
int user_file_save(const void *data, size_t size, const char *path) {
    if (param_error("user_file_save", __LINE__, data) ||
        param_error("user_file_save", __LINE__, path))
        return -1;
    FILE *f = fopen(sys_path(path).s, "wb");
    if (f == nullptr) {
        printf("%s():%d - open %s file fail\n", "user_file_save", __LINE__, path);
        return -1;
    }
    fwrite(data, 1, size, f);
    return user_file_close(nullptr, f);
}

// Checks the folder, then the file on the card, and only then adds a node, so a failure leaves
// list and count unchanged. A file already listed keeps its old size and lock here; a later list
// request refreshes them.
int user_file_list_update(const char *path) {
    const char *func = "user_file_list_update";
    if (param_error(func, __LINE__, path)) return -1;
    char dir[USER_PATH_MAX], name[USER_NAME_MAX];
    guard_t g(g_catalogue.lock);
    user_folder_t *f = split_path(path, dir, name) ? folder_by_path(dir) : nullptr;
    if (f == nullptr) {
        printf("%s():%d - get %s id fail \n", func, __LINE__, path);
        return -1;
    }
    struct stat st;
    if (stat(sys_path(path).s, &st) != 0) {
        printf("%s():%d - get file %s infomation fail\n", func, __LINE__, path);
        return -1;
    }
    // A file closed twice is listed once.
    if (list_find(f, name) != nullptr) return 0;
    file_node_t *n = node_new(f, name);
    if (n == nullptr) {
        printf("%s():%d - push file %s to list fail\n", func, __LINE__, path);
        return -1;
    }
    // Sizes above what an int holds are stored as 2147483647 instead of turning negative.
    n->bsize = (int)std::min<off_t>(st.st_size, 0x7fffffff);
    n->lock = (st.st_mode & S_IWUSR) ? 0 : 1;
    list_insert(f, n);
    f->count++;
    return 0;
}

// Unlinks before dropping the node, so a file that could not be removed stays listed. When the
// file is removed but had no node, the result is -1 although the file is gone, which tells the
// caller that the list was out of date.
int user_file_delete(const char *path) {
    const char *func = "user_file_delete";
    if (param_error(func, __LINE__, path)) return -1;
    char dir[USER_PATH_MAX], name[USER_NAME_MAX];
    guard_t g(g_catalogue.lock);
    sys_path_t host = sys_path(path);
    struct stat st;
    bool gone = lstat(host.s, &st) != 0;
    if (gone) {
        printf("%s():%d -  %s file is not exist \n", func, __LINE__, path);
    } else if (unlink(host.s) != 0) {
        printf("%s():%d - unlink %s file fail\n", func, __LINE__, path);
        return -1;
    }
    user_folder_t *f = split_path(path, dir, name) ? folder_by_path(dir) : nullptr;
    file_node_t *n = f != nullptr ? list_find(f, name) : nullptr;
    if (n == nullptr) {
        if (gone) return 0;
        if (f == nullptr)
            printf("%s():%d - not find file node,please update file list...\n", func, __LINE__);
        else
            printf("%s():%d - pop file node fail,please update %s folder file list...\n", func,
                   __LINE__, dir);
        return -1;
    }
    list_remove(f, n);
    f->count--;
    return 0;
}

int user_file_data_get(const char *path, int *length, void *buffer) {
    const char *func = "user_file_data_get";
    if (param_error(func, __LINE__, path) || param_error(func, __LINE__, length) ||
        param_error(func, __LINE__, buffer))
        return -1;
    FILE *f = fopen(sys_path(path).s, "rb");
    if (f == nullptr) {
        printf("%s():%d -  %s file is not exist \n", func, __LINE__, path);
        return -1;
    }
    // The incoming length is the buffer's capacity and limits the read; a negative one counts as
    // 0. A longer file is cut at that limit without an error.
    size_t want = *length > 0 ? (size_t)*length : 0;
    size_t got = fread(buffer, 1, want, f);
    // The error flag has to be read before fclose, after which the stream no longer exists. On a
    // read error *length keeps its incoming value.
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        printf("%s():%d - read file fail\n", func, __LINE__);
        return -1;
    }
    *length = (int)got;
    return 0;
}

int user_folder_file_list_get(const char *path, int start, int count, file_node_t *out) {
    const char *func = "user_folder_file_list_get";
    if (param_error(func, __LINE__, path) || param_error(func, __LINE__, out)) return -1;
    if (start < 0 || count < 0) return -1;
    guard_t g(g_catalogue.lock);
    user_folder_t *f = folder_by_path(path);
    // A start equal to the count is allowed and yields 0 entries; only a larger one is an error.
    if (f == nullptr || f->count < start) return -1;
    file_node_t *n = f->list;
    for (int i = 0; i < start && n != nullptr; i++) n = n->prev;
    int copied = 0;
    // With 25 files, start 20 and count 10, the loop ends after 5 entries. prev leads from the
    // newest node to older ones, which gives the promised order.
    for (int i = start; i < f->count && copied < count && n != nullptr; i++) {
        char full[USER_PATH_MAX + USER_NAME_MAX];
        snprintf(full, sizeof full, "%s%s", n->dir, n->name);
        struct stat st;
        // Updates the listed node as well as the copy. If stat fails, the last known size and lock
        // are kept and the entry is still returned.
        if (stat(sys_path(full).s, &st) == 0) {
            n->bsize = (int)std::min<off_t>(st.st_size, 0x7fffffff);
            n->lock = (st.st_mode & S_IWUSR) ? 0 : 1;
        }
        n->ctime = name_ctime(n->name);
        // The copy includes prev and next, which point into the live list. Callers must not follow
        // them, because the nodes can be freed once the lock is released.
        out[copied] = *n;
        copied++;
        n = n->prev;
    }
    return copied;
}

int user_folder_file_list_page_get(const char *path, int page, int *size, file_node_t *out) {
    const char *func = "user_folder_file_list_page_get";
    if (param_error(func, __LINE__, path) || param_error(func, __LINE__, size) ||
        param_error(func, __LINE__, out))
        return -1;
    // Holding the lock across both inner calls keeps the count and the copied entries consistent
    // with each other.
    guard_t g(g_catalogue.lock);
    int n = user_folder_file_number_get(path);
    if (n <= 0) {
        printf("%s():%d - %s folder have not file\n", func, __LINE__, path);
        return -1;
    }
    if (*size <= 0 || page <= 0) return -1;
    // Rounds up: 23 files at 10 a page give (23 + 9) / 10 = 3 pages.
    int pages = (n + *size - 1) / *size;
    if (page > pages) {
        printf("%s():%d - request pagenum(%d) is large than real pagenum(%d)\n", func, __LINE__,
               page, pages);
        return -1;
    }
    // Only a partly filled last page is shorter: page 3 of 23 files wants 3 entries from start 20.
    // With 20 files the remainder is 0, so page 2 wants the full 10.
    int want = (page == pages && n % *size != 0) ? n % *size : *size;
    int got = user_folder_file_list_get(path, (page - 1) * *size, want, out);
    if (got != want) {
        printf("%s():%d - file list get error, want get len(%d),return ret(%d)\n", func, __LINE__,
               want, got);
        user_folder_print_all();
        return -1;
    }
    *size = got;
    return 0;
}

void catalogue_clock_set(time_t (*now)(void)) {
    guard_t g(g_catalogue.lock);
    g_catalogue.now = now;
}

void catalogue_reset(void) {
    guard_t g(g_catalogue.lock);
    // The loop variable is a reference to the slot, so setting it to null really frees the slot
    // for a later user_folder_init.
    for (user_folder_t *&f : g_catalogue.folders) {
        if (f == nullptr) continue;
        list_free(f);
        free(f);
        f = nullptr;
    }
    g_catalogue.now = nullptr;
}
