// The flight log when the run stops before the writer thread's first pass:
// the file is still created and holds the header and every staged record.
#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/loop.h"
#include "link/flightlog.h"
#include "link/flightlog_records.h"
#include "test_root.h"

namespace {

TEST(FlightlogEarlyStop, RecordsStagedBeforeTheWritersFirstPassAreWritten) {
    console_init();
    log_init();
    system_run_start();
    for (int i = 0; i < 250; i++) log_update(0.002f);
    console_infof(MOD_MAIN, "before the writer ran\r\n");
    system_set_run(0);
    log_exit();
    // The writer starts only now: its loop never runs a pass.
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, log_thread_main, nullptr), 0);
    pthread_join(writer, nullptr);
    EXPECT_EQ(log_wait_closed(0), 1);

    std::ifstream f(test_root::path("/mnt/log.bin"), std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), static_cast<size_t>(LOG_HEADER_BYTES));
    size_t at = LOG_HEADER_BYTES;
    int sys = 0;
    std::vector<std::string> msgs;
    while (at + 3 <= file.size()) {
        ASSERT_EQ(file[at], 0xAB);
        ASSERT_EQ(file[at + 1], 0xCD);
        const log_type_info_t *t = log_type_find(file[at + 2]);
        ASSERT_NE(t, nullptr);
        ASSERT_LE(at + t->length, file.size());
        if (t->type == LOG_SYS) sys++;
        if (t->type == LOG_MSG)
            msgs.push_back(std::string(reinterpret_cast<const char *>(file.data() + at + 8)));
        at += t->length;
    }
    EXPECT_EQ(at, file.size());  // whole records only
    EXPECT_NEAR(sys, 5, 1);
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(msgs[msgs.size() - 2], "[MAIN]before the writer ran\r\n");
    EXPECT_EQ(msgs.back(), "[SYS]system_set_run:0\r\n");
    EXPECT_EQ(log_stats().dropped, 0u);
}

}  // namespace
