// midLiver registry and the RTSP live server thread.
//
// The server is GStreamer's RTSP server attached to a GMainContext that only
// this thread runs. One shared media serves every viewer: its pipeline is
// "h264devicesource ! rtph264pay", built when the first client asks for the
// stream and kept for every later one. The encoder runs from the first
// playing session to the end of the last (TEARDOWN, PAUSE, reclamation, a
// lost connection, a close request), so a client that only describes never
// starts it.
#include "rtsp_midliver.h"

#include <atomic>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/mutex_guard.h"
#include "rtsp_device_source.h"

namespace {

// Registry, set by the live-view side before any client connects.
pthread_mutex_t s_reg_lock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by s_reg_lock, like the other registry fields down to s_header_len. It is null until a
// callback is registered.
midliver_status_cb_t s_status_cb;
// The type value is itself the index, so nine entries let type 8 land in the last slot; the slots
// between the valid types stay null.
midliver_frame_reader_t s_readers[9];  // indexed by type 1, 2, 4, 8
// The two slots are stored and handed back as given; this code neither reads through them nor
// frees them.
void *s_h264_header_slot1;
void *s_h264_header_slot2;
uint8_t *s_header;  // owned copy of the stream header
int s_header_len;
// Stays set until midLiverClearClose, so one request can be seen by several polls of
// midliver_close_requested.
std::atomic<int> s_close_request{0};  // set and cleared by other threads

unsigned int s_reclaim_seconds = MIDLIVER_RECLAIM_SECONDS;

// Server thread state.
bool s_started;
pthread_t s_thread;
GMainContext *s_context;
GstRTSPServer *s_server;

// The listener: accepted sockets are handed to the RTSP server. When the
// descriptors run out, the failure is printed once, the waiting connection
// is taken with the reserve descriptor and closed, and accepting pauses.
GSocket *s_listen;
int s_reserve_fd = -1;
// True from the first shortage until an accept succeeds again, which keeps the message to one per
// shortage.
bool s_accept_short;
// The waiting connection keeps the listening socket readable, so retrying without a pause would
// spin the server thread.
const guint ACCEPT_PAUSE_MS = 500;
const int LISTEN_BACKLOG = 32;
// A connection that has not completed a request by then is closed.
const guint FIRST_REQUEST_S = 5;
// The largest request body taken; a longer one closes the connection.
const guint REQUEST_BODY_MAX = 65536;

// The sessions playing now (no references held).
GHashTable *s_playing;
// Covers only the table. The encoder calls are made after it is released, so starting or stopping
// never runs with this lock held.
pthread_mutex_t s_playing_lock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

// ---------------------------------------------------------------------------
// Registry

int midLiverRegisterStatusCb(midliver_status_cb_t cb) {
    common::MutexGuard guard(s_reg_lock);
    s_status_cb = cb;
    return 0;
}

int midLiverRegisterFrameReader(midliver_frame_reader_t reader, int type) {
    // Also serves as the bounds check for s_readers: a type such as 3 or 9 returns -1 before the
    // array is touched.
    switch (type) {
        case MIDLIVER_TYPE_JPEG:
        case MIDLIVER_TYPE_VJPEG:
        case MIDLIVER_TYPE_4:
            break;
        case MIDLIVER_TYPE_H264:
            printf("register h264\n");
            break;
        default:
            printf("register err\n");
            return -1;
    }
    common::MutexGuard guard(s_reg_lock);
    s_readers[type] = reader;
    return 0;
}

int midLiverRegisterHeader(void *slot1, void *slot2, int type) {
    // Other types are accepted and ignored with 0, unlike midLiverRegisterFrameReader, which
    // rejects unknown ones with -1.
    if (type != MIDLIVER_TYPE_H264) return 0;
    printf("register h264\n");
    common::MutexGuard guard(s_reg_lock);
    s_h264_header_slot1 = slot1;
    s_h264_header_slot2 = slot2;
    return 0;
}

int midLivergetTriggerId(int type) {
    printf("midLivergetTriggerId\n");
    if (type != MIDLIVER_TYPE_H264) return -1;
    printf("get h264 trigger id\n");
    return (int)h264_device_source_trigger_id();
}

// The result of the trigger is dropped, so the caller gets 0 whether or not a request was woken.
int midLiverTrigger(unsigned int trigger_id) {
    h264_device_source_trigger(trigger_id);
    return 0;
}

int midLiverSetStreamHeader(const midliver_header_t *header) {
    if (!header) return -1;
    uint8_t *copy = nullptr;
    // A null data pointer or a length of 0 or less counts as an empty header: len becomes 0, copy
    // stays null, and the call succeeds by clearing what was stored. Only a null header argument
    // is an error.
    int len = header->data && header->len > 0 ? header->len : 0;
    if (len > 0) {
        // Copied before the lock is taken, so a failed allocation leaves the previous header in
        // place and the lock is held just for the swap.
        copy = (uint8_t *)malloc((size_t)len);
        if (!copy) return -1;
        memcpy(copy, header->data, (size_t)len);
    }
    common::MutexGuard guard(s_reg_lock);
    // The old buffer can go at once because midliver_stored_header_dup gives out copies, never
    // this pointer. Freeing null on the first call is harmless.
    free(s_header);
    s_header = copy;
    s_header_len = len;
    return 0;
}

void midLiverRequestClose(void) {
    // Only raises the flag that midliver_close_requested reports; the sessions and connections are
    // ended by midliver_close_all_async.
    s_close_request.store(1);
}

void midLiverClearClose(void) {
    s_close_request.store(0);
}

void midLiverSetReclaimSeconds(unsigned int seconds) {
    s_reclaim_seconds = seconds;
}

// Returns the pointer by value, so the caller can invoke the callback after the registry lock is
// released. The result is null when nothing is registered.
midliver_status_cb_t midliver_status_cb(void) {
    common::MutexGuard guard(s_reg_lock);
    midliver_status_cb_t cb = s_status_cb;
    return cb;
}

midliver_frame_reader_t midliver_h264_reader(void) {
    common::MutexGuard guard(s_reg_lock);
    midliver_frame_reader_t r = s_readers[MIDLIVER_TYPE_H264];
    return r;
}

void midliver_h264_header_slots(void **slot1, void **slot2) {
    common::MutexGuard guard(s_reg_lock);
    *slot1 = s_h264_header_slot1;
    *slot2 = s_h264_header_slot2;
}

bool midliver_stored_header_dup(uint8_t **data, int *len) {
    // Held across the check, the allocation and the copy, so the data and the length belong to the
    // same header even if midLiverSetStreamHeader runs meanwhile.
    common::MutexGuard guard(s_reg_lock);
    bool have = s_header != nullptr && s_header_len > 0;
    if (have) {
        *data = (uint8_t *)malloc((size_t)s_header_len);
        // With no stored header both outputs are left untouched, and a failed allocation sets
        // *data to null but not *len, so the outputs count only when the result is true.
        have = *data != nullptr;
    }
    if (have) {
        memcpy(*data, s_header, (size_t)s_header_len);
        *len = s_header_len;
    }
    return have;
}

bool midliver_close_requested(void) {
    return s_close_request.load() != 0;
}

// ---------------------------------------------------------------------------
// Closing every stream (close request)

static GstRTSPFilterResult remove_session(GstRTSPSessionPool *, GstRTSPSession *, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}

static GstRTSPFilterResult remove_client(GstRTSPServer *, GstRTSPClient *, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}

// Runs on the server thread. Removing a session from the pool emits "session-removed", which
// reaches playing_remove and stops the encoder when the last playing session goes; the client
// connections are dropped after that.
static gboolean close_all(gpointer) {
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(s_server);
    // The filter returns just the items whose callback asked for a reference. These callbacks
    // answer REMOVE, so the list is empty and freeing it is a formality.
    GList *gone = gst_rtsp_session_pool_filter(pool, remove_session, nullptr);
    g_list_free_full(gone, g_object_unref);
    g_object_unref(pool);
    gone = gst_rtsp_server_client_filter(s_server, remove_client, nullptr);
    g_list_free_full(gone, g_object_unref);
    return G_SOURCE_REMOVE;
}

void midliver_close_all_async(void) {
    // Queues close_all on the server's context when called from another thread, so the call may
    // return before anything is closed. Before midLiverStart has created the context it does
    // nothing.
    if (s_context) g_main_context_invoke(s_context, close_all, nullptr);
}

// ---------------------------------------------------------------------------
// The media: its session description carries this server's texts.

namespace {

struct LiveMedia {
    // Must stay the first member: GObject treats a pointer to LiveMedia as a pointer to its
    // parent.
    GstRTSPMedia parent;
};

struct LiveMediaClass {
    GstRTSPMediaClass parent_class;
};

}  // namespace

// Generates live_media_get_type and live_media_parent_class, and expects live_media_class_init and
// live_media_init under exactly these names.
G_DEFINE_TYPE(LiveMedia, live_media, GST_TYPE_RTSP_MEDIA)

static gboolean live_media_setup_sdp(GstRTSPMedia *media, GstSDPMessage *sdp, GstSDPInfo *info) {
    // The parent fills in the complete description first; the texts and bandwidths below would
    // otherwise be overwritten or have no medias to apply to.
    if (!GST_RTSP_MEDIA_CLASS(live_media_parent_class)->setup_sdp(media, sdp, info)) return FALSE;
    static const char description[] = "Session streamed by \"OnDemandRTSPServer\"";
    gst_sdp_message_set_session_name(sdp, description);
    gst_sdp_message_set_information(sdp, MIDLIVER_SESSION_NAME);
    gst_sdp_message_add_attribute(sdp, "x-qt-text-nam", description);
    gst_sdp_message_add_attribute(sdp, "x-qt-text-inf", MIDLIVER_SESSION_NAME);
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); i++) {
        // The message hands out its medias read-only; they are ours to edit
        // while we build the description.
        GstSDPMedia *m = (GstSDPMedia *)gst_sdp_message_get_media(sdp, i);
        while (gst_sdp_media_bandwidths_len(m) > 0) gst_sdp_media_remove_bandwidth(m, 0);
        // The loop above removes index 0 until the list is empty, since the entries shift down on
        // each removal. This leaves exactly one bandwidth line per media.
        gst_sdp_media_add_bandwidth(m, "AS", MIDLIVER_BANDWIDTH_KBPS);
    }
    return TRUE;
}

