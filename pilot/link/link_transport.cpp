/*
 * Carries the link's bytes over one UDP socket and at most one TCP stream, in a client or server
 * role chosen at init. link_transport_poll reads what has arrived without waiting and hands it to
 * qvlink_parse, with 0 for UDP and 1 for TCP; link_transport_send writes to the stream or to the
 * latest UDP sender. Stream bytes the kernel cannot take wait in a queue that later sends and
 * polls flush. In the client role link_transport_set_server posts an address, a second thread
 * connects to it, and atomics pass the socket and queue between the threads.
 */
#include "link/link_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/board_clock.h"
#include "core/console.h"
#include "core/loop.h"
#include "core/sysfiles.h"
#include "link/qvlink.h"

namespace {

// What a stream write could not hand over yet: whole frames, oldest first.
struct TxQueue {
    // Kept as one contiguous run, not a ring, so a single send can offer all waiting bytes;
    // queue_put moves the run down when the end is reached.
    uint8_t data[LINK_TX_QUEUE_SIZE];
    size_t head, fill;  // bytes [head, head + fill) wait
};

struct Transport {
    int client;
    int udp = -1;
    int listen_fd = -1;
    sockaddr_in udp_peer;
    bool peer_known;
    // Shared with pilot-tcp in the client role (release/acquire).
    std::atomic<int> tcp{-1};
    // Used in the client role only; the server role goes by tcp >= 0. True gives the socket and
    // queue to pilot-main, false leaves them to pilot-tcp.
    std::atomic<bool> connected{false};
    std::atomic<bool> request{false};
    std::atomic<uint32_t> server_addr{0};  // a.b.c.d, a in the low byte
    TxQueue txq;
    link_transport_stats_t stats;
};

Transport g_link;

uint8_t g_udp_buf[1000];
uint8_t g_tcp_buf[1700];

[[noreturn]] void fatal(const char *text) {
    // Saved first because printing may change errno. Only the init helpers call this, where a
    // missing socket ends the program.
    int e = errno;
    fprintf(stdout, "%s%s\n", text, strerror(e));
    fflush(stdout);
    exit(1);
}

int set_nonblocking(int fd) {
    int fl = fcntl(fd, F_GETFL);
    return fl < 0 ? -1 : fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int open_udp(int port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fatal("UDP socket failed\n");
    set_nonblocking(fd);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fatal("UDP connect failed\n");
    console_infof(MOD_NET, "UDP init ok\r\n");
    return fd;
}

void open_tcp_listener() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fatal("TCP socket failed\n");
    set_nonblocking(fd);
    int on = 1;
    // Lets a restarted program bind the port while connections of the earlier run are still in
    // TIME_WAIT; it has to be set before bind.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        fatal("TCP SO_REUSEADDR failed");
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(LINK_TCP_PORT_SERVER);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) fatal("TCP bind failed\n");
    if (listen(fd, 1) != 0) fatal("TCP listen failed\n");
    g_link.listen_fd = fd;
    console_infof(MOD_NET, "TCP init ok\r\n");
}

// pilot-main only; the connector touches the socket and the queue only
// while nothing is connected.
void close_tcp() {
    int fd = g_link.tcp.load(std::memory_order_acquire);
    if (fd >= 0) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    g_link.txq.head = g_link.txq.fill = 0;  // a new connection starts empty
    g_link.tcp.store(-1, std::memory_order_release);
    // Stored last: once this reads false, pilot-tcp may put a new socket in tcp and reset the
    // queue, and a later store of -1 here would wipe that socket out.
    g_link.connected.store(false, std::memory_order_release);
}

// ---- connector (client role, thread pilot-tcp) ----

int connect_once() {
    uint32_t ip = g_link.server_addr.load(std::memory_order_acquire);
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", ip & 0xFF, (ip >> 8) & 0xFF, (ip >> 16) & 0xFF,
             ip >> 24);
    console_infof(MOD_NET, "TCP ip:%s port:%d init\r\n", text, LINK_TCP_PORT_REMOTE);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(LINK_TCP_PORT_REMOTE);
    // On a little-endian host the low byte, a, comes first in memory, which already is network
    // order; htonl would reverse the address.
    memcpy(&a.sin_addr.s_addr, &ip, 4);  // a.b.c.d in network order
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        console_infof(MOD_NET, "TCP socket failed\r\n");
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        console_infof(MOD_NET, "TCP SO_REUSEADDR failed\r\n");
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        console_infof(MOD_NET, "TCP connect failed\r\n");
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return -1;
    }
    // Only now, because connect on a non-blocking socket would return at once with EINPROGRESS and
    // be taken for a failure. The blocking connect above can last long, which the separate thread
    // keeps away from the polling loop.
    set_nonblocking(fd);
    return fd;
}

