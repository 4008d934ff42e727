// pilot's saves, one generation at a time: loads param, param_calib and
// record_use as pilot does at start, then stores generation GEN of every
// value and one more take-off. "save_probe_pilot 0" only loads and prints
// what it read (the start on whatever a kill left).
#include <cstdio>
#include <cstdlib>

#include "core/param.h"
#include "core/sysfiles.h"

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    int gen = atoi(argv[1]);
    const char *names[] = {"PID_ROLL_P", "PID_ROLL_I", "PID_PITCH_P", "ALT_HOLD_SPEED", "A", "B"};
    const char *calib[] = {"ACC_OFFSET_X", "ACC_OFFSET_Y", "ACC_SCALE_X", "MAG_OFFSET_X"};
    param_store_init();
    param_calib_init();
    for (const char *n : names) param_create(n, 0.5f);
    for (const char *n : calib) param_calib_create(n, 1.0f, nullptr);
    param_load();
    param_calib_load();
    usage_load();
    if (gen == 0) {
        float v;
        for (const char *n : names)
            param_get(n, &v), printf("%s %.4f\n", n, static_cast<double>(v));
        for (const char *n : calib)
            param_calib_get(n, &v), printf("%s %.4f\n", n, static_cast<double>(v));
        int arm = 0, fail = 0;
        usage_get(&arm, &fail);
        printf("usage %d %d\n", arm, fail);
        return 0;
    }
    int i = 0;
    for (const char *n : names) param_set(n, static_cast<float>(gen * 10 + i++));
    for (const char *n : calib) param_calib_set(n, static_cast<float>(gen * 100 + i++));
    if (!param_save() || !param_calib_save()) return 1;
    usage_count_takeoff();
    printf("saved %d\n", gen);
    return 0;
}
