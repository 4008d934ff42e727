// The flight log in-process: a normal stop writes every staged record and
// console line, synced, before the file is closed; lines printed by other
// threads become MSG records too.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/console.h"
#include "core/loop.h"
#include "link/flightlog.h"
#include "link/flightlog_records.h"
#include "test_root.h"

namespace {

struct Rec {
    uint8_t type;
    std::vector<uint8_t> bytes;
};

std::vector<Rec> records(const std::vector<uint8_t> &file, size_t *end) {
    std::vector<Rec> out;
    size_t at = LOG_HEADER_BYTES;
    while (at + 3 <= file.size()) {
        EXPECT_EQ(file[at], 0xAB);
        EXPECT_EQ(file[at + 1], 0xCD);
        const log_type_info_t *t = log_type_find(file[at + 2]);
        if (!t || at + t->length > file.size()) break;
        out.push_back(
            {t->type, std::vector<uint8_t>(file.begin() + static_cast<long>(at),
                                           file.begin() + static_cast<long>(at + t->length))});
        at += t->length;
    }
    *end = at;
    return out;
}

TEST(Flightlog, NormalStopWritesEverythingThenCloses) {
    console_init();
    log_init();
    system_run_start();
    pthread_t writer;
    ASSERT_EQ(pthread_create(&writer, nullptr, log_thread_main, nullptr), 0);
    // Half a second of disarmed cycles: SYS at 10 Hz.
    for (int i = 0; i < 250; i++) log_update(0.002f);
    std::thread other([] { console_errf(MOD_NET, "from another thread\r\n"); });
    other.join();
    for (int i = 0; i < 5; i++) log_update(0.002f);
    // The last lines come after the last hand-over of the loop.
    console_infof(MOD_MAIN, "last words\r\n");
    system_set_run(0);
    log_exit();
    pthread_join(writer, nullptr);
    EXPECT_EQ(log_wait_closed(0), 1);
    EXPECT_EQ(log_location_is_tmp(), 0);

    std::ifstream f(test_root::path("/mnt/log.bin"), std::ios::binary);
    std::vector<uint8_t> file((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    ASSERT_GT(file.size(), static_cast<size_t>(LOG_HEADER_BYTES));
    size_t end = 0;
    std::vector<Rec> recs = records(file, &end);
    EXPECT_EQ(end, file.size());  // whole records only
    int sys = 0;
    std::vector<std::string> msgs;
    for (const Rec &r : recs) {
        if (r.type == LOG_SYS) sys++;
        if (r.type == LOG_MSG)
            msgs.push_back(std::string(reinterpret_cast<const char *>(r.bytes.data() + 8)));
        EXPECT_TRUE(r.type == LOG_SYS || r.type == LOG_MSG) << int(r.type);
    }
    EXPECT_NEAR(sys, 5, 1);
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "[NET]from another thread\r\n"), msgs.end());
    // The stop's lines come last, in order; only the writer's own line may
    // follow them (when its first pass came after the stop).
    auto last = std::find(msgs.begin(), msgs.end(), "[MAIN]last words\r\n");
    ASSERT_NE(last, msgs.end());
    ASSERT_NE(last + 1, msgs.end());
    EXPECT_EQ(last[1], "[SYS]system_set_run:0\r\n");
    for (auto it = last + 2; it != msgs.end(); ++it) EXPECT_EQ(it->rfind("[LOG]", 0), 0u) << *it;
    log_stats_t st = log_stats();
    EXPECT_EQ(st.dropped, 0u);
}

}  // namespace
