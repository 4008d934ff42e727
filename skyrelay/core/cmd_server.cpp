#include "core/cmd_server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <json-c/json.h>

#include "common/deadline.h"
#include "core/sys_event.h"
#include "core/sys_hooks.h"

// A client that takes nothing for this long is considered gone.
static const int SEND_TIMEOUT_S = 2;
static const int SEND_BUFFER_MIN = 131072;
// After the process or the system runs out of descriptors, accepting pauses
// this long (the waiting connection is taken and closed at once).
static const int ACCEPT_PAUSE_MS = 500;

// ---------------------------------------------------------------- registry

static struct {
    cmd_node_t *head;
    pthread_mutex_t lock;
} g_cmds = {nullptr, PTHREAD_MUTEX_INITIALIZER};

void cmd_list_init(void) {
    // The lock is statically initialised; nothing else to do.
}

int cmd_register(cmd_node_t *array, int count) {
    if (array == nullptr || count <= 0) return 0;
    for (int i = 0; i < count; i++) array[i].next = i + 1 < count ? &array[i + 1] : nullptr;
    pthread_mutex_lock(&g_cmds.lock);
    if (g_cmds.head == nullptr) {
        g_cmds.head = array;
    } else {
        cmd_node_t *tail = g_cmds.head;
        while (tail->next != nullptr) tail = tail->next;
        tail->next = array;
    }
    pthread_mutex_unlock(&g_cmds.lock);
    return 0;
}

void cmd_list(void) {
    pthread_mutex_lock(&g_cmds.lock);
    int i = 0;
    for (cmd_node_t *n = g_cmds.head; n != nullptr; n = n->next)
        printf("%s: id(%d) = %d\n", "cmd_list", i++, n->id);
    pthread_mutex_unlock(&g_cmds.lock);
}

void cmd_list_reset(void) {
    pthread_mutex_lock(&g_cmds.lock);
    g_cmds.head = nullptr;
    pthread_mutex_unlock(&g_cmds.lock);
}

static cmd_handler_fn cmd_find(int id) {
    cmd_handler_fn handler = nullptr;
    pthread_mutex_lock(&g_cmds.lock);
    for (cmd_node_t *n = g_cmds.head; n != nullptr; n = n->next) {
        if (n->id == id) {
            handler = n->handler;
            break;
        }
    }
    pthread_mutex_unlock(&g_cmds.lock);
    return handler;
}

// ------------------------------------------------------------ log masking

static bool is_secret_key(const char *key, size_t len) {
    static const char *const secrets[] = {"phrase", "pass_phrase", "wpa_passphrase"};
    for (const char *s : secrets) {
        if (strlen(s) == len && memcmp(s, key, len) == 0) return true;
    }
    return false;
}

// End of the JSON string starting at text[i] == '"': index of its closing
// quote, or the end of the text.
static size_t string_end(const char *text, size_t i) {
    for (i++; text[i] != '\0'; i++) {
        if (text[i] == '\\' && text[i + 1] != '\0')
            i++;
        else if (text[i] == '"')
            return i;
    }
    return i;
}

