/*
 * Stores a list of timed tasks and plays it back on a mission clock. The list is filled while no
 * mission runs, mission_set_status_run arms the playback, and mission_update then waits for the
 * start time and advances the clock. From there two scanners walk the same list independently, one
 * taking regular tasks and the other extended ones. Regular tasks act through set_mode and the
 * installed links, and mission_task_done reports back that the current one is complete. All of it
 * shares the single state g and the item store.
 */
#include "flight/mission.h"

#include <cstring>

#include "core/console.h"
#include "flight/mode_gate.h"

namespace {

// Unpacked form of a stored item. In the store the index is at byte 0, the time at 2, the type at
// 4 and the six parameters at 6 to 17; the remaining bytes are zero. The time is in tenths of a
// second, so 25 means 2.5 s.
struct Item {
    uint16_t index;
    uint16_t time;
    uint8_t type;
    int16_t p[6];
};

// Slot 0 is scratch, never an item.
uint8_t g_store[MISSION_ITEMS + 1][MISSION_ITEM_SIZE];

struct State {
    uint16_t count;
    uint16_t checksum;
    // running is set when a start is accepted, started once the app clock has passed the start
    // time; in between the mission only waits.
    uint8_t running;
    uint8_t started;
    double local;   // s since init
    double offset;  // local clock minus the app's
    double start;   // app-clock s
    double start_local;
    float time;  // mission time, s
    // Positions in the store, counted from 1: 0 means not begun and count + 1 means nothing is
    // left.
    uint16_t task_index, ext_index;
    uint8_t task_type;
    float deadline;
    // The two conditions for taking the next regular task: completion reported and deadline close.
    // Both must be 1.
    uint8_t done, deadline_flag;
    float next_ext;
    // 1 when the next extended item may be looked up, 0 while a chosen one waits for its time.
    uint8_t ext_ready;
    float app_last;
    bool clock_pending;
    float clock_value;
    // Seconds in a row without a position source.
    float position_lost;
};
State g;
mission_links_t g_links;

Item load(uint16_t index) {
    Item it;
    const uint8_t *s = g_store[index];
    memcpy(&it.index, s, 2);
    memcpy(&it.time, s + 2, 2);
    it.type = s[4];
    memcpy(it.p, s + 6, 12);
    return it;
}

// Adds up the type bytes of items 1 to count in 16 bits; types 1, 3 and 2 give 6. Times and
// parameters do not enter the sum.
void recompute_checksum() {
    uint16_t sum = 0;
    for (int i = 1; i <= g.count; i++) sum = static_cast<uint16_t>(sum + g_store[i][4]);
    g.checksum = sum;
}

bool armed() {
    return g_links.armed && g_links.armed();
}

// Lands when the mission mode is refused, so the aircraft does not carry on in a mode that ignores
// the task's targets.
void enter_guided() {
    if (!set_mode(MODE_MISSION, 0.0f, 0.0f)) set_mode(MODE_LAND, 0.0f, 0.0f);
}

void print_list() {
    if (g.count) {
        console_infof(MOD_MISS, "mission list:%d\r\n", g.count);
        console_infof(MOD_MISS, "mission list end:0x%x\r\n", g.checksum);
    } else {
        console_infof(MOD_MISS, "mission null\r\n");
    }
}

// Parameters are scaled integers: lengths in hundredths of a metre, yaw and speeds in tenths. For
// a take-off p[0] = 150 gives 1.5 m. Targets are handed over before the mode change.
void run_task(const Item &it) {
    const int16_t *p = it.p;
    switch (it.type) {
        case 0:
            if (g_links.acc_calib && !armed()) g_links.acc_calib();
            break;
        case 1:
            set_mode(MODE_TAKEOFF, p[0] / 100.0f, 0.0f);
            break;
        case 2:
            if (g_links.land_flag) g_links.land_flag();
            set_mode(MODE_LAND, 0.0f, 0.0f);
            break;
        case 3:
            if (g_links.target_pos) g_links.target_pos(p[0] / 100.0f, p[1] / 100.0f);
            enter_guided();
            break;
        case 4:
            enter_guided();
            break;
        case 5:
            if (g_links.target_height) g_links.target_height(p[0] / 100.0f);
            enter_guided();
            break;
        case 6:
            if (g_links.target_yaw) g_links.target_yaw(p[0] / 10.0f);
            enter_guided();
            break;
        case 7:
            set_mode(MODE_LOCAL360, 0.0f, 0.0f);
            break;
        case 8:
            set_mode(MODE_FLIP, 0.0f, 0.0f);
            break;
        case 10:
            if (g_links.target_pos) g_links.target_pos(p[0] / 100.0f, p[1] / 100.0f);
            if (g_links.target_height) g_links.target_height(p[2] / 100.0f);
            enter_guided();
            break;
        case 11:
            if (g_links.target_vel) g_links.target_vel(p[0] / 10.0f, p[1] / 10.0f);
            enter_guided();
            break;
        case 12:
            // p[3] counts half turns, so 2 gives 360 degrees; p[2] is the time per half turn in
            // tenths of a second. The height of -1 keeps the current one.
            if (g_links.arc)
                g_links.arc(p[0] / 100.0f, p[1] / 100.0f, p[3] * 180.0f, p[2] / 10.0f, p[4] != 0,
                            -1.0f);
            enter_guided();
            break;
        case 13:
            // The sweep is fixed at half a turn, which leaves p[3] free to carry a height.
            if (g_links.arc)
                g_links.arc(p[0] / 100.0f, p[1] / 100.0f, 180.0f, p[2] / 10.0f, p[4] != 0,
                            p[3] / 100.0f);
            enter_guided();
            break;
        default:
            break;
    }
}

void run_ext(const Item &it) {
    if (!g_links.ext_send) return;
    uint8_t bytes[12];
    memcpy(bytes, it.p, 12);
    // The first byte is the payload length and the second is skipped, so at most 10 of the 12
    // bytes are data; a length of 12 is cut to 10.
    int len = bytes[0] > MISSION_EXT_MAX ? MISSION_EXT_MAX : bytes[0];
    g_links.ext_send(it.type == MISSION_TYPE_EXT1 ? 0 : 1, bytes + 2, len);
}

bool is_ext(uint8_t type) {
    return type == MISSION_TYPE_EXT1 || type == MISSION_TYPE_EXT2;
}

// An item's time is the deadline of that item, not its start. With a deadline of 5.0 s the flag is
// set from 4.8 s on, and the next task follows as soon as completion is reported too.
void task_scanner() {
    float left = g.deadline - g.time;
    if (!g.deadline_flag && left <= 0.2f) g.deadline_flag = 1;
    if (!(g.done && g.deadline_flag)) return;
    uint16_t i = static_cast<uint16_t>(g.task_index + 1);
    while (i <= g.count && is_ext(g_store[i][4])) i++;
    if (i > g.count) {
        // Later scans come through here again and store the same value.
        g.task_index = static_cast<uint16_t>(g.count + 1);
        return;
    }
    Item it = load(i);
    g.task_index = i;
    // Cleared before run_task, so a completion reported from inside that call is not lost.
    g.done = 0;
    g.task_type = it.type;
    g.deadline = it.time / 10.0f;
    // A time of 0 means no deadline: the flag is set at once and completion alone decides.
    g.deadline_flag = g.deadline <= 0.01f ? 1 : 0;
    console_infof(MOD_MISS, "task c:%d ty:%d ti:%3.1f (%d,%d,%d,%d,%d,%d)\r\n", i, it.type,
                  static_cast<double>(g.deadline), it.p[0], it.p[1], it.p[2], it.p[3], it.p[4],
                  it.p[5]);
    run_task(it);
}

// Looks up the next extended item, then fires it once its time has come, at most one per update.
// An item already overdue fires in the same pass; two items due at 1.0 s go out in successive
// updates.
void ext_scanner() {
    if (g.ext_ready) {
        uint16_t i = static_cast<uint16_t>(g.ext_index + 1);
        while (i <= g.count && !is_ext(g_store[i][4])) i++;
        if (i > g.count) {
            // ext_ready stays 1 here, which the completion test in mission_update depends on.
            g.ext_index = static_cast<uint16_t>(g.count + 1);
            return;
        }
        g.ext_index = i;
        g.next_ext = load(i).time / 10.0f;
        g.ext_ready = 0;
    }
    if (!g.ext_ready && g.next_ext <= g.time) {
        g.ext_ready = 1;
        Item it = load(g.ext_index);
        console_infof(MOD_MISS, "ext c:%d:%d t:%3.1f (%d,%d,%d,%d,%d,%d)\r\n", g.ext_index, it.type,
                      static_cast<double>(g.next_ext), it.p[0], it.p[1], it.p[2], it.p[3], it.p[4],
                      it.p[5]);
        run_ext(it);
    }
}

}  // namespace

