// Link transport: carries qvlink bytes over Wi-Fi.
//
// The role is read once from /netPrivate/wifiActor at start:
//   server (default)  UDP 9696 and a TCP listener on 9697, both on any address
//   client            UDP 13146, and the thread "pilot-tcp" that connects to
//                     port 18001 of the address the app sends (message 3/3)
// Channel 0 is the UDP socket, channel 1 the TCP connection.
//
// Everything but the client's connection attempt runs on pilot-main and
// never blocks: the sockets are non-blocking, the server's readiness poll
// has a zero timeout, and sends never wait and never raise SIGPIPE. A
// stream write the kernel only takes in part keeps its rest in a small
// queue that later passes send first; when that queue is full, whole
// frames are dropped, never pieces of one. Nothing is sent before a UDP
// datagram has arrived (the peer). A socket or bind failure at start ends
// the process with status 1.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int LINK_UDP_PORT_SERVER = 9696;
constexpr int LINK_TCP_PORT_SERVER = 9697;
constexpr int LINK_UDP_PORT_CLIENT = 13146;
constexpr int LINK_TCP_PORT_REMOTE = 18001;
constexpr size_t LINK_TX_QUEUE_SIZE = 4096;

// Reads the role and opens its sockets (init step 1). Always 1; a failure
// exits.
int link_transport_init();
// One receive pass: hands what arrived to qvlink_parse (channel 1 for TCP,
// 0 for UDP). `online` is the link state of the protocol.
void link_transport_poll(int online);
// The send function of channels 0 and 1; `stream` 1 for the stream socket.
int link_transport_send(const uint8_t *data, size_t len, int stream);
// Client role: the server address a.b.c.d; starts a connection attempt
// unless one is pending or the connection is up.
void link_transport_set_server(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
int link_transport_peer_ready();
int link_transport_is_client();
int link_transport_exit();

// Counters for the link's debug view and the tests.
struct link_transport_stats_t {
    uint32_t rx_bytes, tx_bytes, tx_dropped, accepts;
    uint32_t queued;  // bytes waiting in the stream queue
};
link_transport_stats_t link_transport_stats();