void cmd_log_mask(const char *text, char *out, size_t out_size) {
    if (out == nullptr || out_size == 0) return;
    size_t o = 0;
    auto put = [&](const char *s, size_t n) {
        for (size_t k = 0; k < n && o + 1 < out_size; k++) out[o++] = s[k];
    };
    if (text == nullptr) text = "";
    size_t i = 0;
    while (text[i] != '\0') {
        if (text[i] != '"') {
            put(&text[i], 1);
            i++;
            continue;
        }
        size_t end = string_end(text, i);
        bool closed = text[end] == '"';
        size_t stop = closed ? end + 1 : end;
        put(&text[i], stop - i);
        bool secret = closed && is_secret_key(&text[i + 1], end - i - 1);
        i = stop;
        if (!secret) continue;
        // A key: copy up to its value; mask the value if it is a string.
        size_t j = i;
        while (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n') j++;
        if (text[j] != ':') continue;
        j++;
        while (text[j] == ' ' || text[j] == '\t' || text[j] == '\r' || text[j] == '\n') j++;
        if (text[j] != '"') continue;
        put(&text[i], j - i);
        put("\"********\"", 10);
        size_t vend = string_end(text, j);
        i = text[vend] == '"' ? vend + 1 : vend;
    }
    out[o] = '\0';
}

// ------------------------------------------------------------ client table

// The send lock serialises every write to a client socket and guards the
// table; the server thread takes it to add or remove a client, so a sender
// never writes to a client being freed.
static struct {
    bool created;
    int count;
    int sockets[TCP_CLIENT_MAX];
    TcpClient *clients[TCP_CLIENT_MAX];
    bool failed[TCP_CLIENT_MAX];
    pthread_mutex_t send_lock;
} g_table = {false, 0, {-1, -1}, {nullptr, nullptr}, {false, false}, PTHREAD_MUTEX_INITIALIZER};

int tcp_client_table_create(void) {
    pthread_mutex_lock(&g_table.send_lock);
    g_table.created = true;
    g_table.count = 0;
    for (int i = 0; i < TCP_CLIENT_MAX; i++) {
        g_table.sockets[i] = -1;
        g_table.clients[i] = nullptr;
        g_table.failed[i] = false;
    }
    pthread_mutex_unlock(&g_table.send_lock);
    return 0;
}

int TcpClientCount(void) {
    pthread_mutex_lock(&g_table.send_lock);
    int n = g_table.count;
    pthread_mutex_unlock(&g_table.send_lock);
    return n;
}

static int slot_of(int socket) {
    for (int i = 0; i < TCP_CLIENT_MAX; i++) {
        if (g_table.clients[i] != nullptr && g_table.sockets[i] == socket) return i;
    }
    return -1;
}

// Writes the whole buffer to the client of `slot` (send lock held), going on
// after partial writes. On failure the client is marked failed and its
// connection shut down; the server thread then sees the end of the stream
// and removes it.
static int slot_write(int slot, const char *data, int length) {
    if (g_table.failed[slot]) return -1;
    int fd = g_table.sockets[slot];
    int done = 0;
    const timespec until = common::deadline_in_ms(SEND_TIMEOUT_S * 1000LL);
    while (done < length) {
        ssize_t n = send(fd, data + done, (size_t)(length - done), MSG_NOSIGNAL);
        if (n > 0) {
            done += (int)n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The socket never blocks; wait for room, at most SEND_TIMEOUT_S
            // for the whole message.
            int64_t left = common::ms_left(until);
            if (left > 0) {
                struct pollfd pfd = {fd, POLLOUT, 0};
                int r = poll(&pfd, 1, (int)left);
                if (r > 0 || (r < 0 && errno == EINTR)) continue;
            }
            errno = EAGAIN;
        }
        int err = errno;
        printf("send errno %d\n", err);
        printf("errno str: %s\n", strerror(err));
        printf("sendto return %d\n", (int)n);
        g_table.failed[slot] = true;
        shutdown(fd, SHUT_RDWR);
        return -1;
    }
    return 0;
}

int TcpClientSend(int socket, const void *data, int length) {
    if (data == nullptr || length <= 0) {
        printf("%s:sent cfm packet param error!\r\n", "TcpClientSend");
        return -1;
    }
    const char *bytes = static_cast<const char *>(data);
    int rc = 0;
    pthread_mutex_lock(&g_table.send_lock);
    if (socket == 0) {
        for (int i = 0; i < TCP_CLIENT_MAX; i++) {
            if (g_table.clients[i] == nullptr) continue;
            if (slot_write(i, bytes, length) != 0) rc = -1;
            printf("broadcast sucess ");
        }
    } else {
        int slot = slot_of(socket);
        if (slot < 0) {
            printf("socket invalue\n");
            rc = -1;
        } else {
            rc = slot_write(slot, bytes, length);
        }
    }
    pthread_mutex_unlock(&g_table.send_lock);
    return rc;
}

int cmd_json_send(int socket, json_object *obj) {
    if (obj == nullptr) return -1;
    size_t len = 0;
    const char *text = json_object_to_json_string_length(obj, JSON_C_TO_STRING_SPACED, &len);
    if (text == nullptr) return -1;
    // The text's terminating zero byte goes on the wire.
    return TcpClientSend(socket, text, (int)len + 1);
}

int cmd_response(int result, const cmd_request_t *request) {
    if (request == nullptr) return -1;
    json_object *obj = json_object_new_object();
    if (obj == nullptr) return -1;
    json_object_object_add(obj, "CMD", json_object_new_int(request->id));
    json_object_object_add(obj, "RESULT", json_object_new_int(result));
    int rc = cmd_json_send(request->socket, obj);
    printf("%s: %s\n", "cmd_response",
           json_object_to_json_string_ext(obj, JSON_C_TO_STRING_SPACED));
    json_object_put(obj);
    return rc;
}

// ---------------------------------------------------------------- requests

void cmd_handle(TcpClient *client) {
    if (client == nullptr) return;
    char shown[2 * TCP_REQUEST_MAX + 64];
    cmd_log_mask(client->request, shown, sizeof shown);
    printf("%s: cmd = %s\n", "cmd_handle", shown);

    enum json_tokener_error err = json_tokener_success;
    json_object *req = json_tokener_parse_verbose(client->request, &err);
    if (req == nullptr) {
        printf("json parse err\n");
        return;
    }
    json_object *cmd = nullptr;
    if (!json_object_object_get_ex(req, "CMD", &cmd)) {
        printf("%s:receive cmd err!\n", "cmd_handle");
    } else if (!json_object_is_type(cmd, json_type_int)) {
        printf("%s:receive cmd type error!\n", "cmd_handle");
    } else {
        int64_t id = json_object_get_int64(cmd);
        cmd_handler_fn handler = nullptr;
        if (id >= INT32_MIN && id <= INT32_MAX) handler = cmd_find((int)id);
        if (handler == nullptr) {
            printf("%s:cmd %lld is not registered\n", "cmd_handle", (long long)id);
        } else {
            json_object *param = nullptr;
            json_object_object_get_ex(req, "PARAM", &param);
            cmd_request_t request = {(int)id, client->socket, param};
            handler(&request);
        }
    }
    json_object_put(req);
}

// ------------------------------------------------------------------ server

static void TcpClientRemove(int slot) {
    TcpClient *client = g_table.clients[slot];
    int fd = client->socket;
    if (sys_hooks()->client_closed != nullptr) sys_hooks()->client_closed(fd);
    pthread_mutex_lock(&g_table.send_lock);
    g_table.clients[slot] = nullptr;
    g_table.sockets[slot] = -1;
    g_table.failed[slot] = false;
    g_table.count--;
    int count = g_table.count;
    close(fd);
    pthread_mutex_unlock(&g_table.send_lock);
    free(client);
    printf("[%s,%d]:socket 0x%x client disconnect! ClientCount = %d\r\n", "TcpClientReceive", 151,
           fd, count);
}

int TcpClientOpen(int socket, const struct sockaddr_in *peer) {
    printf("%s: clientSocket = %d, ClientCount = %d\n", "TcpClientOpen", socket, TcpClientCount());
    pthread_mutex_lock(&g_table.send_lock);
    if (g_table.count >= TCP_CLIENT_MAX) {
        pthread_mutex_unlock(&g_table.send_lock);
        close(socket);
        printf("only suport %d client\n", TCP_CLIENT_MAX);
        return -1;
    }
    int slot = -1;
    for (int i = 0; i < TCP_CLIENT_MAX && slot < 0; i++) {
        if (g_table.sockets[i] == -1) slot = i;
    }
    if (slot < 0) {
        pthread_mutex_unlock(&g_table.send_lock);
        printf("%s: socket is busy!!!\n", "TcpClientOpen");
        close(socket);
        return -1;
    }
    TcpClient *client = static_cast<TcpClient *>(calloc(1, sizeof *client));
    if (client == nullptr) {
        pthread_mutex_unlock(&g_table.send_lock);
        printf("client malloc fail\n");
        close(socket);
        return -3;
    }
    client->socket = socket;
    if (peer != nullptr) client->peer = *peer;
    // Reads and writes never wait on this client (a write waits for room at
    // most SEND_TIMEOUT_S), and urgent data arrives in line as an ordinary
    // byte: one client's state never holds up the server loop.
    int flags = fcntl(socket, F_GETFL);
    if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    int inline_urgent = 1;
    setsockopt(socket, SOL_SOCKET, SO_OOBINLINE, &inline_urgent, sizeof inline_urgent);
    g_table.sockets[slot] = socket;
    g_table.clients[slot] = client;
    g_table.failed[slot] = false;
    g_table.count++;
    pthread_mutex_unlock(&g_table.send_lock);
    if (sys_hooks()->live_close_clear != nullptr) sys_hooks()->live_close_clear();
    return 0;
}

// Copies `len` bytes of request text into the client's request buffer and
// handles them.
static void handle_text(TcpClient *client, const char *text, size_t len) {
    memcpy(client->request, text, len);
    client->request[len] = '\0';
    cmd_handle(client);
}

// Handles every complete request at the front of the client's pending
// bytes and keeps the rest (the start of a request still arriving).
static void take_requests(TcpClient *client) {
    json_tokener *tok = json_tokener_new();
    if (tok == nullptr) return;
    const char *p = client->pending;
    size_t len = client->pending_len;
    size_t used = 0;
    while (used < len) {
        char c = p[used];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0') {
            used++;
            continue;
        }
        json_tokener_reset(tok);
        json_object *value = json_tokener_parse_ex(tok, p + used, (int)(len - used));
        enum json_tokener_error err = json_tokener_get_error(tok);
        size_t stop = json_tokener_get_parse_end(tok);
        if (value != nullptr) {
            json_object_put(value);
            if (stop == 0) stop = len - used;
            handle_text(client, p + used, stop);
            used += stop;
            continue;
        }
        if (err == json_tokener_continue) {
            // Incomplete: wait for its end, unless it already fills the
            // buffer (too long to be a request).
            if (used == 0 && len == TCP_REQUEST_MAX) {
                handle_text(client, p, len);  // logged as a parse error
                used = len;
            }
            break;
        }
        // Cannot be a request: skip to the next '{' at or after the point
        // where parsing failed (a request cut short and followed by the
        // next one resumes there).
        size_t next = used + (stop > 0 ? stop : 1);
        while (next < len && p[next] != '{') next++;
        handle_text(client, p + used, next - used);  // logged as a parse error
        used = next;
    }
    json_tokener_free(tok);
    client->pending_len = len - used;
    if (used > 0 && client->pending_len > 0)
        memmove(client->pending, p + used, client->pending_len);
}