static void live_media_class_init(LiveMediaClass *klass) {
    GST_RTSP_MEDIA_CLASS(klass)->setup_sdp = live_media_setup_sdp;
}

static void live_media_init(LiveMedia *) {}

// ---------------------------------------------------------------------------
// Client hooks

static void playing_add(GstRTSPSession *session) {
    if (!session) return;
    {
        common::MutexGuard guard(s_playing_lock);
        // The table works as a set, so a second PLAY on the same session does not count twice and
        // one removal is enough to end it.
        g_hash_table_add(s_playing, session);
    }
    h264_device_source_encoder_start();  // no-op while it runs
}

void midliver_playing_clear(void) {
    common::MutexGuard guard(s_playing_lock);
    // The table is null until the server thread has created it. Clearing it does not stop the
    // encoder; a later playing_remove for a cleared session returns early.
    if (s_playing) g_hash_table_remove_all(s_playing);
}

static void playing_remove(GstRTSPSession *session) {
    bool none;
    {
        common::MutexGuard guard(s_playing_lock);
        // One session can end by several routes, such as TEARDOWN, then removal from the pool,
        // then the closed connection. Only the first call finds it in the table; the rest return
        // here. With A and B playing, A's end leaves one entry and the encoder runs on, repeats
        // for A change nothing, and B's end leaves zero and stops it.
        if (!session || !g_hash_table_remove(s_playing, session)) return;
        none = g_hash_table_size(s_playing) == 0;
    }
    if (none) h264_device_source_encoder_stop();
}

