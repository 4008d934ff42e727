// Registry of frame encode contexts and the dispatch functions.
#include "media/frame_encode.h"

#include <pthread.h>
#include <stdio.h>

namespace {

// Serialises register and unregister while they relink the list.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// The list runs through the contexts' own next fields, so the registry allocates nothing and a
// context must stay alive while it is registered.
frame_encode_context_t *g_head = nullptr;

}  // namespace

int frame_encode_context_register(frame_encode_context_t *ctx) {
    if (ctx == nullptr) {
        printf("%s:invalid pointer\n", "frame_encode_context_register");
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    ctx->next = nullptr;
    // tail holds the address of a link, not of a context, so an empty list needs no case of its
    // own: the walk then stops at &g_head and the new context becomes the head.
    frame_encode_context_t **tail = &g_head;
    while (*tail != nullptr && *tail != ctx) tail = &(*tail)->next;
    if (*tail == nullptr) *tail = ctx;  // a context is in the list once
    pthread_mutex_unlock(&g_lock);
    return 0;
}

// Only a null context fails; one that is not in the list also returns 0.
int frame_encode_context_unregister(frame_encode_context_t *ctx) {
    if (ctx == nullptr) {
        printf("%s:invalid pointer\n", "frame_encode_context_unregister");
        return -1;
    }
    pthread_mutex_lock(&g_lock);
    // p is the address of the link that leads to the context. With H.264 then JPEG registered,
    // removing H.264 writes JPEG straight into g_head.
    for (frame_encode_context_t **p = &g_head; *p != nullptr; p = &(*p)->next) {
        if (*p == ctx) {
            *p = ctx->next;
            // Cut the removed context loose so that it no longer points into the list.
            ctx->next = nullptr;
            break;
        }
    }
    pthread_mutex_unlock(&g_lock);
    return 0;
}

// The first match wins, which is the context registered earliest for that codec. The null for an
// unknown codec can go straight into the dispatch functions, which turn it into their failure
// result.
frame_encode_context_t *frame_encode_context_get(int codec_type) {
    for (frame_encode_context_t *c = g_head; c != nullptr; c = c->next)
        if (c->codec_type == codec_type) return c;
    return nullptr;
}

// Both registrations are tried even if the first fails; since each gives 0 or -1, the OR is -1
// when either failed.
int frame_encode_init(void) {
    int ret = frame_encode_context_register(&h264_frame_encode_context);
    ret |= frame_encode_context_register(&jpeg_frame_encode_context);
    return ret;
}

int frame_encode_uninit(void) {
    int ret = frame_encode_context_unregister(&h264_frame_encode_context);
    ret |= frame_encode_context_unregister(&jpeg_frame_encode_context);
    return ret;
}

// Returns from the enclosing function and reads its ctx parameter by name, so it fits only
// functions that return int and call their context ctx.
#define FRAME_ENCODE_DISPATCH(slot, ...)                       \
    do {                                                       \
        if (ctx == nullptr || ctx->slot == nullptr) return -1; \
        return ctx->slot(__VA_ARGS__);                         \
    } while (0)

// Written out by hand because its failure value is a null pointer, not the macro's -1.
FRM_OBJ *frame_encode_create(frame_encode_context_t *ctx) {
    if (ctx == nullptr || ctx->create == nullptr) return nullptr;
    return ctx->create();
}

int frame_encode_destroy(frame_encode_context_t *ctx, FRM_OBJ *obj) {
    FRAME_ENCODE_DISPATCH(destroy, obj);
}
int frame_encode_get_head_info(frame_encode_context_t *ctx, FRM_OBJ *obj,
                               frame_encode_head_info *head) {
    FRAME_ENCODE_DISPATCH(get_head_info, obj, head);
}
int frame_encode_config(frame_encode_context_t *ctx, FRM_OBJ *obj,
                        const frame_encode_config_t *cfg) {
    FRAME_ENCODE_DISPATCH(config, obj, cfg);
}
int frame_encode_get_vbvsize(frame_encode_context_t *ctx, FRM_OBJ *obj,
                             frame_encode_vbv_info *info) {
    FRAME_ENCODE_DISPATCH(get_vbvsize, obj, info);
}
int frame_encode_input_by_phy_yc(frame_encode_context_t *ctx, FRM_OBJ *obj, uint32_t phy_y,
                                 uint32_t phy_c) {
    FRAME_ENCODE_DISPATCH(input_a_frame_by_phy_yc, obj, phy_y, phy_c);
}
int frame_encode_input_by_phy(frame_encode_context_t *ctx, FRM_OBJ *obj, uint32_t phy_y) {
    FRAME_ENCODE_DISPATCH(input_a_frame_by_phy, obj, phy_y);
}
int frame_encode_get_frame(frame_encode_context_t *ctx, FRM_OBJ *obj, frm_out_info *out) {
    FRAME_ENCODE_DISPATCH(get_a_frame, obj, out);
}
int frame_encode_put_frame(frame_encode_context_t *ctx, FRM_OBJ *obj) {
    FRAME_ENCODE_DISPATCH(put_a_frame, obj);
}
// The JPEG context leaves this slot empty, so the call gives -1 there.
int frame_encode_set_params(frame_encode_context_t *ctx, FRM_OBJ *obj, const h264_params *params) {
    FRAME_ENCODE_DISPATCH(set_params, obj, params);
}
// The H.264 context leaves this slot empty, so the call gives -1 there.
int frame_encode_get_thumbnail(frame_encode_context_t *ctx, FRM_OBJ *obj, frm_out_info *out) {
    FRAME_ENCODE_DISPATCH(get_thumbnail_a_frame, obj, out);
}
