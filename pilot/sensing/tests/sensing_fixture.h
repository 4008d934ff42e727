// Shared pieces of the sensing unit tests: a temporary board root in
// DRONE_ROOT with helpers to place device fixtures, and the device table
// probed against it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/param.h"
#include "core/uart.h"
#include "sensing/hal.h"

namespace sensingtest {

using Bytes = std::vector<uint8_t>;

// The device table creates System V queues: keep them in a namespace of
// this process so tests never meet another program's queues.
inline bool ipc_isolated() {
    static const bool ok = unshare(CLONE_NEWIPC) == 0;
    return ok;
}

class Board : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(ipc_isolated()) << "needs a private IPC namespace (run as root)";
        char tmpl[] = "/tmp/pilot-sensing-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char *d : {"/dev", "/netPrivate", "/tmp", "/mnt"})
            ASSERT_EQ(system(("mkdir -p " + root_ + d).c_str()), 0);
        setenv("DRONE_ROOT", root_.c_str(), 1);
        console_init();
        console_set_level(0);
        uart_close_all();
    }
    void TearDown() override {
        uart_close_all();
        unsetenv("DRONE_ROOT");
        if (system(("rm -rf " + root_).c_str()) != 0) ADD_FAILURE() << "cleanup";
    }
    // Probes the table; the motor driver's fatal-signal handler is taken
    // back so that a crashing test still fails.
    void probe() {
        hal_init();
        for (int s : {SIGINT, SIGABRT, SIGSEGV, SIGXCPU}) signal(s, SIG_DFL);
    }
    std::string host(const std::string &board) const { return root_ + board; }
    void write(const std::string &board, const Bytes &data) const {
        std::ofstream f(host(board), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
    Bytes read(const std::string &board) const {
        std::ifstream f(host(board), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        const std::string s = ss.str();
        return Bytes(s.begin(), s.end());
    }
    std::string read_text(const std::string &board) const {
        Bytes b = read(board);
        return std::string(b.begin(), b.end());
    }
    // File offsets of this process's descriptors open on `board`.
    std::vector<long> offsets(const std::string &board) const {
        std::vector<long> out;
        char target[1024];
        DIR *d = opendir("/proc/self/fd");
        if (!d) return out;
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (host(board) != target) continue;
            std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
            std::string key;
            long pos = -1;
            info >> key >> pos;
            out.push_back(pos);
        }
        closedir(d);
        return out;
    }
    std::string root_;
};

inline void put16(Bytes &b, size_t at, int v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// One IMU record (chip type 3) with acceleration and rates in SI units.
inline Bytes imu_record_si(float ax, float ay, float az, float gx, float gy, float gz,
                           float temp_c) {
    Bytes b(16, 0);
    auto cnt = [](float v, float scale) { return static_cast<int>(std::lround(v / scale)); };
    put16(b, 0, cnt(ax, IMU_ACC_SCALE));
    put16(b, 2, cnt(ay, IMU_ACC_SCALE));
    put16(b, 4, cnt(az, IMU_ACC_SCALE));
    put16(b, 6, static_cast<int>(std::lround((temp_c - 25.0) * 132.48)));
    put16(b, 8, cnt(gx, IMU_GYRO_SCALE));
    put16(b, 10, cnt(gy, IMU_GYRO_SCALE));
    put16(b, 12, cnt(gz, IMU_GYRO_SCALE));
    b[14] = 3;
    return b;
}

inline void append(Bytes &to, const Bytes &b) {
    to.insert(to.end(), b.begin(), b.end());
}

}  // namespace sensingtest
