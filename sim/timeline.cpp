// The simulator's stepper; see timeline.h.
#include "timeline.h"

#include <regex.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "lockstep.h"
#include "radio_peer.h"
#include "peripherals.h"
#include "simutil.h"

namespace sim {

namespace {

constexpr int64_t kMs = 1000000;
constexpr int64_t kStepNs = kMs;       // physics step
constexpr int64_t kTickNs = 10 * kMs;  // peripherals

TimelineConfig g_cfg;
pthread_t g_thread;
bool g_running = false;
std::atomic<bool> g_stop{false};
std::atomic<int> g_end{static_cast<int>(TimelineEnd::None)};

struct Body {
    PhysicsState s;
    Vec3 wind, gust;
    double gust_start = 0, gust_len = 0;
    Vec3 bump;  // m/s^2 until bump_until
    double bump_until = 0;
};

// Held-on patterns; pilot's lines are matched in the stepper (lockstep) or
// in the relay thread, so the list has a lock.
struct Pattern {
    std::string text;
    regex_t rx;
};
std::mutex g_pattern_lock;
// The list owns its entries: whoever removes one must call regfree and then delete it.
std::vector<Pattern *> g_patterns;
std::string g_hold_line;  // the line that asked for a hold, guarded as above
std::atomic<bool> g_hold_asked{false};

// The stepper's own state.
Body g_body;
double g_temp = 0;
size_t g_next_action = 0;
int64_t g_t = 0;           // the world's time (ns)
// Starts below g_t so that instant 0 gets its work done too.
int64_t g_processed = -1;  // the last instant whose work is done
int64_t g_trace_every = 10 * kMs;
std::vector<int64_t> g_pause_at;
bool g_hold_now = false;
double g_pace_wall = 0;  // pace origin: wall time and simulated time
int64_t g_pace_sim = 0;
double g_last_answer = 0;  // wall time pilot last answered (lockstep)

double seconds(int64_t ns) {
    return static_cast<double>(ns) * 1e-9;
}

// Taking off 1e-6 ms keeps floating-point dust from pushing a time to the next instant:
// 12.0000000001 ms gives 12 ms, while 0.0123 s is 12.3 ms and gives 13 ms.
int64_t at_instant(double t) {
    // The first 1 ms instant at or after t.
    return static_cast<int64_t>(std::ceil(t * 1000.0 - 1e-6)) * kMs;
}

const char *action_name(ActionKind k) {
    // Indexed by the enumerator's value, so the order here has to follow ActionKind and a new kind
    // needs its name in the same place.
    static const char *const names[] = {"hold",  "release",     "key",     "sticks",  "remote",
                                        "cut",   "restore",     "battery", "wind",    "gust",
                                        "carry", "accel_error", "end",     "command", "channels",
                                        "range", "radio",       "bump",    "ambient"};
    return names[static_cast<int>(k)];
}

// The exchange succeeds only while g_end is still None, so the first reason stays. When the
// scenario and the duration run out at the same instant, process_instant reports Scenario because
// it tests that first.
void end_with(TimelineEnd e) {
    int none = static_cast<int>(TimelineEnd::None);
    g_end.compare_exchange_strong(none, static_cast<int>(e));
}

// Scenario actions that change the world's switches (not the body).
void apply_switch(const Action &a, double t) {
    World *w = g_cfg.world;
    WorldLock l(w);
    if (radio_switch_apply(&w->radio, a)) return;
    switch (a.kind) {
        case ActionKind::Key:
            w->key = static_cast<int>(a.v[0]);
            w->subcode = a.n > 1 ? static_cast<int>(a.v[1]) : 0;
            w->key_seq++;
            break;
        case ActionKind::Sticks:
            for (int k = 0; k < 4; k++) w->sticks[k] = std::clamp(a.v[k], -1.0, 1.0);
            break;
        case ActionKind::Remote:
            w->remote_on = a.on;
            break;
        case ActionKind::Cut:
            w->cut[static_cast<int>(a.sensor)] = true;
            // With a length the cut gets an end time, t plus that length; without one it stores
            // -1, the same mark Restore leaves.
            w->cut_until[static_cast<int>(a.sensor)] = a.n > 0 ? t + a.v[0] : -1;
            break;
        case ActionKind::AccelError:
            w->accel_error = a.v[0];
            break;
        case ActionKind::Restore:
            w->cut[static_cast<int>(a.sensor)] = false;
            w->cut_until[static_cast<int>(a.sensor)] = -1;
            break;
        default:
            break;
    }
}

void apply_action(const Action &a, double t) {
    PhysicsState &s = g_body.s;
    switch (a.kind) {
        case ActionKind::Hold: {
            double r, p, y;
            quat_to_euler_deg(s.q, &r, &p, &y);
            // Without a third value the yaw comes from the hold already in force, or from the
            // present attitude if the body is not held, so a new position alone does not turn the
            // vehicle.
            physics_hold(&s, a.v[0], a.v[1], a.n > 2 ? a.v[2] : (s.held ? s.hold_target[2] : y));
            break;
        }
        case ActionKind::Release:
            physics_release(&s);
            break;
        case ActionKind::Carry:
            physics_carry(&s, a.v[0], a.v[1], a.v[2], a.v[3]);
            break;
        case ActionKind::Battery:
            s.batt_open = a.v[0];
            break;
        case ActionKind::Wind:
            g_body.wind = {a.v[0], a.v[1], a.v[2]};
            break;
        case ActionKind::Bump:
            // The first three values are a change of velocity and the fourth is the time it takes.
            // A change of 1 m/s over 0.05 s becomes 20 m/s^2 for 50 physics steps.
            g_body.bump = {a.v[0] / a.v[3], a.v[1] / a.v[3], a.v[2] / a.v[3]};
            g_body.bump_until = s.t + a.v[3];
            break;
        case ActionKind::Ambient:
            g_sensor_model.ambient_c = a.v[0];
            break;
        case ActionKind::Gust:
            g_body.gust = {a.v[0], a.v[1], a.v[2]};
            g_body.gust_start = s.t;
            g_body.gust_len = a.v[3];
            break;
        case ActionKind::End:
            end_with(TimelineEnd::Scenario);
            break;
        default:
            apply_switch(a, t);
            break;
    }
}

// The body belongs to the stepper and is changed without a lock; other threads see it only through
// this copy. Any change made outside a physics step needs another call before they can notice it.
void publish_truth() {
    World *w = g_cfg.world;
    WorldLock l(w);
    w->truth.s = g_body.s;
    quat_to_euler_deg(g_body.s.q, &w->truth.roll, &w->truth.pitch, &w->truth.yaw);
    w->truth.imu_temp = g_temp;
}

void add_pattern(const std::string &text) {
    Pattern *p = new Pattern;
    p->text = text;
    // Compiled before the lock is taken, so matching is not held up meanwhile. REG_NOSUB suffices
    // because only match or no match counts. After a failed compile there is nothing for regfree
    // to release.
    if (regcomp(&p->rx, text.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        say("control: pause-on: not a regular expression: %s", text.c_str());
        delete p;
        return;
    }
    std::lock_guard<std::mutex> l(g_pattern_lock);
    g_patterns.push_back(p);
}

void drop_patterns() {
    std::lock_guard<std::mutex> l(g_pattern_lock);
    for (Pattern *p : g_patterns) {
        regfree(&p->rx);
        delete p;
    }
    g_patterns.clear();
}

// Kept sorted because process_instant looks only at the front. A time already past falls due at
// the next instant processed.
void add_pause_at(double t) {
    g_pause_at.push_back(at_instant(t));
    std::sort(g_pause_at.begin(), g_pause_at.end());
}

// Restarts the pace from now, so that wall time spent in a hold counts neither as lag to catch up
// nor as silence from pilot.
void reanchor() {
    g_pace_wall = now_mono();
    g_pace_sim = g_t;
    g_last_answer = g_pace_wall;
}

// One command of the control file at the current instant; true for "go".
bool take_command(const ControlCommand &c) {
    const double t = seconds(g_t);
    switch (c.kind) {
        case ControlCommand::Act:
            say("t=%.3f control: %s", t, action_name(c.action.kind));
            apply_action(c.action, t);
            return false;
        case ControlCommand::PauseAt:
            say("t=%.3f control: pause-at %.3f", t, c.time);
            add_pause_at(c.time);
            return false;
        case ControlCommand::PauseOn:
            say("t=%.3f control: pause-on %s", t, c.pattern.c_str());
            add_pattern(c.pattern);
            return false;
        case ControlCommand::Go:
            return true;
    }
    return false;
}

// Holds the run at the current instant until "go": pilot stays where it is,
// actions written meanwhile apply at this instant.
void hold(const char *why) {
    peripherals_flush();
    say("held at t=%.3f%s", seconds(g_t), why);
    std::vector<ControlCommand> cmds;
    while (!g_stop.load()) {
        // In lockstep this thread is the one that reads pilot's output, so it has to go on reading
        // during a hold.
        if (g_cfg.lockstep && g_cfg.pilot) child_drain(g_cfg.pilot);
        cmds.clear();
        peripherals_take_control(&cmds);
        bool go = false;
        // The call stands before the || so that commands after a "go" in the same batch are still
        // carried out.
        for (const ControlCommand &c : cmds) go = take_command(c) || go;
        if (go) {
            say("go at t=%.3f", seconds(g_t));
            break;
        }
        timespec ts = {0, 5000000L};
        nanosleep(&ts, nullptr);
    }
    reanchor();
}

void hold_if_asked() {
    // The exchange takes the request and clears it in one step, so one matched line causes one
    // hold and a request arriving later is kept for the next call.
    if (!g_hold_asked.exchange(false)) return;
    std::string line;
    {
        std::lock_guard<std::mutex> l(g_pattern_lock);
        line = g_hold_line;
    }
    hold((" on: " + line).c_str());
    // This instant's work is normally done already and advance_to will not repeat it, so what the
    // hold's actions changed must be published here.
    publish_truth();
}

// The work of one 1 ms instant; the world's state is that of time g_t.
void process_instant() {
    const double t = seconds(g_t);
    sim_time_set(t);
    if (g_cfg.scenario) {
        const std::vector<Action> &acts = g_cfg.scenario->actions;
        // Stops at the first action not yet due, so the list must be in time order; an early
        // action behind a later one would wait for it.
        while (g_next_action < acts.size() && at_instant(acts[g_next_action].time) <= g_t) {
            const Action &a = acts[g_next_action++];
            say("t=%.3f scenario line %d: %s", t, a.line, action_name(a.kind));
            apply_action(a, t);
        }
        if (g_next_action >= acts.size()) end_with(TimelineEnd::Scenario);
    }
    // Several pauses falling due together, or one along with a paused start, make a single hold.
    bool due = g_hold_now;
    while (!g_pause_at.empty() && g_pause_at.front() <= g_t) {
        g_pause_at.erase(g_pause_at.begin());
        due = true;
    }
    if (due) {
        g_hold_now = false;
        hold("");
    }
    if (g_t % kTickNs == 0) {
        std::vector<ControlCommand> cmds;
        peripherals_take_control(&cmds);
        // The result is dropped: a "go" read while the run is not held does nothing.
        for (const ControlCommand &c : cmds) take_command(c);
    }
    publish_truth();  // what the actions changed counts from this instant
    // Runs after publish_truth so the peripherals work from the state the actions left. At 30 ms
    // the tick number is 3.
    if (g_t % kTickNs == 0) peripherals_tick(t, static_cast<unsigned>(g_t / kTickNs));
    if (g_t % g_trace_every == 0) peripherals_trace(t);
    if (g_cfg.duration > 0 && g_t >= at_instant(g_cfg.duration)) end_with(TimelineEnd::Duration);
}

void physics_1ms() {
    // The command is copied out so that the lock is free while the physics step runs.
    double cmd[4];
    int aux;
    {
        WorldLock l(g_cfg.world);
        std::copy(g_cfg.world->cmd, g_cfg.world->cmd + 4, cmd);
        aux = g_cfg.world->aux;
    }
    PhysicsState &s = g_body.s;
    // A gust rises and falls as half a sine.
    double gs = 0;
    // For a gust of 2 s the factor is about 0.71 after 0.5 s, 1 after 1 s, and back to zero at the
    // end.
    if (g_body.gust_len > 0 && s.t - g_body.gust_start < g_body.gust_len)
        gs = std::sin(M_PI * (s.t - g_body.gust_start) / g_body.gust_len);
    Environment env;
    env.wind = {g_body.wind.x + g_body.gust.x * gs, g_body.wind.y + g_body.gust.y * gs,
                g_body.wind.z + g_body.gust.z * gs};
    // The body's clock is a sum of floating-point steps; the 1e-9 margin keeps a rounding error
    // from adding one more step of push.
    if (s.t < g_body.bump_until - 1e-9) env.push = g_body.bump;
    physics_step(&s, g_cfg.params, env, cmd, 1e-3);
    world_thermal_step(&g_temp, aux, 1e-3);
    g_t += kStepNs;
    publish_truth();
}

bool ended() {
    return g_stop.load() || g_end.load() != static_cast<int>(TimelineEnd::None);
}

// Moves the world to time `target` (ns), doing every instant's work on the way.
void advance_to(int64_t target) {
    for (;;) {
        if (g_t > g_processed) {
            process_instant();
            g_processed = g_t;
        }
        if (ended() || g_t + kStepNs > target) return;
        physics_1ms();
    }
}

// Waits until the wall clock has caught up with simulated time `t`. A
// machine that cannot keep the pace moves the origin: simulated time slows.
void pace(int64_t t, double speed, double slack) {
    if (speed <= 0) return;
    // At speed 2, a point 1 s of simulated time past the origin is due 0.5 s of wall time after
    // it. Being late by no more than the slack leaves the origin alone, so the run can catch up.
    const double due = g_pace_wall + seconds(t - g_pace_sim) / speed;
    const double now = now_mono();
    if (now > due + slack) {
        g_pace_wall = now;
        g_pace_sim = t;
        return;
    }
    if (now >= due) return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(due);
    ts.tv_nsec = static_cast<long>((due - static_cast<double>(ts.tv_sec)) * 1e9);
    // clock_nanosleep returns its error instead of setting errno. The deadline is absolute, so
    // sleeping again after a signal does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void run_lockstep() {
    bool warned_serial = false;
    while (!ended()) {
        int64_t wake = 0;
        // The 50 ms limit lets the loop notice a stop request and measure pilot's silence even
        // when no sleep request comes.
        const LockstepWait w = lockstep_wait(50000000L, &wake);
        if (g_cfg.pilot) child_drain(g_cfg.pilot);
        if (w == LockstepWait::Released) {
            say("pilot's loop ended at t=%.3f", seconds(g_t));
            break;
        }
        if (w == LockstepWait::Timeout) {
            // Until lockstep has started pilot gets 30 s to reach its first cycle; after that 3 s
            // without one ends the run.
            const double limit = lockstep_started() ? 3.0 : 30.0;
            const double quiet = now_mono() - g_last_answer;
            if (quiet > limit) {
                say("pilot stopped answering (%.0f s without a cycle) at t=%.3f", quiet,
                    seconds(g_t));
                end_with(TimelineEnd::Silent);
            }
            continue;
        }
        // Pilot's output was drained just above, so a line printed before this sleep request holds
        // the run before the world moves on.
        hold_if_asked();
        advance_to(wake);
        // Pilot gets no grant once the run has ended; the loop at the bottom only relays its
        // output until timeline_stop.
        if (ended()) break;
        if (!peripherals_settle_serial(1.0) && !warned_serial) {
            say("t=%.3f: serial bytes not readable on ttyS2 within 1 s", seconds(g_t));
            warned_serial = true;
        }
        pace(wake, g_cfg.speed, 0.1);
        // The wake time may lie between two instants, so the clock is set to it exactly although
        // the world stands at the last whole millisecond. This must come before the grant, or
        // pilot could wake to an earlier time.
        sim_time_set(seconds(wake));
        lockstep_grant(wake);
        g_last_answer = now_mono();
    }
    // Whatever pilot prints from now on is relayed as it comes.
    while (!g_stop.load()) {
        if (g_cfg.pilot) child_drain(g_cfg.pilot);
        timespec ts = {0, 20000000L};
        nanosleep(&ts, nullptr);
    }
}

void run_free() {
    // Nobody else drives time: the world keeps pace with the wall clock.
    const double speed = g_cfg.speed > 0 ? g_cfg.speed : 1.0;
    while (!ended()) {
        hold_if_asked();
        advance_to(g_t + kStepNs);
        pace(g_t, speed, 0.05);
    }
}

void *stepper(void *) {
    reanchor();
    if (g_cfg.lockstep)
        run_lockstep();
    else
        run_free();
    return nullptr;
}

}  // namespace

bool timeline_start(const TimelineConfig &cfg, bool *realtime) {
    g_cfg = cfg;
    g_stop.store(false);
    physics_init(&g_body.s, g_cfg.params);
    g_temp = g_sensor_model.ambient_c;
    g_t = 0;
    g_processed = -1;
    g_hold_now = cfg.paused;
    // A rate of 100 gives 10 ms and 30 gives 33 ms. Above 2000 the rounding gives 0, which the
    // lower limit turns into 1 ms, so the modulo in process_instant never divides by zero.
    g_trace_every = std::max<int64_t>(kMs, std::llround(1000.0 / cfg.trace_rate) * kMs);
    publish_truth();
    // Unpaced lockstep runs flat out: at normal priority it shares the
    // machine fairly; paced, it sleeps most of the time and keeps the pace
    // at a real-time priority.
    const int priority = cfg.lockstep && cfg.speed <= 0 ? 0 : 97;
    g_running = start_thread(&g_thread, stepper, priority, "sim-step", realtime);
    return g_running;
}

TimelineEnd timeline_end() {
    return static_cast<TimelineEnd>(g_end.load());
}

// The stepper's loops watch g_stop, so the join returns; the patterns go only afterwards, as the
// stepper may still be matching lines against them.
void timeline_stop() {
    g_stop.store(true);
    if (g_running) pthread_join(g_thread, nullptr);
    g_running = false;
    drop_patterns();
}

// A pattern works once: the first that matches is removed and the rest are not tried on this line.
// The line end is stripped first because a pattern ending in $ would not match before a newline.
void timeline_pilot_line(const std::string &line) {
    std::lock_guard<std::mutex> l(g_pattern_lock);
    for (size_t i = 0; i < g_patterns.size(); i++) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (regexec(&g_patterns[i]->rx, text.c_str(), 0, nullptr, 0) == 0) {
            regfree(&g_patterns[i]->rx);
            delete g_patterns[i];
            g_patterns.erase(g_patterns.begin() + static_cast<long>(i));
            g_hold_line = text;
            // Set after the line is stored, so that hold_if_asked finds the matching text when it
            // sees the flag.
            g_hold_asked.store(true);
            return;
        }
    }
}

}  // namespace sim
