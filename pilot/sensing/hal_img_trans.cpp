// Slot 9: the image-process command channel (queue 1236 out, 1235 in).
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>

#include "core/console.h"
#include "sensing/hal_dev.h"

namespace {

int img_out_qid = -1;  // to the image process
int img_in_qid = -1;   // from it

struct img_mq_msg {
    // System V message calls need the long type first and count only the bytes after it, hence
    // sizeof m.body in the calls below.
    long mtype;
    uint8_t body[12];
};

}  // namespace

const hal_driver_t HAL_DRV_IMG_TRANS = {.open = img_trans_linux_open};

int img_trans_linux_open() {
    // IPC_CREAT makes a queue that does not exist yet, so this open does not depend on the image
    // process having started first.
    img_out_qid = msgget(static_cast<key_t>(1236), IPC_CREAT | 0666);
    img_in_qid = msgget(static_cast<key_t>(1235), IPC_CREAT | 0666);
    if (img_out_qid < 0 || img_in_qid < 0) {
        if (console_debug_enabled(MOD_HAL))
            console_debugf(MOD_HAL, "img_trans_linux_open failed !\r\n");
        return 0;
    }
    console_infof(MOD_HAL, "use img_trans_linux\r\n");
    return 1;
}

int img_trans_linux_read(uint8_t *cmd, uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *d) {
    if (!hal_present(HAL_SLOT_IMG_TRANS)) return 0;
    img_mq_msg m;
    std::memset(&m, 0, sizeof m);
    ssize_t n = hal_mq_receive(img_in_qid, &m, sizeof m.body);
    // A negative or short result ends here, before any output is written.
    if (n < 5) return 0;  // the command and its four parameters must have come
    *cmd = m.body[0];
    *a = m.body[1];
    *b = m.body[2];
    *c = m.body[3];
    *d = m.body[4];
    if (console_debug_enabled(MOD_HAL)) console_debugf(MOD_HAL, "img_trans read cmd=%d\r\n", *cmd);
    return 1;
}

int img_trans_linux_send(uint8_t cmd, uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    if (!hal_present(HAL_SLOT_IMG_TRANS)) return 0;
    struct {
        long mtype;
        // Five bytes carry the command and its parameters; the last three are zero padding. The
        // type is 1 because msgsnd accepts only positive types.
        uint8_t body[8];
    } m = {1, {cmd, a, b, c, d, 0, 0, 0}};
    if (console_debug_enabled(MOD_HAL)) console_debugf(MOD_HAL, "img_trans send cmd=%d\r\n", cmd);
    // IPC_NOWAIT makes a full queue fail at once instead of blocking the caller.
    if (msgsnd(img_out_qid, &m, sizeof m.body, IPC_NOWAIT) != 0) {
        if (console_debug_enabled(MOD_HAL))
            console_debugf(MOD_HAL, "img_trans_linux_send fail\r\n");
        return 0;
    }
    return 1;
}
