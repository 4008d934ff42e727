// Serial pump: the three serial ports /dev/ttyS0..2 (ports 0, 1, 2), raw at
// 115200 baud. uart_poll, the first update of every cycle, does one
// non-blocking read of up to 64 bytes per open port; what it read is what
// uart_read hands out, to every caller, for that one cycle.
#pragma once

#include <cstddef>

constexpr int UART_PORTS = 3;
constexpr int UART_RX_SIZE = 64;
constexpr int UART_TX_MAX = 128;

// Opens and configures every port not yet open; reports "uartN open
// failed" for each that does not open. Returns 1 when all three are open.
int uart_open_all();
void uart_poll();
int uart_read(int port, void *dst, int len);
int uart_write(int port, const void *data, int len);
int uart_set_baud(int port, int baud);
// Closes every port (unit tests).
void uart_close_all();