void TcpClientReceive(int socket) {
    int slot = slot_of(socket);  // the table only changes on this thread
    if (slot < 0) return;
    TcpClient *client = g_table.clients[slot];
    char *at = client->pending + client->pending_len;
    size_t room = TCP_REQUEST_MAX - client->pending_len;  // never 0 between reads
    ssize_t n;
    do {
        n = recv(socket, at, room, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        if (TcpClientCount() == 0) {
            sys_event_t ev = {EVENT_CLIENT_GONE, 0, 0};
            sys_event_post(&ev);
        }
        TcpClientRemove(slot);
        return;
    }
    char text[TCP_REQUEST_MAX + 1];
    memcpy(text, at, (size_t)n);
    text[n] = '\0';
    char shown[2 * TCP_REQUEST_MAX + 64];
    cmd_log_mask(text, shown, sizeof shown);
    printf("received req packet %d bytes, cmd = %s\n", (int)n, shown);
    client->pending_len += (size_t)n;
    take_requests(client);
}

static void set_int_opt(int fd, int level, int name, int value) {
    setsockopt(fd, level, name, &value, sizeof value);
}

// A descriptor held back for the shortage: with it, a waiting connection
// can still be taken and closed, so the listener does not stay readable.
static int g_reserve_fd = -1;
static bool g_accept_short = false;

static void reserve_open(void) {
    if (g_reserve_fd < 0) g_reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Returns the milliseconds the loop should stop accepting (0: go on).
static int tcp_server_accept(int listen_fd) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr *>(&peer), &len,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE) {
            // Print once per shortage, shed the waiting connection with the
            // reserve descriptor, then pause accepting.
            if (!g_accept_short) printf("accept() failed: %s\n", strerror(err));
            g_accept_short = true;
            if (g_reserve_fd >= 0) {
                close(g_reserve_fd);
                g_reserve_fd = -1;
                int shed = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (shed >= 0) close(shed);
                reserve_open();
            }
            return ACCEPT_PAUSE_MS;
        }
        if (err != EAGAIN && err != EWOULDBLOCK && err != EINTR && err != ECONNABORTED)
            printf("accept() failed\n");
        return 0;
    }
    g_accept_short = false;
    reserve_open();
    int sndbuf = 0;
    socklen_t optlen = sizeof sndbuf;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) != 0 || sndbuf < SEND_BUFFER_MIN)
        set_int_opt(fd, SOL_SOCKET, SO_SNDBUF, SEND_BUFFER_MIN);
    TcpClientOpen(fd, &peer);
    return 0;
}

