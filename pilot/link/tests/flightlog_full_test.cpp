// The flight log while no file can be written: armed records fill the write
// buffer, then the staging buffer, then are dropped; once the thread has a
// file, both buffers' records follow the header, whole, in order.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/console.h"
#include "core/loop.h"
#include "link/flightlog.h"
#include "link/flightlog_records.h"
#include "sensing/links.h"
#include "test_root.h"

namespace {

int armed() {
    return 1;
}

TEST(FlightlogFull, BothBuffersFullDropWholeRecordsOnly) {
    console_init();
    console_set_level(0);  // no MSG records: only the armed producers
    sensing_links_t links = *sensing_links();
    links.armed = armed;
    sensing_set_links(&links);
    // Neither /mnt nor /tmp can take a file.
    ASSERT_EQ(rmdir(test_root::path("/mnt").c_str()), 0);
    ASSERT_EQ(rmdir(test_root::path("/tmp").c_str()), 0);
    log_init();
    system_run_start();
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, log_thread_main, nullptr), 0);
    // 10 s of armed flight: about 137 kB, far more than the two buffers.
    for (int i = 0; i < 5000; i++) log_update(0.002f);
    log_stats_t full = log_stats();
    EXPECT_GT(full.dropped, 0u);
    EXPECT_EQ(full.written, 0u);
    ASSERT_EQ(mkdir(test_root::path("/tmp").c_str(), 0755), 0);
    // The thread retries every second; give it a few.
    for (int i = 0; i < 400 && log_stats().written == 0; i++) usleep(10000);
    // Stop: the thread writes what is left and closes.
    log_exit();
    system_set_run(0);
    pthread_join(writer, nullptr);
    EXPECT_EQ(log_location_is_tmp(), 1);

    std::ifstream f(test_root::path("/tmp/log.bin"), std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), static_cast<size_t>(LOG_HEADER_BYTES));
    size_t at = LOG_HEADER_BYTES;
    size_t count = 0;
    float last_t = -1.0f;
    while (at < file.size()) {
        ASSERT_EQ(file[at], 0xAB) << at;
        ASSERT_EQ(file[at + 1], 0xCD) << at;
        const log_type_info_t *t = log_type_find(file[at + 2]);
        ASSERT_NE(t, nullptr) << at;
        ASSERT_LE(at + t->length, file.size()) << "a record cut at " << at;
        float ts;
        memcpy(&ts, &file[at + 3], 4);
        EXPECT_GE(ts, last_t);
        last_t = ts;
        at += t->length;
        count++;
    }
    // Every record kept is in the file: what both buffers held.
    EXPECT_EQ(count, full.produced);
    EXPECT_GT(file.size() - LOG_HEADER_BYTES, LOG_BUFFER_SIZE);
    EXPECT_LE(file.size() - LOG_HEADER_BYTES, 2 * LOG_BUFFER_SIZE);
}

}  // namespace
