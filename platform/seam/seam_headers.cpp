// Each seam header compiles on its own, in every configuration.
#include "platform/phys_mem.h"
#include "platform/v4l2_seam.h"
