// The phone application's command server: JSON requests over TCP 4646 (at
// most two clients), the command registry every module adds its commands
// to, replies and reports (each a json-c text in its default spaced form
// followed by one zero byte).
#pragma once

#include <netinet/in.h>
#include <stddef.h>

struct json_object;

enum {
    CMD_SYS_PARAM_GET = 0,
    CMD_RECORD_START = 4,
    CMD_RECORD_STOP = 5,
    CMD_TAKE_PHOTOS = 11,
    CMD_SET_AWB = 17,
    CMD_SET_AE = 18,
    CMD_SET_BHT = 22,
    CMD_SET_CTS = 23,
    CMD_SET_DATE_TIME = 29,
    CMD_LED_SET = 32,
    CMD_IMAGE_RESET = 38,
    CMD_FORMAT_CARD = 62,
    CMD_WIFI_SET = 68,
    CMD_FIRMWARE_UPLOAD = 71,
    CMD_RESOLUTION_SET = 73,
    CMD_ALGO_START = 74,
    CMD_ALGO_STOP = 75,
    CMD_THUMB_LIST = 77,
    CMD_FILE_DELETE = 78,
    CMD_RSSI_REPORT_ON = 79,
    CMD_RSSI_REPORT_OFF = 80,
    CMD_CAMERA_SWITCH = 81,
};

enum {
    REPORT_STORAGE = 0,
    REPORT_ALGO_RESULT = 2,
    REPORT_RSSI = 3,
};

enum {
    CMD_SERVER_PORT = 4646,
    TCP_CLIENT_MAX = 2,
    TCP_REQUEST_MAX = 1024,
};

// What a handler receives. `param` is the request's "PARAM" value (or null);
// it belongs to the request and is released when the handler returns.
struct cmd_request_t {
    int id;
    int socket;
    json_object *param;
};

typedef int (*cmd_handler_fn)(cmd_request_t *request);

// One registered command. Modules declare static arrays of these and
// register each array once, during start-up, on the main thread:
//     static cmd_node_t s_cmds[] = {{CMD_RECORD_START, record_start, nullptr}, ...};
//     cmd_register(s_cmds, sizeof s_cmds / sizeof s_cmds[0]);
struct cmd_node_t {
    int id;
    cmd_handler_fn handler;
    cmd_node_t *next;
};

// One admitted client.
struct TcpClient {
    int socket;
    struct sockaddr_in peer;
    char request[TCP_REQUEST_MAX + 1];
    // Bytes read but not yet handled: the start of a request whose end has
    // not arrived.
    char pending[TCP_REQUEST_MAX];
    size_t pending_len;
};

// Command registry.
void cmd_list_init(void);
int cmd_register(cmd_node_t *array, int count);
void cmd_list(void);
// Parses the client's request text and runs the first handler registered
// for its "CMD" number.
void cmd_handle(TcpClient *client);
// Empties the registry (unit tests only).
void cmd_list_reset(void);

// Sends the generic reply {"CMD": id, "RESULT": result} to the requester.
int cmd_response(int result, const cmd_request_t *request);
// Sends a JSON object's text and its zero byte to one client (socket) or to
// all (socket 0). Returns the result of TcpClientSend.
int cmd_json_send(int socket, json_object *obj);
// Sends `length` bytes to one admitted client, or to every admitted client
// when `socket` is 0. Safe from any thread. A client that does not take the
// data within the send timeout is dropped. 0, or -1 on any failure.
int TcpClientSend(int socket, const void *data, int length);
// Number of admitted clients.
int TcpClientCount(void);

// Copies JSON text for printing, with the value of every passphrase key
// ("phrase", "pass_phrase", "wpa_passphrase") replaced by asterisks. Always
// terminates `out`; longer text is cut.
void cmd_log_mask(const char *text, char *out, size_t out_size);

// Admits an accepted connection (at most TCP_CLIENT_MAX; others are closed
// at once). Server thread only. 0, or a negative value.
int TcpClientOpen(int socket, const struct sockaddr_in *peer);
// Handles one readable event of a client socket: reads what has arrived and
// handles every complete request in it, in order (requests need no
// separator; blanks and zero bytes between them are skipped). A request
// whose end has not arrived is kept for the next read; text that cannot
// begin a request is logged as a parse error and skipped up to the next
// '{'; a request longer than TCP_REQUEST_MAX is dropped. Removes the
// client when the peer has gone. Server thread only.
void TcpClientReceive(int socket);

// Creates the client table (start-up, before the server starts).
int tcp_client_table_create(void);
// Starts the command server thread. 0, or -1 when no thread could be made.
int tcp_server_start(void);