static void *tcp_server_thread(void *) {
    printf("enter tcp Server\n");
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        printf("tcp server listen fail\n");
        return nullptr;
    }
    set_int_opt(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(CMD_SERVER_PORT);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 5) != 0) {
        printf("tcp server listen fail\n");
        close(fd);
        return nullptr;
    }
    // Accepted sockets inherit these: a silent peer is dropped after ~30 s.
    set_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15);
    set_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL, 1);
    set_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT, 15);
    reserve_open();

    timespec resume = common::clock_now();  // accepting waits until then
    for (;;) {
        int64_t wait_ms = common::ms_left(resume);
        bool accepting = wait_ms <= 0;
        struct pollfd fds[1 + TCP_CLIENT_MAX];
        int n = 0;
        // While paused the listener is left out (an idle slot keeps the
        // client indexes in place).
        fds[n++] = {accepting ? fd : -1, POLLIN, 0};
        for (int i = 0; i < TCP_CLIENT_MAX; i++) {
            if (g_table.clients[i] != nullptr) fds[n++] = {g_table.sockets[i], POLLIN, 0};
        }
        if (poll(fds, (nfds_t)n, accepting ? -1 : (int)wait_ms + 1) < 0) {
            if (errno != EINTR) usleep(10000);
            continue;
        }
        for (int i = 1; i < n; i++) {
            if (fds[i].revents != 0) TcpClientReceive(fds[i].fd);
        }
        if (accepting && (fds[0].revents & POLLIN)) {
            int pause_ms = tcp_server_accept(fd);
            if (pause_ms > 0) {
                resume = common::deadline_in_ms(pause_ms);
            }
        }
    }
    return nullptr;
}

int tcp_server_start(void) {
    if (!g_table.created) tcp_client_table_create();
    pthread_t tid;
    if (pthread_create(&tid, nullptr, tcp_server_thread, nullptr) != 0) {
        printf("%s:create tcp server thread fail\n", "tcp_server_start");
        return -1;
    }
    pthread_detach(tid);
    return 0;
}
