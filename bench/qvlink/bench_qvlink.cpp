// Cost of pilot's qvlink work.
//
//   BM_Parse        the parser over a 64 KiB run of mixed frames (bytes/s,
//                   frames/s)
//   BM_Build53      one 53-byte attitude frame built
//   BM_LinkPass     qvlink_update (poll, then the stream slots) per pass with
//                   all 11 streams of channel 0 at 50 Hz, sending for real
//                   to a UDP peer on loopback; p50/p99/max per pass in us
//
// BM_LinkPass binds UDP 9696 and TCP 9697 under a temporary board root;
// run it where nothing else uses them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/console.h"
#include "link/link_transport.h"
#include "link/qvlink.h"

namespace {

std::vector<uint8_t> mixed_frames(size_t total) {
    std::vector<uint8_t> out;
    uint8_t payload[255];
    for (int i = 0; i < 255; i++) payload[i] = static_cast<uint8_t>(i * 7);
    const uint8_t sizes[] = {1, 53, 20, 239, 0, 8};
    size_t k = 0;
    while (out.size() < total) {
        uint8_t f[QVLINK_MAX_FRAME];
        int n = qvlink_frame_build(f, static_cast<uint8_t>(k % 7), static_cast<uint8_t>(k % 11),
                                   payload, sizes[k % 6]);
        out.insert(out.end(), f, f + n);
        k++;
    }
    return out;
}

void count(const qvlink_message_t *, void *ctx) {
    (*static_cast<long *>(ctx))++;
}

void BM_Parse(benchmark::State &state) {
    std::vector<uint8_t> data = mixed_frames(64 * 1024);
    qvlink_parser_t p;
    qvlink_parser_reset(&p);
    long frames = 0;
    for (auto _ : state) {
        qvlink_parser_feed(&p, data.data(), data.size(), count, &frames);
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(data.size()));
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parse);

void BM_Build53(benchmark::State &state) {
    uint8_t payload[53] = {};
    uint8_t f[QVLINK_MAX_FRAME];
    for (auto _ : state) {
        benchmark::DoNotOptimize(qvlink_frame_build(f, 1, 0, payload, 53));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_Build53);

double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

void BM_LinkPass(benchmark::State &state) {
    char tmpl[] = "/tmp/bench-qvlink-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::string root = tmpl;
    setenv("DRONE_ROOT", root.c_str(), 1);
    console_init();
    console_set_level(0);
    link_transport_init();
    qvlink_init();
    // The peer: one datagram makes pilot send to it.
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(LINK_UDP_PORT_SERVER);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const uint8_t hb[] = {0xFA, 0x01, 0x01, 0x00, 0x03, 0x00, 0x1F, 0x0D};
    sendto(peer, hb, sizeof hb, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    for (int i = 0; i < QVLINK_STREAM_COUNT; i++) qvlink_stream_set_rate(0, i, 50);
    std::vector<double> pass;
    pass.reserve(1 << 20);
    uint8_t sink[4096];
    for (auto _ : state) {
        double t0 = now_us();
        qvlink_update(0.002f);
        pass.push_back(now_us() - t0);
        while (recv(peer, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
    }
    std::sort(pass.begin(), pass.end());
    state.counters["p50_us"] = pass[pass.size() / 2];
    state.counters["p99_us"] = pass[pass.size() * 99 / 100];
    state.counters["max_us"] = pass.back();
    link_transport_exit();
    close(peer);
    std::string cmd = "rm -rf " + root;
    if (system(cmd.c_str()) != 0) {
    }
}
BENCHMARK(BM_LinkPass)->Iterations(50000);

}  // namespace

BENCHMARK_MAIN();
