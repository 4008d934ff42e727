// Connects two clients to Skyrelay's command port and measures the round
// trip of {"CMD":0} (request sent to the reply's zero byte received),
// alternating between the two clients. Prints p50, p99 and max in
// microseconds.
//
//     skyrelay_cmd_bench [requests] [port]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

static int connect_to(int port) {
    for (int attempt = 0; attempt < 100; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        close(fd);
        usleep(50000);
    }
    return -1;
}

static double now_us(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

// Reads until one reply's zero byte; false when the connection ends.
static bool read_reply(int fd) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        if (memchr(buf, '\0', (size_t)n) != nullptr) return true;
    }
}

int main(int argc, char **argv) {
    int requests = argc > 1 ? atoi(argv[1]) : 10000;
    int port = argc > 2 ? atoi(argv[2]) : 4646;
    int fds[2] = {connect_to(port), connect_to(port)};
    if (fds[0] < 0 || fds[1] < 0) {
        fprintf(stderr, "cannot connect to port %d\n", port);
        return 1;
    }
    usleep(100000);  // both admitted before the first request
    static const char req[] = "{\"CMD\":0}";
    std::vector<double> rtt;
    rtt.reserve((size_t)requests);
    for (int i = 0; i < 100; i++) {  // warm-up
        send(fds[i & 1], req, sizeof req - 1, 0);
        if (!read_reply(fds[i & 1])) return 1;
    }
    for (int i = 0; i < requests; i++) {
        int fd = fds[i & 1];
        double t0 = now_us();
        if (send(fd, req, sizeof req - 1, 0) != (ssize_t)(sizeof req - 1) || !read_reply(fd)) {
            fprintf(stderr, "connection lost after %d requests\n", i);
            return 1;
        }
        rtt.push_back(now_us() - t0);
    }
    std::sort(rtt.begin(), rtt.end());
    auto pct = [&](double p) {
        return rtt[std::min(rtt.size() - 1, (size_t)(p * (double)rtt.size()))];
    };
    double sum = 0;
    for (double v : rtt) sum += v;
    printf("requests %d, two clients\n", requests);
    printf("round trip (us): p50 %.1f  p99 %.1f  max %.1f  mean %.1f\n", pct(0.50), pct(0.99),
           rtt.back(), sum / (double)rtt.size());
    close(fds[0]);
    close(fds[1]);
    return 0;
}
