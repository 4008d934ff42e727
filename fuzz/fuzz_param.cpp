// The parameter and calibration file loads: the input is the file text,
// read into stores that hold a few entries (some bound to variables), and
// one number token parsed on its own.
#include <cstdint>
#include <cstdlib>

#include "core/param.h"
#include "fuzz_root.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_root::make();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_root::write("/netPrivate/param", data, size);
    fuzz_root::write("/netPrivate/param_calib", data, size);
    param_reset_all();
    param_store_init();
    param_calib_init();
    static float bound[3], calib[3];
    param_create("PID_ROLL_P", 0.25f);
    param_create("ALT_HOLD_SPEED", 1.0f);
    param_set_var("ALT_HOLD_SPEED", &bound[0]);
    param_create("A", 2.0f);
    param_calib_create("ACC_OFFSET_X", 0.0f, &calib[0]);
    param_calib_create("ACC_SCALE_X", 1.0f, &calib[1]);
    param_calib_create("B", 0.0f, nullptr);
    param_load();
    param_calib_load();
    char name[PARAM_NAME_SIZE];
    float value;
    for (uint16_t i = 0; i < param_count(); i++)
        if (!param_get_by_index(i, name, &value)) abort();
    if (size < 64) {
        float v;
        param_parse_number(reinterpret_cast<const char *>(data), static_cast<int>(size), &v);
    }
    return 0;
}