void mission_set_links(const mission_links_t *links) {
    if (links) g_links = *links;
}

int mission_init() {
    // The installed links are kept apart from g and survive this.
    memset(&g, 0, sizeof g);
    memset(g_store, 0, sizeof g_store);
    console_infof(MOD_MISS, "init\r\n");
    return 1;
}

void mission_set_count(uint16_t count) {
    if (g.running || count > MISSION_ITEMS) return;
    g.count = count;
    recompute_checksum();
}

int mission_item_set(uint16_t index, uint8_t type, uint16_t time, const int16_t p[6]) {
    // Items stay fixed during a run, since the scanners read the store directly.
    if (index < 1 || index > MISSION_ITEMS || g.running) return 0;
    uint8_t *s = g_store[index];
    memset(s, 0, MISSION_ITEM_SIZE);
    memcpy(s, &index, 2);
    memcpy(s + 2, &time, 2);
    s[4] = type;
    memcpy(s + 6, p, 12);
    recompute_checksum();
    console_infof(MOD_MISS, "c:%d t:%d time:%d checksum:%d (%d,%d,%d,%d,%d)\r\n", index, type, time,
                  g.checksum, p[0], p[1], p[2], p[3], p[4]);
    return 1;
}

int mission_item_get(uint16_t index, uint16_t *time, uint8_t *type, int16_t p[6]) {
    // An index past the end reads slot 0, which nothing fills, so the caller gets zeros.
    if (index > MISSION_ITEMS) index = 0;
    Item it = load(index);
    *time = it.time;
    *type = it.type;
    memcpy(p, it.p, 12);
    return 1;
}

