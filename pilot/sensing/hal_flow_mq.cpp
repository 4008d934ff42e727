// Slot 5: optical flow from the image process over message queue 1234.
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>

#include "core/console.h"
#include "sensing/hal_dev.h"

namespace {

// Queue messages carry the platform's `long` type in front of the body.
struct flow_mq_msg {
    long mtype;
    uint8_t body[FLOW_MSG_SIZE];
};

int flow_qid = -1;

int flow_linux_open() {
    flow_qid = msgget(static_cast<key_t>(1234), IPC_CREAT | 0666);
    if (flow_qid < 0) {
        if (console_debug_enabled(MOD_HAL))
            console_debugf(MOD_HAL, "create msg failed for flow_linux\r\n");
        return 0;
    }
    console_infof(MOD_HAL, "use flow_linux\r\n");
    return 1;
}

int flow_linux_read(float, float vel[2], float *quality, int *version) {
    flow_mq_msg m;
    std::memset(&m, 0, sizeof m);
    ssize_t n = hal_mq_receive(flow_qid, &m, sizeof m.body);
    if (n != static_cast<ssize_t>(sizeof m.body)) return 0;
    flow_msg_t f;
    if (!flow_decode(m.body, sizeof m.body, &f)) return 0;
    vel[0] = f.vel[0];
    vel[1] = f.vel[1];
    *quality = f.quality;
    *version = f.version;
    return 1;
}

const hal_flow_ops FLOW_MQ = {.read = flow_linux_read};

}  // namespace

const hal_driver_t HAL_DRV_FLOW_MQ = {.open = flow_linux_open, .flow = &FLOW_MQ};
