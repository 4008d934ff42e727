/*
 * Keeps three serial ports open in raw, non-blocking mode and buffers one read per port and poll.
 * uart_open_all fills the descriptor table, uart_poll replaces each open port's buffer and count,
 * and uart_read copies from that buffer without consuming it. Writes bypass the buffers and go
 * straight to the descriptor.
 */
#include "core/uart.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/console.h"

namespace {

// Indexed by port number; -1 marks a port that is not open.
int g_fd[UART_PORTS] = {-1, -1, -1};
unsigned char g_rx[UART_PORTS][UART_RX_SIZE];
// Result of the last read: 0 or -1 both mean there is nothing to hand out.
int g_count[UART_PORTS];

bool valid(int port) {
    return port >= 0 && port < UART_PORTS;
}

int configure(int fd, speed_t speed) {
    struct termios t;
    if (tcgetattr(fd, &t) != 0) return 0;
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag = 0;  // no echo, no canonical mode, no signals
    // CSIZE covers several bits, so the old character size must be cleared before CS8 is set.
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag |= IGNPAR;
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with whatever has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSANOW, &t) != 0) return 0;
    // Drops bytes that came in under the old settings.
    tcflush(fd, TCIOFLUSH);
    return 1;
}

}  // namespace

int uart_open_all() {
    static const char *const paths[UART_PORTS] = {"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2"};
    int open_ports = 0;
    for (int i = 0; i < UART_PORTS; i++) {
        // Open ports are left alone but still counted, so a repeated call retries just the missing
        // ones.
        if (g_fd[i] < 0) {
            BoardPath bp;
            int fd = open(board_path(bp, paths[i]), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0) {
                console_infof(MOD_HAL, "uart%d open failed\r\n", i);
                continue;
            }
            configure(fd, B115200);
            g_fd[i] = fd;
            g_count[i] = 0;
        }
        open_ports++;
    }
    return open_ports == UART_PORTS ? 1 : 0;
}

void uart_poll() {
    for (int i = 0; i < UART_PORTS; i++) {
        if (g_fd[i] < 0) continue;
        // Bytes beyond 64 stay in the kernel for the next poll; a failed read stores -1 and so
        // hides the previous data.
        g_count[i] = static_cast<int>(read(g_fd[i], g_rx[i], UART_RX_SIZE));
        if (g_count[i] > 0 && console_debug_enabled(MOD_HAL)) {
            // What every reader of this cycle gets.
            unsigned char seen[UART_RX_SIZE];
            int n = uart_read(i, seen, UART_RX_SIZE);
            // Each byte prints as three characters, such as " 55", plus one terminator for the
            // whole: 64 * 3 + 1 = 193.
            char hex[UART_RX_SIZE * 3 + 1] = "";
            for (int k = 0; k < n; k++) snprintf(hex + 3 * k, 4, " %02x", seen[k]);
            console_debugf(MOD_HAL, "uart%d rx:%d%s\r\n", i, n, hex);
        }
    }
}

int uart_read(int port, void *dst, int len) {
    if (!valid(port) || g_count[port] <= 0 || !dst || len < 0) return -1;
    int n = len;
    if (n > UART_RX_SIZE) n = UART_RX_SIZE;
    if (n > g_count[port]) n = g_count[port];
    memcpy(dst, g_rx[port], static_cast<size_t>(n));
    return n;
}

int uart_write(int port, const void *data, int len) {
    if (!valid(port) || g_fd[port] < 0 || !data || len < 0) return -1;
    int n = len > UART_TX_MAX ? UART_TX_MAX : len;
    // The result can be less than len, or -1 when the write fails, so callers must check it.
    return static_cast<int>(write(g_fd[port], data, static_cast<size_t>(n)));
}

int uart_set_baud(int port, int baud) {
    if (!valid(port) || g_fd[port] < 0) return 0;
    return configure(g_fd[port], baud == 57600 ? B57600 : B115200);
}

void uart_close_all() {
    for (int i = 0; i < UART_PORTS; i++) {
        if (g_fd[i] >= 0) close(g_fd[i]);
        g_fd[i] = -1;
        g_count[i] = 0;
    }
}
