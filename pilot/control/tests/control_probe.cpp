// Drives the controllers and the motor module from one request per line on
// standard input and prints what they produced, for comparison with the
// test's own arithmetic. The motor frames are read back from the driver
// node (a regular file under DRONE_ROOT), as the driver wrote them.
//
//   arm 0|1                      armed state seen by the motor module
//   group n                      MOTOR__GROUP_NUM = n, then motor_init
//   cmd r p y t                  the four commands (through the setters)
//   update dt                    motor_update; prints "frame b0..b5 count"
//   mtest check dur v0 .. v7     motor_test
//   stop | exit                  motor_stop | motor_exit; print the frame
//   pid kp ki kd imax imin alpha stepmax preset fc   a fresh controller
//   pidu err dt                  pid_update; prints out err p i is d all allf
//   pidreset                     pid_reset; prints the integrator
//   pidcoef                      the output filter's b0 b1 b2 a1 a2
//   in roll pitch yaw gx gy gz   attitude inputs
//   nav vx vy vz altabs ground   navigation inputs (heading frame, up)
//   init                         cascade_init
//   rate r p lim | yawrate t lim | angle r p lim | yawangle t lim
//   vel vx vy speed rate | velz vz lim | altset h | altcap
//   altrc dt thr roll pitch      alt_rc_step; prints hold flag
//   Each cascade request prints the targets and the four commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/board_path.h"
#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "core/console.h"
#include "core/param.h"
#include "sensing/hal.h"

