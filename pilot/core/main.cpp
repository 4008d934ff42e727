// pilot: the flight controller. Locks its memory, registers and loads the
// parameters, initialises every module, then runs the 500 Hz loop in the
// real-time thread "pilot-main" while this thread waits on the run flag.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/board_clock.h"
#include "core/console.h"
#include "core/io_worker.h"
#include "core/loop.h"
#include "core/modules.h"

namespace {

constexpr int MAIN_RATE_HZ = 500;
constexpr int VERSION_MAJOR = 0, VERSION_MINOR = 1, VERSION_PATCH = 0;

#if defined(__SANITIZE_ADDRESS__)
#define PILOT_LOCKS_MEMORY 0  // the sanitizer's terabytes of shadow cannot be locked
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PILOT_LOCKS_MEMORY 0
#endif
#endif
#ifndef PILOT_LOCKS_MEMORY
#define PILOT_LOCKS_MEMORY 1
#endif

// Makes 128 KiB of stack resident before real-time work begins.
__attribute__((noinline)) void prefault_stack() {
    volatile unsigned char stack[128 * 1024];
    memset(const_cast<unsigned char *>(stack), 0, sizeof stack);
}

}  // namespace

int main(int argc, char **argv) {
    if (PILOT_LOCKS_MEMORY && mlockall(MCL_CURRENT | MCL_FUTURE) != 0) {
        perror("mlockall failed");
        exit(-2);
    }
    prefault_stack();

    console_init();
    console_infof(MOD_MAIN, "=====DUvodar(%dHz)=====\r\n", MAIN_RATE_HZ);
    console_infof(MOD_MAIN, "=====Version(%d.%d.%d)=====\r\n", VERSION_MAJOR, VERSION_MINOR,
                  VERSION_PATCH);

    if (argc >= 2 && strncmp(argv[1], "debug", 5) == 0) {
        if (argc == 2) {
            console_list_modules();
            return 0;
        }
        if (argc == 3) console_select_module(argv[2]);
    }

    board_clock_init();
    modules_register_all();
    modules_init_all();

    // Saves from here on leave the real-time loop to the storage worker.
    io_worker_start();

    platform_create_thread("pilot-main", 99, 512000, pilot_main_loop, nullptr, 1);
    board_clock_sleep_us(1000000);
    platform_create_thread("pilot-log", 20, 204800, modules_log_thread, nullptr, 1);

    while (system_get_run()) board_clock_sleep_us(1000000);
    modules_log_finish(2000);
    io_worker_drain(5000);
    return 0;
}
