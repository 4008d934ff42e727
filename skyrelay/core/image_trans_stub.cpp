/*
 * Supplies one static action record whose run step looks up the image size, which may write
 * defaults back to the settings file, and then stays in the event loop until that returns.
 */
#include "core/image_trans_stub.h"

#include <stdio.h>

#include "core/action.h"
#include "core/ini.h"
#include "core/sys_event.h"

static int image_trans_run(action_obj_t *, int)
{
    int width = 0, height = 0;
    ini_image_trans_size_get(&width, &height);
    printf("%s: live image %dx%d\n", "action_run_image_trans", width, height);
    sys_event_loop();
    return 0;
}

static action_obj_t s_image_trans = {
    "action image_trans", image_trans_run, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int action_image_trans_register(void)
{
    return action_register(&s_image_trans);
}
