// "action image_trans" until the live view exists: reads the live image
// size and runs the service event loop.
#pragma once

int action_image_trans_register(void);
