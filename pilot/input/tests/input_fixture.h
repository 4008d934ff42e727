// Shared pieces of the input unit tests: a temporary board root whose
// serial ports are pseudo-terminals (the test holds the other ends), the
// device table probed with the radio link plugged in, the console's INFO
// and ERR lines captured, and helpers to send the co-processor's frames
// and read back what pilot wrote.
#pragma once

#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/tests/console_lines.h"
#include "core/uart.h"
#include "input/link_radio.h"
#include "input/radio_codec.h"
#include "sensing/hal.h"
#include "sensing/tests/sensing_fixture.h"

namespace inputtest {

using Bytes = std::vector<uint8_t>;

using pilottest::capture;
using pilottest::count_lines;
using pilottest::lines;

using sensingtest::ipc_isolated;

inline double mono() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A co-processor frame: FD FD tag payload sum.
inline Bytes rx_frame(uint8_t tag, const Bytes &payload) {
    uint8_t pl[RADIO_PAYLOAD_SIZE] = {};
    for (size_t i = 0; i < payload.size() && i < RADIO_PAYLOAD_SIZE; i++) pl[i] = payload[i];
    uint8_t f[RADIO_FRAME_SIZE];
    radio_build_rx_frame(tag, pl, f);
    return Bytes(f, f + RADIO_FRAME_SIZE);
}

inline Bytes sonar_frame(int count, int quality, int battery) {
    return rx_frame(RADIO_TAG_OWN,
                    {5, static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8),
                     static_cast<uint8_t>(quality & 0xFF), static_cast<uint8_t>(quality >> 8), 0, 0,
                     static_cast<uint8_t>(battery >> 8), static_cast<uint8_t>(battery & 0xFF)});
}

inline Bytes laser_frame(uint32_t count) {
    return rx_frame(RADIO_TAG_OWN,
                    {3, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
                     static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
}

// The sensing tests' board root, with pseudo-terminals as its serial ports.
class Ports : public sensingtest::Board {
  protected:
    void SetUp() override {
        sensingtest::Board::SetUp();
        if (HasFatalFailure()) return;
        console_set_level(1);
        lines().clear();
        console_set_log_sink(capture);
        uart_close_all();
        for (int i = 0; i < UART_PORTS; i++) {
            if (i == 2 && !with_radio_port_) continue;
            char name[128];
            ASSERT_EQ(openpty(&master_[i], &slave_[i], name, nullptr, nullptr), 0);
            ASSERT_EQ(symlink(name, (root_ + "/dev/ttyS" + std::to_string(i)).c_str()), 0);
        }
    }
    void TearDown() override {
        uart_close_all();
        console_set_log_sink(nullptr);
        for (int i = 0; i < UART_PORTS; i++) {
            if (master_[i] >= 0) close(master_[i]);
            if (slave_[i] >= 0) close(slave_[i]);
        }
        sensingtest::Board::TearDown();
    }
    // Plugs the link in and probes the device table; the motor driver's
    // fatal-signal handler is taken back so a crashing test still fails.
    void probe() {
        link_radio_register();
        hal_init();
        for (int s : {SIGINT, SIGABRT, SIGSEGV, SIGXCPU, SIGTERM, SIGHUP, SIGQUIT})
            signal(s, SIG_DFL);
    }
    // Puts `b` (at most one cycle's 64 bytes) on port `port`'s line and
    // waits, at most 2 s, until all of it can be read by pilot.
    void send(const Bytes &b, int port = 2) {
        ASSERT_LE(b.size(), static_cast<size_t>(UART_RX_SIZE));
        ASSERT_EQ(::write(master_[port], b.data(), b.size()), static_cast<ssize_t>(b.size()));
        const double until = mono() + 2.0;
        int avail = 0;
        while (mono() < until) {
            ASSERT_EQ(ioctl(slave_[port], FIONREAD, &avail), 0);
            if (avail >= static_cast<int>(b.size())) return;
            usleep(200);
        }
        FAIL() << "bytes did not reach the port: " << avail << " of " << b.size();
    }
    // One serial pump and the link's poll, as the first updates of a cycle.
    void pump(float dt = 0.002f) {
        uart_poll();
        link_radio_poll(dt);
    }
    // Sends and pumps.
    void cycle(const Bytes &b) {
        send(b);
        pump();
    }
    // What pilot wrote on `port`, waiting at most 2 s for `want` bytes
    // (0: whatever is there within 50 ms).
    Bytes written(int port, size_t want = 0) {
        Bytes out;
        const double until = mono() + (want ? 2.0 : 0.05);
        while (mono() < until && (want == 0 || out.size() < want)) {
            pollfd p = {master_[port], POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            uint8_t buf[256];
            ssize_t n = ::read(master_[port], buf, sizeof buf);
            if (n > 0) out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    bool with_radio_port_ = true;
    int master_[UART_PORTS] = {-1, -1, -1};
    int slave_[UART_PORTS] = {-1, -1, -1};
};

}  // namespace inputtest
