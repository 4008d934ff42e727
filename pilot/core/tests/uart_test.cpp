/*
 * Runs the serial port code against pseudo-terminals instead of hardware. The tests talk to the
 * master ends, while the code under test opens the slave ends through links placed in the
 * temporary board root. Two ports exist and the third is left missing, so opening has to cope with
 * a failure as well. Bytes written to a master reach uart_read only after uart_poll, and the short
 * sleeps give the terminal time to pass them on.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "core/console.h"
#include "core/uart.h"
#include "test_support.h"

namespace {

class SerialPump : public coretest::BoardRoot {
  protected:
    void SetUp() override {
        // The base class must go first, as it creates the dev directory that the links below are
        // placed in.
        BoardRoot::SetUp();
        console_init();
        console_set_level(0);
        for (int i = 0; i < 2; i++) {  // ttyS2 stays missing
            char name[128];
            ASSERT_EQ(openpty(&master_[i], &slave_[i], name, nullptr, nullptr), 0);
            std::string link = host("/dev/ttyS" + std::to_string(i));
            ASSERT_EQ(symlink(name, link.c_str()), 0);
        }
    }
    void TearDown() override {
        // The port descriptors outlive the fixture. Left open, they would make the next
        // uart_open_all skip the new terminals.
        uart_close_all();
        for (int i = 0; i < 2; i++) {
            close(master_[i]);
            close(slave_[i]);
        }
        console_init();
        BoardRoot::TearDown();
    }
    int master_[2] = {-1, -1};
    int slave_[2] = {-1, -1};
};

TEST_F(SerialPump, PortsAreRawAt115200) {
    EXPECT_EQ(uart_open_all(), 0);  // ttyS2 is missing
    for (int i = 0; i < 2; i++) {
        struct termios t;
        // Settings belong to the terminal, not to a descriptor, so the fixture's own slave end
        // shows what was set through another one.
        ASSERT_EQ(tcgetattr(slave_[i], &t), 0);
        EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
        EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
        EXPECT_NE(t.c_iflag & IGNPAR, 0u);
        EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CRTSCTS), static_cast<tcflag_t>(CS8));
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
    }
    EXPECT_EQ(uart_set_baud(1, 57600), 1);
    struct termios t;
    tcgetattr(slave_[1], &t);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B57600));
    // A speed other than 57600 falls back to 115200 and still counts as success.
    EXPECT_EQ(uart_set_baud(1, 9600), 1);
    tcgetattr(slave_[1], &t);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    // Port 2 is in range but not open, port 3 is out of range.
    EXPECT_EQ(uart_set_baud(2, 57600), 0);
    EXPECT_EQ(uart_set_baud(3, 57600), 0);
}

TEST_F(SerialPump, BytesLastOneCycle) {
    uart_open_all();
    // Carriage return, line feed and the flow control bytes 0x11 and 0x13 would be translated or
    // swallowed if the port were not raw.
    const char msg[] = "\x55\xaa\r\n\x11\x13";
    ASSERT_EQ(::write(master_[1], msg, 6), 6);
    usleep(20000);
    uart_poll();
    unsigned char a[64] = {}, b[64] = {};
    EXPECT_EQ(uart_read(1, a, 64), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a), 6), std::string(msg, 6));
    EXPECT_EQ(uart_read(1, b, 2), 2);  // a second reader sees the same bytes
    EXPECT_EQ(b[0], 0x55);
    EXPECT_EQ(uart_read(0, a, 64), -1);
    uart_poll();
    EXPECT_EQ(uart_read(1, a, 64), -1);  // gone after one cycle

    std::string big(100, 'x');
    ASSERT_EQ(::write(master_[0], big.data(), big.size()), 100);
    usleep(20000);
    uart_poll();
    // The length is cut to the 64-byte receive buffer, so a is not overrun; the other 36 bytes
    // wait for the next poll.
    EXPECT_EQ(uart_read(0, a, 200), 64);
    uart_poll();
    EXPECT_EQ(uart_read(0, a, 200), 36);
}

TEST_F(SerialPump, WritesAndMissingPorts) {
    uart_open_all();
    std::string big(200, 'y');
    // Only the first 128 bytes go out, and the result tells the caller that 72 are left.
    EXPECT_EQ(uart_write(0, big.data(), 200), 128);
    usleep(20000);
    char buf[256];
    EXPECT_EQ(::read(master_[0], buf, sizeof buf), 128);
    for (int port : {2, 3, -1}) {
        EXPECT_EQ(uart_write(port, "x", 1), -1) << port;
        EXPECT_EQ(uart_read(port, buf, 1), -1) << port;
    }
}

}  // namespace
