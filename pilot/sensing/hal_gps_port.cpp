// The GPS receivers' serial port, /dev/ttyS3, shared by slots 20 and 21:
// opened once, raw 8N1, non-blocking.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "sensing/hal_dev.h"

namespace {

// Negative until the first successful open and again after close; set_baud, read and write test it
// and do nothing while it is negative.
int g_gps_fd = -1;

speed_t speed_of(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        default:
            return B115200;
    }
}

}  // namespace

int hal_gps_port_open() {
    // A second open hands back the descriptor in use and leaves the line speed alone, so a rate
    // set since the first open survives.
    if (g_gps_fd >= 0) return g_gps_fd;
    const int fd = hal_open_node("/dev/ttyS3", O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    g_gps_fd = fd;
    hal_gps_port_set_baud(HAL_GPS_START_BAUD);
    return fd;
}

int hal_gps_port_fd() {
    return g_gps_fd;
}

void hal_gps_port_set_baud(int baud) {
    if (g_gps_fd < 0) return;
    struct termios t;
    if (tcgetattr(g_gps_fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    // VMIN and VTIME both zero make read return at once with whatever has arrived, even nothing.
    // They follow cfmakeraw so that its own settings cannot replace them.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    cfsetospeed(&t, speed_of(baud));
    cfsetispeed(&t, speed_of(baud));
    tcsetattr(g_gps_fd, TCSANOW, &t);
}

int hal_gps_port_read(uint8_t *dst, int len) {
    if (g_gps_fd < 0 || len <= 0) return 0;
    const ssize_t n = read(g_gps_fd, dst, static_cast<size_t>(len));
    // An error and an idle line both come back as 0.
    return n > 0 ? static_cast<int>(n) : 0;
}

int hal_gps_port_write(const uint8_t *data, int len) {
    if (g_gps_fd < 0 || len <= 0) return 0;
    return write(g_gps_fd, data, static_cast<size_t>(len)) == len ? 1 : 0;
}

void hal_gps_port_close() {
    if (g_gps_fd >= 0) close(g_gps_fd);
    g_gps_fd = -1;
}