static void on_session_ends(GstRTSPClient *, GstRTSPContext *ctx, gpointer) {
    playing_remove(ctx->session);
}

static void on_session_removed(GstRTSPSessionPool *, GstRTSPSession *session, gpointer) {
    // Covers sessions that end without a request from the client, such as a timeout found by
    // on_pool_watch or a removal by close_all.
    playing_remove(session);
}

static void on_client_closed(GstRTSPClient *client, gpointer) {
    // A null filter function returns every session of the client with a reference added, hence the
    // unref of each element below.
    GList *sessions = gst_rtsp_client_session_filter(client, nullptr, nullptr);
    for (GList *l = sessions; l; l = l->next) playing_remove((GstRTSPSession *)l->data);
    g_list_free_full(sessions, g_object_unref);
}

static void on_new_session(GstRTSPClient *, GstRTSPSession *session, gpointer) {
    // Read once per new session, so a later midLiverSetReclaimSeconds affects only sessions
    // created after it.
    gst_rtsp_session_set_timeout(session, s_reclaim_seconds);
}

static GstRTSPStatusCode on_pre_play_request(GstRTSPClient *, GstRTSPContext *ctx, gpointer) {
    // Counted as playing from just before the PLAY is answered.
    playing_add(ctx->session);
    return GST_RTSP_STS_OK;
}

