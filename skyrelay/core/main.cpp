// Skyrelay, the media service: starts its modules in order, then runs the
// live view's action, whose tail is the system event loop.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "core/action.h"
#include "core/cmd_server.h"
#include "core/led.h"
#include "core/storage.h"
#include "core/sys_cmd.h"
#include "core/sys_event.h"
#include "core/sys_signal.h"
#include "core/wifi.h"
#include "media/camera.h"
#include "media/frame_encode.h"
#include "media/image_algorithm.h"
#include "media/live_image_trans.h"
#include "media/photos.h"
#include "media/recorder.h"

// Descriptors 0-2 are opened on the null device when closed, so that no
// client socket is ever 0 (which means broadcast) and prints go somewhere.
static void std_fds_guard(void) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0) continue;
        int n = open("/dev/null", O_RDWR);
        if (n >= 0 && n != fd) {
            dup2(n, fd);
            close(n);
        }
    }
}

int main(void) {
    std_fds_guard();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // Before any thread exists: the stop and card signals are taken by the
    // signal thread only.
    sys_signal_block();

    // 1. Command list.
    cmd_list_init();
    // 2. Camera manager (with the camera setting commands).
    camera_mgr_init();
    // 3. Frame encoders.
    frame_encode_init();
    // 4. Storage manager (card, catalogue, storage and file commands).
    storage_mgr_init();
    // 5. LED (with its command).
    led_init();
    // 6. Actions, each followed by its commands: recorder, image_trans,
    //    take photos, image algorithm.
    action_recorder_register();
    action_image_trans_register();
    action_take_photos_register();
    action_image_algorithm_register();
    // 7. Status thread; system commands.
    storage_status_thread_start();
    sys_cmd_register();
    // 8. Termination signals.
    sys_signal_thread_start();
    // 9. Event ring.
    sys_event_init();
    // 10. Wi-Fi commands.
    wifi_cmd_register();
    // 11. Command server.
    tcp_client_table_create();
    tcp_server_start();
    // 12. The live view's action runs the event loop and does not return.
    action_obj_t *image_trans = action_find("action image_trans");
    if (image_trans == nullptr) {
        printf("get action image_trans error\n");
        return -1;
    }
    action_run(image_trans, 0);
    return 0;
}