void *connector_main(void *) {
    for (;;) {
        // Only while an address waits and nothing is connected: a live
        // socket is never connected twice, and a failure is not retried
        // until the app sends its address again.
        if (g_link.request.load(std::memory_order_acquire) &&
            !g_link.connected.load(std::memory_order_acquire)) {
            int fd = connect_once();
            if (fd >= 0) {
                // The queue and the socket are made ready before connected is set, because its
                // release store is what lets pilot-main use them.
                g_link.txq.head = g_link.txq.fill = 0;
                g_link.tcp.store(fd, std::memory_order_release);
                g_link.connected.store(true, std::memory_order_release);
                qvlink_heartbeat_received();
            }
            // Cleared after connected is set, so on success link_transport_set_server finds at
            // least one of the two flags up and cannot post another address in between.
            g_link.request.store(false, std::memory_order_release);
        }
        board_clock_sleep_us(1000000);
    }
    return nullptr;
}

// ---- stream writes ----

// Sends what the queue holds; 0 on a broken connection.
int flush_queue(int fd) {
    TxQueue &q = g_link.txq;
    while (q.fill > 0) {
        ssize_t n = send(fd, q.data + q.head, q.fill, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            // The connection still stands, with its buffer full or the call interrupted: the rest
            // stays queued for the next poll or send.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 1;
            return 0;
        }
        q.head += static_cast<size_t>(n);
        q.fill -= static_cast<size_t>(n);
        g_link.stats.tx_bytes += static_cast<uint32_t>(n);
    }
    q.head = 0;
    return 1;
}

void queue_put(const uint8_t *data, size_t len) {
    TxQueue &q = g_link.txq;
    // Moves the waiting bytes to the front only when the tail lacks room. With head 600 and fill
    // 300 this gains 600 bytes at the end; the ranges may overlap, hence memmove.
    if (q.head > 0 && q.head + q.fill + len > sizeof q.data) {
        memmove(q.data, q.data + q.head, q.fill);
        q.head = 0;
    }
    // Still too long: the new block is dropped whole and counted, while older bytes keep their
    // place.
    if (q.head + q.fill + len > sizeof q.data) {
        g_link.stats.tx_dropped++;
        return;
    }
    memcpy(q.data + q.head + q.fill, data, len);
    q.fill += len;
}

// 0 when the connection is broken.
int stream_write(int fd, const uint8_t *data, size_t len) {
    if (!flush_queue(fd)) return 0;
    if (g_link.txq.fill > 0) {  // older bytes still wait: keep the order
        queue_put(data, len);
        return 1;
    }
    ssize_t n = send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
        n = 0;
    }
    g_link.stats.tx_bytes += static_cast<uint32_t>(n);
    // The queue is empty here, so the unsent tail fits whenever len is at most LINK_TX_QUEUE_SIZE.
    // The tail has to follow or the frame is cut in mid-stream: of 300 bytes with 120 sent, the
    // other 180 are queued.
    if (static_cast<size_t>(n) < len) queue_put(data + n, len - static_cast<size_t>(n));
    return 1;
}

// ---- receiving ----

void read_udp(size_t max) {
    sockaddr_in from = {};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(g_link.udp, g_udp_buf, max, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&from), &fl);
    if (n <= 0) return;
    // The latest sender becomes the target for datagrams. It is set before parsing, so an answer
    // sent from the parser goes to this sender.
    g_link.udp_peer = from;
    g_link.peer_known = true;
    g_link.stats.rx_bytes += static_cast<uint32_t>(n);
    qvlink_parse(0, g_udp_buf, static_cast<size_t>(n));
}