static void on_play_request(GstRTSPClient *, GstRTSPContext *, gpointer) {
    // Every new viewer gets SPS and PPS before the next frame.
    h264_device_source_queue_header();
}

static void on_pause_request(GstRTSPClient *, GstRTSPContext *ctx, gpointer) {
    midLiverClearClose();
    // The session itself survives a PAUSE. It only stops counting as playing, and its next PLAY
    // adds it again through on_pre_play_request.
    playing_remove(ctx->session);
}

static void on_send_message(GstRTSPClient *client, GstRTSPContext *, GstRTSPMessage *, gpointer) {
    // The mark is kept on the client object, so it needs no table of its own and disappears with
    // the client. The first message sent to the client sets it.
    g_object_set_data(G_OBJECT(client), "answered", GINT_TO_POINTER(1));
}

static gboolean on_first_request_due(gpointer data) {
    // Yields a strong reference, or null if the client is already gone. The reference keeps the
    // client alive through the close and is released below.
    GstRTSPClient *client = (GstRTSPClient *)g_weak_ref_get((GWeakRef *)data);
    if (client) {
        if (!g_object_get_data(G_OBJECT(client), "answered")) gst_rtsp_client_close(client);
        g_object_unref(client);
    }
    return G_SOURCE_REMOVE;
}

static void free_weak_ref(gpointer data) {
    g_weak_ref_clear((GWeakRef *)data);
    g_free(data);
}

static void on_client_connected(GstRTSPServer *, GstRTSPClient *client, gpointer) {
    g_signal_connect(client, "send-message", G_CALLBACK(on_send_message), nullptr);
    // Allocated on the heap because it must outlive this function until the timer is destroyed.
    // Being weak, it does not keep a disconnected client alive for the rest of the wait.
    GWeakRef *ref = g_new0(GWeakRef, 1);
    g_weak_ref_init(ref, client);
    GSource *due = g_timeout_source_new_seconds(FIRST_REQUEST_S);
    g_source_set_callback(due, on_first_request_due, ref, free_weak_ref);
    // Attached explicitly to the server's context; the default context, where g_timeout_add would
    // put it, is not the one this thread runs.
    g_source_attach(due, s_context);
    g_source_unref(due);
    g_signal_connect(client, "new-session", G_CALLBACK(on_new_session), nullptr);
    g_signal_connect(client, "play-request", G_CALLBACK(on_play_request), nullptr);
    g_signal_connect(client, "pre-play-request", G_CALLBACK(on_pre_play_request), nullptr);
    g_signal_connect(client, "pause-request", G_CALLBACK(on_pause_request), nullptr);
    g_signal_connect(client, "teardown-request", G_CALLBACK(on_session_ends), nullptr);
    g_signal_connect(client, "closed", G_CALLBACK(on_client_closed), nullptr);
}

