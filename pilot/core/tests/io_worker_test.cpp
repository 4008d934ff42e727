// The storage worker in its own test program: once started it stays for
// the life of the process.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/io_worker.h"
#include "core/sysfiles.h"
#include "test_support.h"

namespace {

sem_t g_release;
std::mutex g_mu;
std::vector<std::string> g_calls;

// Blocks every tool until the test lets it go, like a slow flash.
int blocking_spawn(const char *const argv[]) {
    sem_wait(&g_release);
    std::string line;
    for (int i = 0; argv[i]; i++) line += (i ? " " : "") + std::string(argv[i]);
    std::lock_guard<std::mutex> lock(g_mu);
    g_calls.push_back(line);
    return 0;
}

class Worker : public coretest::BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        console_init();
        console_set_level(0);
        sem_init(&g_release, 0, 0);
        board_set_spawn_hook(blocking_spawn);
        ASSERT_EQ(io_worker_start(), 1);
    }
    void TearDown() override {
        for (int i = 0; i < 10; i++) sem_post(&g_release);
        io_worker_drain(10000);
        BoardRoot::TearDown();
    }
};

TEST_F(Worker, SavesNeverWaitForTheFlushAndKeepTheirOrder) {
    // The first counter save is written, then its flush blocks the worker.
    usage_count_takeoff();
    for (int i = 0; i < 500 && !exists("/netPrivate/record_use"); i++) usleep(10000);
    ASSERT_TRUE(exists("/netPrivate/record_use"));
    // While the worker is stuck the loop goes on: these return at once.
    usage_count_takeoff();
    usage_count_takeoff();  // replaces the one before, not yet written
    EXPECT_EQ(wifi_set_role(1, "field", "passphrase1"), 1);
    EXPECT_EQ(io_worker_drain(200), 0);  // still busy

    for (int i = 0; i < 4; i++) sem_post(&g_release);
    EXPECT_EQ(io_worker_drain(20000), 1);
    int arm = 0, fail = 0;
    usage_get(&arm, &fail);
    EXPECT_EQ(read("/netPrivate/record_use"),
              std::to_string(arm) + " 0 \r\n" + std::string(1, '\0'));
    EXPECT_EQ(read("/netPrivate/wifiActor"), "WifiActor=CLIENT");
    EXPECT_NE(read("/netPrivate/wpa_supplicant.conf").find("\tssid=\"field\"\r\n"),
              std::string::npos);
    std::lock_guard<std::mutex> lock(g_mu);
    // Two counter saves (the second carried the newest value), then the
    // reboot's flush and the reboot itself.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"blockdev --flushbufs /dev/mtdblock4",
                                                 "blockdev --flushbufs /dev/mtdblock4",
                                                 "blockdev --flushbufs /dev/mtdblock4", "reboot"}));
}

}  // namespace