void mission_clear() {
    memset(g_store, 0, sizeof g_store);
    g.count = 0;
    g.checksum = 0;
    g.task_index = g.ext_index = 0;
}

// Only arms the playback; mission_update does the actual start. Ignored for an empty list, during
// a run and while the motors are armed.
void mission_set_status_run(float t) {
    if (g.count == 0 || g.running) return;
    if (armed()) return;
    g.task_index = g.ext_index = 0;
    // With both conditions already met, the first scan takes the first regular item without
    // waiting.
    g.done = 1;
    g.deadline_flag = 1;
    g.ext_ready = 1;
    g.deadline = 0.0f;
    // A time of 0 means now: the current app clock becomes the start, and a following update finds
    // it passed.
    g.start = t > 0.001f ? static_cast<double>(t) : g.local - g.offset;
    console_infof(MOD_MISS, "mission_set_status_run:%4.3f, %4.3f\r\n", static_cast<double>(t),
                  g.start);
    print_list();
    g.started = 0;
    g.position_lost = 0.0f;
    g.running = 1;
}

void mission_stop() {
    g.running = 0;
}

void mission_task_done() {
    g.done = 1;
}

// Only parks the value; mission_update compares it with its own clock after advancing that clock.
void mission_clock_update(float x) {
    g.clock_value = x;
    g.clock_pending = true;
}

void mission_update(float dt) {
    g.local += static_cast<double>(dt);
    if (g.clock_pending) {
        g.clock_pending = false;
        // Link delay can only make the candidate larger, so during a run the smallest one wins.
        // Local 100.0 with app 40.0 gives 60.0; a later 110.3 with 50.0 gives 60.3 and is ignored.
        // Without a run the latest value is taken.
        double candidate = g.local - static_cast<double>(g.clock_value);
        if (!g.running)
            g.offset = candidate;
        else if (candidate < g.offset)
            g.offset = candidate;
        if (g.running) g.app_last = g.clock_value;
    }
    double app = g.local - g.offset;
    if (g.running && g_links.fs_level) {
        int level = g_links.fs_level();
        if (level != 0) {
            g.running = 0;
            console_infof(MOD_MISS, "mission fs:(%d) stop\r\n", level);
        }
    }
    if (g.running && !g.started && app > g.start) {
        g.started = 1;
        // Mission time counts from the local clock, so later offset corrections do not make a
        // started mission jump.
        g.start_local = g.local;
        g.time = 0.0f;
        console_infof(MOD_MISS, "mission time start:%4.3f,%4.3f\r\n", app, g.start);
    }
    if (!g.running) return;
    if (g.started) {
        g.time = static_cast<float>(g.local - g.start_local);
        task_scanner();
        ext_scanner();
        if (g.task_index > g.count && g.ext_index > g.count && g.deadline_flag && g.ext_ready) {
            g.running = 0;
            console_infof(MOD_MISS, "mission done:(%d,%d,%d)\r\n", g.task_index, g.ext_index,
                          g.count);
            // Leaves before the position check, so a finished mission cannot trigger a landing.
            return;
        }
    }
    // Also checked while waiting for the start. One good reading resets the timer, so only an
    // unbroken loss of 0.1 s counts.
    if (g_links.position_ok && !g_links.position_ok()) {
        g.position_lost += dt;
        if (g.position_lost >= 0.1f) {
            g.running = 0;
            console_infof(MOD_MISS, "mission position lost, land\r\n");
            set_mode(MODE_LAND, 0.0f, 0.0f);
        }
    } else {
        g.position_lost = 0.0f;
    }
}

int mission_running() {
    return g.running;
}
uint16_t mission_count() {
    return g.count;
}
uint16_t mission_checksum() {
    return g.checksum;
}
float mission_time() {
    return g.time;
}
float mission_task_deadline() {
    return g.deadline;
}
float mission_time_left() {
    // Negative once the deadline has passed.
    return g.deadline - g.time;
}
float mission_next_ext_time() {
    return g.next_ext;
}
uint16_t mission_task_index() {
    return g.task_index;
}
uint16_t mission_ext_index() {
    return g.ext_index;
}
uint8_t mission_task_type() {
    return g.task_type;
}
float mission_app_clock() {
    return g.app_last;
}