static void reserve_open(void) {
    // Does nothing while the reserve is held, so it can be called after every accept to restore a
    // reserve that could not be reopened earlier.
    if (s_reserve_fd < 0) s_reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

static gboolean on_accept(GSocket *, GIOCondition, gpointer);

static void listen_attach(void) {
    GSource *src = g_socket_create_source(s_listen, G_IO_IN, nullptr);
    // GLib calls a socket source with the three arguments of on_accept, not as a plain
    // GSourceFunc. The cast through void (*)(void) only passes the pointer along without a type
    // warning.
    g_source_set_callback(src, (GSourceFunc)(void (*)(void))on_accept, nullptr, nullptr);
    g_source_attach(src, s_context);
    g_source_unref(src);
}

static gboolean resume_accept(gpointer) {
    // A new source is needed because on_accept destroyed the previous one by returning
    // G_SOURCE_REMOVE.
    listen_attach();
    return G_SOURCE_REMOVE;
}

static gboolean on_accept(GSocket *listen, GIOCondition, gpointer) {
    int lfd = g_socket_get_fd(listen);
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    int fd = accept4(lfd, (struct sockaddr *)&peer, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        // Saved at once, since the calls that follow may change errno.
        int err = errno;
        // Other errors, for instance a peer that hung up while queued, concern that one
        // connection, so listening goes on without a pause.
        if (err != EMFILE && err != ENFILE) return G_SOURCE_CONTINUE;
        if (!s_accept_short) fprintf(stderr, "rtsp: accept() failed: %s\n", strerror(err));
        s_accept_short = true;
        if (s_reserve_fd >= 0) {
            // Giving up the reserve frees one descriptor, which lets the next accept4 take the
            // waiting connection just to close it. The client then sees a prompt close instead of
            // hanging in the backlog, and reserve_open takes the freed descriptor back.
            close(s_reserve_fd);
            s_reserve_fd = -1;
            int shed = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (shed >= 0) close(shed);
            reserve_open();
        }
        GSource *pause = g_timeout_source_new(ACCEPT_PAUSE_MS);
        g_source_set_callback(pause, resume_accept, nullptr, nullptr);
        g_source_attach(pause, s_context);
        g_source_unref(pause);
        return G_SOURCE_REMOVE;
    }
    s_accept_short = false;
    reserve_open();
    GError *gerr = nullptr;
    GSocket *sock = g_socket_new_from_fd(fd, &gerr);
    if (!sock) {
        // The GSocket owns the descriptor only once it has been created; on failure it still
        // belongs to this function.
        close(fd);
        g_clear_error(&gerr);
        return G_SOURCE_CONTINUE;
    }
    char ip[INET_ADDRSTRLEN] = "0.0.0.0";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    // Takes over the reference to sock, so it is not released here. The port is converted from
    // network to host byte order.
    gst_rtsp_server_transfer_connection(s_server, sock, ip, ntohs(peer.sin_port), nullptr);
    return G_SOURCE_CONTINUE;
}

static gboolean on_pool_watch(GstRTSPSessionPool *pool, gpointer) {
    // Expired sessions dropped here emit "session-removed", which is how a silent viewer
    // eventually releases the encoder.
    gst_rtsp_session_pool_cleanup(pool);
    return TRUE;
}

// The address that clients use to reach this device: the first IPv4 address
// of an interface that is up and not loopback, else the loopback address.
static void our_address(char *out, size_t cap) {
    // Written first, so out holds a usable string if the lookup fails or no interface qualifies.
    snprintf(out, cap, "127.0.0.1");
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return;
    for (struct ifaddrs *ifa = list; ifa; ifa = ifa->ifa_next) {
        // An interface may be listed without an address, so the pointer is tested before its
        // family is read.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
        inet_ntop(AF_INET, &((struct sockaddr_in *)ifa->ifa_addr)->sin_addr, out, (socklen_t)cap);
        break;
    }
    freeifaddrs(list);
}

static void *liver_thread(void *) {
    // A close request left over from before the start is dropped, so it cannot affect the first
    // viewers.
    midLiverClearClose();
    GMainLoop *loop = g_main_loop_new(s_context, FALSE);
    // Makes asynchronous work started on this thread by GLib and GStreamer use s_context rather
    // than the default context.
    g_main_context_push_thread_default(s_context);

    GstRTSPServer *server = gst_rtsp_server_new();
    char port[16];
    snprintf(port, sizeof port, "%d", MIDLIVER_RTSP_PORT);
    gst_rtsp_server_set_service(server, port);
    gst_rtsp_server_set_auth(server, nullptr);
    // Clients are served by this thread's loop alone.
    GstRTSPThreadPool *threads = gst_rtsp_server_get_thread_pool(server);
    gst_rtsp_thread_pool_set_max_threads(threads, 0);
    g_object_unref(threads);

    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    // The server finds the stream's payloader by the name pay0, and the outer parentheses put both
    // elements in one bin.
    gst_rtsp_media_factory_set_launch(factory,
                                      "( h264devicesource name=H264DeviceSource ! "
                                      "rtph264pay name=pay0 pt=96 config-interval=0 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    // Without this the factory would create plain GstRTSPMedia objects and live_media_setup_sdp
    // would never run.
    gst_rtsp_media_factory_set_media_gtype(factory, live_media_get_type());
    gst_rtsp_media_factory_set_protocols(
        factory, (GstRTSPLowerTrans)(GST_RTSP_LOWER_TRANS_UDP | GST_RTSP_LOWER_TRANS_TCP));
    GstRTSPAddressPool *ports = gst_rtsp_address_pool_new();
    // The range includes both ends, so base to base + 99 gives 100 ports, enough for 50 RTP and
    // RTCP pairs. The final 0 is the TTL, which marks the range as unicast.
    gst_rtsp_address_pool_add_range(ports, GST_RTSP_ADDRESS_POOL_ANY_IPV4,
                                    GST_RTSP_ADDRESS_POOL_ANY_IPV4, MIDLIVER_RTP_PORT_BASE,
                                    MIDLIVER_RTP_PORT_BASE + 99, 0);
    gst_rtsp_media_factory_set_address_pool(factory, ports);
    g_object_unref(ports);

    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    // The mount points take over the factory, so it is not released here, unlike the pool and the
    // mounts object.
    gst_rtsp_mount_points_add_factory(mounts, "/" MIDLIVER_SESSION_NAME, factory);
    g_object_unref(mounts);

    g_signal_connect(server, "client-connected", G_CALLBACK(on_client_connected), nullptr);

    GError *err = nullptr;
    gst_rtsp_server_set_backlog(server, LISTEN_BACKLOG);
    gst_rtsp_server_set_content_length_limit(server, REQUEST_BODY_MAX);
    // Must be set before the loop runs, because on_accept and close_all reach the server through
    // it.
    s_server = server;
    // Only creates the listening socket. The server is not attached to the context itself;
    // on_accept does the accepting and hands over each connection.
    s_listen = gst_rtsp_server_create_socket(server, nullptr, &err);
    if (!s_listen) {
        fprintf(stderr, "Failed to create RTSP server: %s\n", err ? err->message : "unknown error");
        // Ends the whole process, not just this thread.
        exit(1);
    }
    reserve_open();
    listen_attach();

    // Keys are compared as pointers and have no destroy function. The table must exist before the
    // loop starts, since the client hooks use it without creating it.
    s_playing = g_hash_table_new(g_direct_hash, g_direct_equal);
    GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool(server);
    g_signal_connect(pool, "session-removed", G_CALLBACK(on_session_removed), nullptr);
    // This source becomes ready when a session is due to expire; without it, timeouts would be
    // noticed only if something else cleaned the pool.
    GSource *watch = gst_rtsp_session_pool_create_watch(pool);
    g_source_set_callback(watch, (GSourceFunc)(void (*)(void))on_pool_watch, nullptr, nullptr);
    g_source_attach(watch, s_context);
    g_source_unref(watch);
    g_object_unref(pool);
    char addr[INET_ADDRSTRLEN];
    our_address(addr, sizeof addr);
    fprintf(stderr, "\n\"%s\" stream, from the file \"%s\"\n", MIDLIVER_SESSION_NAME, "H264");
    fprintf(stderr, "Play this stream using the URL \"rtsp://%s:%d/%s\"\n", addr,
            MIDLIVER_RTSP_PORT, MIDLIVER_SESSION_NAME);

    // From here on the accepting, the timers and the client requests all run as callbacks of this
    // loop, so a callback that blocks holds up every viewer.
    g_main_loop_run(loop);
    return nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
// GLib's quark table drops its first block when it grows, by design (its
// readers take no lock); GStreamer registers enough quarks for that. The
// leak checker cannot see past GLib's allocator, so it is told to leave
// GLib's allocations alone. This program's own buffers use malloc.
extern "C" const char *__lsan_default_suppressions(void) {
    return "leak:libglib-2.0.so\n";
}
#endif

int midLiverStart(void) {
    if (s_started) return 0;
    gst_init(nullptr, nullptr);
    // Has to come after gst_init and before the first client, whose request builds the pipeline
    // that names this element.
    if (!h264_device_source_register()) {
        printf("liver Init fail\n");
        return -1;
    }
    // Created before the thread, which uses it from its first steps.
    s_context = g_main_context_new();
    if (!s_context) {
        printf("liver Init fail\n");
        return -1;
    }
    if (pthread_create(&s_thread, nullptr, liver_thread, nullptr) != 0) {
        printf("liver creat the thread fail\n");
        return -1;
    }
    pthread_detach(s_thread);
    // Set only once the thread exists, so a failed start can be tried again while a repeated
    // successful one returns 0 at the top.
    s_started = true;
    printf("liver running\n");
    fflush(stdout);
    return 0;
}