namespace {

int g_armed = 0;
int probe_armed() {
    return g_armed;
}

int g_node = -1;

void print_frame() {
    struct stat st;
    uint8_t f[6] = {};
    long count = 0;
    if (g_node >= 0 && fstat(g_node, &st) == 0 && st.st_size >= 6) {
        count = static_cast<long>(st.st_size / 6);
        ssize_t n = pread(g_node, f, 6, st.st_size - 6);
        (void)n;
    }
    printf("frame %u %u %u %u %u %u %ld\n", f[0], f[1], f[2], f[3], f[4], f[5], count);
}

void print_cascade() {
    float c[4], r, p, y, rr, rp, ry, vx, vy;
    motor_get_commands(c);
    att_get_angle_targets(&r, &p, &y);
    att_get_rate_targets(&rr, &rp, &ry);
    vel_get_xy_targets(&vx, &vy);
    printf("%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", c[0], c[1],
           c[2], c[3], r, p, y, rr, rp, ry, vx, vy, vel_get_z_target(),
           alt_get_target(CTL_SRC_ABS));
}

Pid g_pid;

bool cascade_request(const char *op) {
    float a, b, c, d;
    if (!strcmp(op, "rate") && scanf("%f %f %f", &a, &b, &c) == 3) {
        att_rate_rp_step(0.002f, a, b, c);
    } else if (!strcmp(op, "yawrate") && scanf("%f %f", &a, &b) == 2) {
        att_yaw_rate_step(0.002f, a, b);
    } else if (!strcmp(op, "angle") && scanf("%f %f %f", &a, &b, &c) == 3) {
        att_angle_rp_step(0.002f, a, b, c);
    } else if (!strcmp(op, "yawangle") && scanf("%f %f", &a, &b) == 2) {
        att_yaw_angle_step(0.002f, a, b);
    } else if (!strcmp(op, "vel") && scanf("%f %f %f %f", &a, &b, &c, &d) == 4) {
        vel_xy_step(0.002f, a, b, c, d);
    } else if (!strcmp(op, "velz") && scanf("%f %f", &a, &b) == 2) {
        vel_z_step(0.002f, a, b);
    } else if (!strcmp(op, "altset") && scanf("%f", &a) == 1) {
        alt_set_height(a);
        printf("%.9g %.9g %.9g\n", alt_get_target(CTL_SRC_ABS), alt_get_target(CTL_SRC_LOC),
               alt_get_target(CTL_SRC_REL));
        return true;
    } else if (!strcmp(op, "altcap")) {
        alt_capture_all();
        printf("%.9g %.9g %.9g\n", alt_get_target(CTL_SRC_ABS), alt_get_target(CTL_SRC_LOC),
               alt_get_target(CTL_SRC_REL));
        return true;
    } else if (!strcmp(op, "altrc") && scanf("%f %f %f %f", &a, &b, &c, &d) == 4) {
        StickCommand cmd = {c, d, 0, b, c, d, 0, b};
        alt_rc_step(a, &cmd);
        printf("%d %.9g\n", alt_rc_holding(), vel_get_z_target());
        return true;
    } else {
        return false;
    }
    print_cascade();
    return true;
}

bool input_request(const char *op) {
    ctl_inputs_t *in = ctl_inputs();
    if (!strcmp(op, "in")) {
        return scanf("%f %f %f %f %f %f", &in->roll, &in->pitch, &in->yaw, &in->gyro.x, &in->gyro.y,
                     &in->gyro.z) == 6;
    }
    if (!strcmp(op, "nav")) {
        float alt;
        if (scanf("%f %f %f %f %f", &in->vel_body_x, &in->vel_body_y, &in->vz, &alt,
                  &in->ground_ref) != 5)
            return false;
        for (int s = 1; s < CTL_SRC_COUNT; s++) in->alt[s] = alt;
        return true;
    }
    return false;
}

bool pid_request(const char *op) {
    float v[9];
    if (!strcmp(op, "pid")) {
        for (float &x : v)
            if (scanf("%f", &x) != 1) return false;
        pid_init(&g_pid, v[0], v[1], v[2], v[3], v[4]);
        pid_set_d_alpha(&g_pid, v[5]);
        pid_set_i_step_max(&g_pid, v[6]);
        pid_set_i_preset(&g_pid, v[7]);
        pid_set_out_filter(&g_pid, 500.0f, v[8]);
        return true;
    }
    if (!strcmp(op, "pidu")) {
        if (scanf("%f %f", &v[0], &v[1]) != 2) return false;
        const float r = pid_update(&g_pid, v[0], v[1]);
        printf("%.9g %.9g %.9g %.9g %.9g %.9g %.9g %.9g\n", r, g_pid.error, g_pid.p_term,
               g_pid.integrator, g_pid.i_step, g_pid.d_term, g_pid.out, g_pid.out_filtered);
        return true;
    }
    if (!strcmp(op, "pidcoef")) {
        const lpf2p_t &f = g_pid.filter;
        printf("%.9g %.9g %.9g %.9g %.9g\n", f.b0, f.b1, f.b2, f.a1, f.a2);
        return true;
    }
    if (!strcmp(op, "pidreset")) {
        pid_reset(&g_pid);
        printf("%.9g\n", g_pid.integrator);
        return true;
    }
    return false;
}

bool motor_request(const char *op) {
    float v[10];
    if (!strcmp(op, "arm")) {
        return scanf("%d", &g_armed) == 1;
    } else if (!strcmp(op, "group")) {
        if (scanf("%f", &v[0]) != 1) return false;
        param_set("MOTOR__GROUP_NUM", v[0]);
        motor_init();
        return true;
    } else if (!strcmp(op, "cmd")) {
        if (scanf("%f %f %f %f", &v[0], &v[1], &v[2], &v[3]) != 4) return false;
        motor_set_roll(v[0]);
        motor_set_pitch(v[1]);
        motor_set_yaw(v[2]);
        motor_set_thrust(v[3]);
        return true;
    } else if (!strcmp(op, "update")) {
        if (scanf("%f", &v[0]) != 1) return false;
        motor_update(v[0]);
    } else if (!strcmp(op, "mtest")) {
        int check;
        if (scanf("%d %f", &check, &v[0]) != 2) return false;
        float vals[MOTOR_SLOTS];
        for (float &x : vals)
            if (scanf("%f", &x) != 1) return false;
        motor_test(check, v[0], vals);
        return true;
    } else if (!strcmp(op, "stop")) {
        motor_stop();
    } else if (!strcmp(op, "exit")) {
        motor_exit();
    } else {
        return false;
    }
    print_frame();
    return true;
}

}  // namespace

int main() {
    console_init();
    console_set_level(0);  // answers only
    param_store_init();
    motor_bind_params();
    hal_init();
    motor_set_armed_query(probe_armed);
    motor_init();
    cascade_init();
    g_node = open(common::board_path("/dev/STM8s").c_str(), O_RDONLY | O_CLOEXEC);
    char op[16];
    while (scanf("%15s", op) == 1) {
        bool ok = false;
        if (!strcmp(op, "init")) {
            cascade_init();
            ok = true;
        } else {
            ok = motor_request(op) || pid_request(op) || input_request(op) || cascade_request(op);
        }
        if (!ok) {
            fprintf(stderr, "bad request %s\n", op);
            return 1;
        }
        fflush(stdout);
    }
    return 0;
}