void accept_client() {
    sockaddr_in from = {};
    socklen_t fl = sizeof from;
    int fd = accept4(g_link.listen_fd, reinterpret_cast<sockaddr *>(&from), &fl,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    close_tcp();  // a newer connection replaces the old one
    g_link.tcp.store(fd, std::memory_order_release);
    g_link.stats.accepts++;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    console_infof(MOD_NET, "TCP accept:%s,%d\r\n", text, fd);
}

void poll_server(int online) {
    if (!online && g_link.tcp.load(std::memory_order_relaxed) >= 0) {
        close_tcp();
        console_infof(MOD_NET, "TCP shutdown\r\n");
    }
    read_udp(sizeof g_udp_buf);
    if (!online) return;
    int fd = g_link.tcp.load(std::memory_order_relaxed);
    pollfd fds[2] = {{g_link.listen_fd, POLLIN, 0}, {fd, POLLIN, 0}};
    int r = poll(fds, fd >= 0 ? 2 : 1, 0);
    if (r < 0) {
        if (errno != EINTR) console_infof(MOD_NET, "TCP select error\r\n");
        return;
    }
    if (fds[0].revents & POLLIN) {
        accept_client();
        // fd may name the old socket that accept_client has just closed, so its pending event must
        // not be handled.
        return;
    }
    if (fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = recv(fd, g_tcp_buf, 1000, MSG_DONTWAIT);
        if (n > 0) {
            g_link.stats.rx_bytes += static_cast<uint32_t>(n);
            qvlink_parse(1, g_tcp_buf, static_cast<size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            console_infof(MOD_NET, "TCP recv error\r\n");
        }
    }
    if (g_link.txq.fill > 0 && g_link.tcp.load(std::memory_order_relaxed) >= 0)
        flush_queue(g_link.tcp.load(std::memory_order_relaxed));
}

void poll_client(int online) {
    bool up = g_link.connected.load(std::memory_order_acquire);
    if (!online && up) {
        close_tcp();
        up = false;
    }
    // Read even without a stream, because link_transport_send drops everything until a datagram
    // has set peer_known.
    read_udp(50);
    if (!up) return;
    int fd = g_link.tcp.load(std::memory_order_acquire);
    ssize_t n = recv(fd, g_tcp_buf, sizeof g_tcp_buf, MSG_DONTWAIT);
    if (n > 0) {
        g_link.stats.rx_bytes += static_cast<uint32_t>(n);
        qvlink_parse(1, g_tcp_buf, static_cast<size_t>(n));
    }
    // connected is read again because a send made during parsing can have closed the stream.
    if (g_link.txq.fill > 0 && g_link.connected.load(std::memory_order_acquire) &&
        !flush_queue(fd)) {
        close_tcp();
        console_infof(MOD_NET, "TCP shutdown\r\n");
    }
}

}  // namespace

int link_transport_init() {
    g_link.client = wifi_role_is_client();
    console_infof(MOD_NET, g_link.client ? "client mode\r\n" : "server mode\r\n");
    if (g_link.client) {
        console_infof(MOD_NET, "client init\r\n");
        g_link.udp = open_udp(LINK_UDP_PORT_CLIENT);
        platform_create_thread("pilot-tcp", 20, 512000, connector_main, nullptr, 0);
    } else {
        console_infof(MOD_NET, "init\r\n");
        g_link.udp = open_udp(LINK_UDP_PORT_SERVER);
        open_tcp_listener();
    }
    return 1;
}

void link_transport_poll(int online) {
    if (g_link.udp < 0) return;
    if (g_link.client)
        poll_client(online);
    else
        poll_server(online);
}

// Returns 1 in all cases, so a caller cannot learn of a loss from it. The client role sends
// everything over TCP and ignores `stream`; the server role uses it to choose TCP or UDP. Nothing
// goes out until a datagram has arrived.
int link_transport_send(const uint8_t *data, size_t len, int stream) {
    if (!g_link.peer_known) {
        g_link.stats.tx_dropped++;
        return 1;
    }
    if (g_link.client) {
        if (!g_link.connected.load(std::memory_order_acquire)) {
            g_link.stats.tx_dropped++;
            return 1;
        }
        if (!stream_write(g_link.tcp.load(std::memory_order_acquire), data, len)) {
            close_tcp();
            console_infof(MOD_NET, "TCP shutdown\r\n");
        }
        return 1;
    }
    if (stream) {
        int fd = g_link.tcp.load(std::memory_order_relaxed);
        if (fd < 0)
            g_link.stats.tx_dropped++;
        else
            stream_write(fd, data, len);  // a failed send is ignored here
        return 1;
    }
    // Datagrams are not queued: one that cannot go out now is dropped and counted.
    ssize_t n =
        sendto(g_link.udp, data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr *>(&g_link.udp_peer), sizeof g_link.udp_peer);
    if (n > 0)
        g_link.stats.tx_bytes += static_cast<uint32_t>(n);
    else
        g_link.stats.tx_dropped++;
    return 1;
}

void link_transport_set_server(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    if (!g_link.client) return;
    // An address is ignored while an attempt is waiting or running or the stream is up, so
    // server_addr does not change under the connector.
    if (g_link.request.load(std::memory_order_acquire) ||
        g_link.connected.load(std::memory_order_acquire))
        return;
    // Bytes 1, 2, 3, 4 become 0x04030201.
    uint32_t ip = static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 |
                  static_cast<uint32_t>(c) << 16 | static_cast<uint32_t>(d) << 24;
    g_link.server_addr.store(ip, std::memory_order_release);
    // Stored after the address, so a connector that sees the request also sees the address that
    // belongs to it.
    g_link.request.store(true, std::memory_order_release);
}

int link_transport_peer_ready() {
    // For a client, ready means the stream is up. For a server it means that a datagram has
    // arrived at some time; losing the stream does not reset it.
    if (g_link.client) return g_link.connected.load(std::memory_order_acquire) ? 1 : 0;
    return g_link.peer_known ? 1 : 0;
}

int link_transport_is_client() {
    return g_link.client;
}

int link_transport_exit() {
    console_infof(MOD_NET, "exit\r\n");
    if (g_link.client) {
        if (g_link.connected.load(std::memory_order_acquire)) close_tcp();
        return 1;
    }
    close_tcp();
    if (g_link.udp >= 0) close(g_link.udp);
    if (g_link.listen_fd >= 0) close(g_link.listen_fd);
    // With udp at -1 a later link_transport_poll returns at once instead of using closed
    // descriptors, whose numbers may be in use again.
    g_link.udp = g_link.listen_fd = -1;
    return 1;
}

link_transport_stats_t link_transport_stats() {
    link_transport_stats_t s = g_link.stats;
    s.queued = static_cast<uint32_t>(g_link.txq.fill);
    return s;
}
