// Slot 16: the IST8310 magnetometer node, an 8-byte record read every 5 ms
// (four signed 16-bit words); x = -3 raw[1], y = -3 raw[2], z = -3 raw[0].
#include <fcntl.h>
#include <unistd.h>

#include "core/console.h"

#include "sensing/hal_dev.h"

namespace {

int g_fd = -1;
float g_due;

// Silent when the node is missing: boards without it start as before.
int ist8310_open() {
    g_due = 0.0f;
    if (g_fd >= 0) close(g_fd);
    g_fd = hal_open_node("/dev/ist8310", O_RDONLY);
    if (g_fd < 0) return 0;
    console_infof(MOD_HAL, "use ist8310\r\n");
    return 1;
}

int ist8310_read(float dt, vec3_t *field) {
    if (!hal_rate_due(&g_due, dt, 0.005f)) return 0;
    uint8_t b[8];
    if (!hal_read_record(g_fd, b, sizeof b)) return 0;
    int16_t raw[4];
    for (int i = 0; i < 4; i++) raw[i] = static_cast<int16_t>(b[2 * i] | (b[2 * i + 1] << 8));
    field->x = -3.0f * raw[1];
    field->y = -3.0f * raw[2];
    field->z = -3.0f * raw[0];
    return 1;
}

const hal_mag_ops IST8310_MAG = {.read = ist8310_read};

}  // namespace

const hal_driver_t HAL_DRV_IST8310 = {.open = ist8310_open, .mag = &IST8310_MAG};
