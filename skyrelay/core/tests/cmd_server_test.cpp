// The command registry and the client table's sending, with socket pairs
// standing in for accepted connections.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "core/cmd_server.h"

namespace {

// One observed handler call. The parameter is kept as text, so the record does not depend on the
// JSON object after the handler returns.
struct Seen {
    std::string who;
    int id;
    int socket;
    std::string param;
};
std::vector<Seen> g_seen;

int record(const char *who, cmd_request_t *r) {
    // "(none)" marks a null param and cannot be mistaken for JSON text.
    g_seen.push_back({who, r->id, r->socket,
                      r->param != nullptr ? json_object_to_json_string(r->param) : "(none)"});
    return 0;
}
int first_a(cmd_request_t *r) {
    return record("a", r);
}
int first_b(cmd_request_t *r) {
    return record("b", r);
}
// Records a capital B, so a wrong choice between the two nodes with id 5 would show up in the log.
int second_b(cmd_request_t *r) {
    return record("B", r);
}

// Reads whatever is available within `ms`, up to `limit` bytes.
std::string drain(int fd, int ms, size_t limit = 1 << 22) {
    std::string got;
    char buf[65536];
    while (got.size() < limit) {
        struct pollfd p = {fd, POLLIN, 0};
        // The timeout restarts with each read, so the function ends after `ms` of silence, not
        // `ms` in total.
        if (poll(&p, 1, ms) <= 0) break;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// Gives each test a fresh client table and checks at the end that it is empty again. The tests
// drive the table directly; TearDown calls TcpClientReceive itself once the app's end is closed.
class Table : public testing::Test {
  protected:
    void SetUp() override {
        tcp_client_table_create();
        pairs_.reserve(8);  // admit() hands out pointers into it
    }
    void TearDown() override {
        // Peers leave; the server side sees the end and removes each client.
        testing::internal::CaptureStdout();
        for (auto &p : pairs_) {
            close(p[1]);
            TcpClientReceive(p[0]);
        }
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(TcpClientCount(), 0);
    }
    // A connected pair: [0] admitted as a client, [1] the app's end.
    int *admit() {
        // Going past the reserved eight pairs could move the vector and leave the pointers of
        // earlier admit() calls dangling.
        pairs_.push_back({-1, -1});
        int *p = pairs_.back().data();
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
        testing::internal::CaptureStdout();
        // From here on the table looks after p[0]; the fixture closes only p[1].
        EXPECT_EQ(TcpClientOpen(p[0], nullptr), 0);
        testing::internal::GetCapturedStdout();
        return p;
    }
    std::vector<std::array<int, 2>> pairs_;
};

}  // namespace

TEST(Registry, ArraysKeepOrderAndTheFirstMatchRuns) {
    // The registry is global, so it is emptied before and after the test.
    cmd_list_reset();
    static cmd_node_t one[] = {{4, first_a, nullptr}, {5, first_a, nullptr}};
    static cmd_node_t two[] = {{5, second_b, nullptr}, {6, first_b, nullptr}};
    cmd_register(one, 2);
    cmd_register(two, 2);
    testing::internal::CaptureStdout();
    cmd_list();
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "cmd_list: id(0) = 4\ncmd_list: id(1) = 5\ncmd_list: id(2) = 5\ncmd_list: id(3) = 6\n");

    // An empty `ran` means that no handler may be called. The last text holds 2^32 + 5, which a
    // plain cut to 32 bits would turn into 5 and hand to first_a.
    struct Case {
        const char *text;
        std::vector<std::string> ran;  // who, param
    } cases[] = {
        {"{\"CMD\":5,\"PARAM\":{\"x\":1}}", {"a", "{ \"x\": 1 }"}},
        {"{\"CMD\":6,\"PARAM\":7}", {"b", "7"}},
        {"{\"CMD\":4}", {"a", "(none)"}},
        {"{\"CMD\":7}", {}},
        {"{\"CMD\":\"5\"}", {}},
        {"{\"CMD\":4294967301}", {}},  // not 5 in 32 bits
    };
    for (const Case &c : cases) {
        g_seen.clear();
        // This client is built by hand and never admitted to the table; 42 is just a number to
        // look for in the request the handler gets.
        TcpClient client;
        memset(&client, 0, sizeof client);
        client.socket = 42;
        snprintf(client.request, sizeof client.request, "%s", c.text);
        testing::internal::CaptureStdout();
        cmd_handle(&client);
        testing::internal::GetCapturedStdout();
        if (c.ran.empty()) {
            EXPECT_TRUE(g_seen.empty()) << c.text;
            continue;
        }
        // An assertion that stops the test, because the next lines index g_seen[0].
        ASSERT_EQ(g_seen.size(), 1u) << c.text;
        EXPECT_EQ(g_seen[0].who, c.ran[0]) << c.text;
        EXPECT_EQ(g_seen[0].param, c.ran[1]) << c.text;
        EXPECT_EQ(g_seen[0].socket, 42);
    }
    cmd_list_reset();
}

TEST_F(Table, SendRules) {
    testing::internal::CaptureStdout();
    // No clients: a broadcast sends nothing and says nothing.
    EXPECT_EQ(TcpClientSend(0, "x", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    int *a = admit();
    int *b = admit();
    EXPECT_EQ(TcpClientCount(), 2);

    testing::internal::CaptureStdout();
    // The lengths count the terminating zero of each literal: 5 + 1 for "hello", 3 + 1 for "one".
    EXPECT_EQ(TcpClientSend(0, "hello", 6), 0);
    EXPECT_EQ(TcpClientSend(a[0], "one", 4), 0);
    EXPECT_EQ(TcpClientSend(12345, "lost", 5), -1);
    EXPECT_EQ(TcpClientSend(a[0], "", 0), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "broadcast sucess broadcast sucess socket invalue\n"
              "TcpClientSend:sent cfm packet param error!\r\n");
    // The explicit length is needed because the text contains zero bytes. The first client gets
    // the broadcast and its own message, 6 + 4 = 10 bytes, the second only the broadcast.
    EXPECT_EQ(drain(a[1], 100), std::string("hello\0one\0", 10));
    EXPECT_EQ(drain(b[1], 100), std::string("hello\0", 6));

    // A third connection is refused; the two clients stay.
    int extra[2];
    // Kept out of pairs_, since TearDown would otherwise call TcpClientReceive for a socket that
    // was never admitted.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, extra), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(TcpClientOpen(extra[0], nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("only suport 2 client\n"),
              std::string::npos);
    EXPECT_EQ(drain(extra[1], 100), "");  // closed: end of stream at once
    close(extra[1]);
    EXPECT_EQ(TcpClientCount(), 2);
}

TEST_F(Table, JsonTextEndsWithOneZeroByte) {
    int *a = admit();
    json_object *obj = json_object_new_object();
    json_object_object_add(obj, "REPORT", json_object_new_int(0));
    json_object_object_add(obj, "PARAM", json_object_new_object());
    json_object_object_add(json_object_object_get(obj, "PARAM"), "online", json_object_new_int(1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmd_json_send(a[0], obj), 0);
    cmd_request_t req = {62, a[0], nullptr};
    // The -1 is the RESULT to report to the app; the 0 returned says that the reply was sent.
    EXPECT_EQ(cmd_response(-1, &req), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Sending leaves the reference with the caller, which releases it here.
    json_object_put(obj);
    std::string want = std::string("{ \"REPORT\": 0, \"PARAM\": { \"online\": 1 } }") + '\0' +
                       "{ \"CMD\": 62, \"RESULT\": -1 }" + '\0';
    EXPECT_EQ(drain(a[1], 100), want);
    EXPECT_EQ(out, "cmd_response: { \"CMD\": 62, \"RESULT\": -1 }\n");
}

// Reads in small pieces with a pause after each, so that the sender outruns it and the socket
// buffer fills. Returns a heap string that the joining thread must delete.
static void *slow_reader(void *arg) {
    int fd = *static_cast<int *>(arg);
    auto *got = new std::string;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got->append(buf, (size_t)n);
        usleep(200);
    }
    return got;
}

TEST_F(Table, PartialWritesAreContinuedToTheEnd) {
    int *a = admit();
    std::string big(1 << 20, '\0');
    // The i / 251 term shifts the pattern, which would otherwise repeat every 256 bytes: byte 0 is
    // 0, byte 256 is 1792 + 1, cut to 1. A lost or repeated block therefore changes the data.
    for (size_t i = 0; i < big.size(); i++) big[i] = (char)(i * 7 + i / 251);
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, slow_reader, &a[1]), 0);
    EXPECT_EQ(TcpClientSend(a[0], big.data(), (int)big.size()), 0);
    // Ends the stream so that the reader's loop stops; without it the join would wait forever.
    shutdown(a[0], SHUT_WR);
    void *res = nullptr;
    pthread_join(t, &res);
    std::string *got = static_cast<std::string *>(res);
    // Compared as a bool so that a failure prints the size and not a megabyte of data.
    EXPECT_TRUE(*got == big) << got->size();
    delete got;
}

TEST_F(Table, ClientThatStopsReadingIsDroppedAndOthersGoOn) {
    int *stuck = admit();
    int *other = admit();
    // 4 MiB is meant to exceed what the socket buffers take while nobody reads, so the send has to
    // give up.
    std::string big(4 << 20, 'x');
    testing::internal::CaptureStdout();
    time_t t0 = time(nullptr);
    EXPECT_EQ(TcpClientSend(stuck[0], big.data(), (int)big.size()), -1);
    EXPECT_LE(time(nullptr) - t0, 5);
    // Later sends to it fail at once, without waiting again.
    t0 = time(nullptr);
    EXPECT_EQ(TcpClientSend(stuck[0], "again", 6), -1);
    EXPECT_EQ(time(nullptr) - t0, 0);
    EXPECT_EQ(TcpClientSend(other[0], "fine", 5), 0);
    // The server thread sees the shut-down connection and removes it.
    TcpClientReceive(stuck[0]);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("send errno 11\nerrno str: Resource temporarily unavailable\nsendto return -1\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("client disconnect! ClientCount = 1"), std::string::npos) << out;
    EXPECT_EQ(TcpClientCount(), 1);
    EXPECT_EQ(drain(other[1], 100), std::string("fine\0", 5));
    // The stuck app's end sees the data taken so far, then the end.
    std::string rest = drain(stuck[1], 200);
    // The default limit of drain, 1 << 22, equals the message size, so a complete delivery would
    // fail this check.
    EXPECT_LT(rest.size(), big.size());
    close(stuck[1]);
    // Keeps TearDown from closing and receiving on this pair again. The erase moves the other pair
    // into the first slot, so `stuck` and `other` must not be used after it.
    pairs_.erase(pairs_.begin());
}
