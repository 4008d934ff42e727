// The command server's dispatch: a request text (as one client's read
// delivers it) parsed and handed to the registered handler, with the
// system, Wi-Fi and catalogue commands registered against a temporary board
// root. Replies go to a socket pair whose other end is drained.
//
// The programs a handler would run are looked up on a PATH holding nothing,
// and the clock is never set: settimeofday is this binary's own.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/catalogue.h"
#include "core/cmd_server.h"
#include "core/sys_cmd.h"
#include "core/wifi.h"
#include "fuzz_root.h"

extern "C" int settimeofday(const struct timeval *, const struct timezone *) noexcept {
    return 0;
}

namespace {
int g_pair[2] = {-1, -1};
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_root::make();
    std::string bin = fuzz_root::path("/empty-bin");
    mkdir(bin.c_str(), 0755);
    setenv("PATH", bin.c_str(), 1);
    const char conf[] = "interface=wlan0\nssid=drone\nwpa_passphrase=12345678\n";
    fuzz_root::write(WIFI_HOSTAPD_FILE, conf, sizeof conf - 1);
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, g_pair) != 0) abort();
    fcntl(g_pair[1], F_SETFL, O_NONBLOCK);
    fcntl(g_pair[0], F_SETFL, O_NONBLOCK);
    cmd_list_init();
    sys_cmd_register();
    wifi_cmd_register();
    catalogue_cmd_register();
    tcp_client_table_create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > TCP_REQUEST_MAX) return 0;
    static TcpClient client;
    memset(&client, 0, sizeof client);
    client.socket = g_pair[0];
    memcpy(client.request, data, size);
    client.request[size] = '\0';
    cmd_handle(&client);
    char sink[65536];
    while (read(g_pair[1], sink, sizeof sink) > 0) {
    }
    return 0;
}
