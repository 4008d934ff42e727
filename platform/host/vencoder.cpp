// Video encoder engine as a JPEG encoder, on libjpeg-turbo (vencoder.h).
#include "platform/vencoder.h"

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "exif.h"
#include "platform/phys_mem.h"
#include "scale.h"

// One encoder instance, with a queue of input descriptors and a single output slot. A picture
// passes through three steps: encoding sets have_output, getting it sets output_taken, and freeing
// it clears both. Until it is freed, no further picture can be encoded, because the slot's bytes
// live in `vbv`.
struct VideoEncoder {
    int codec = VENC_CODEC_JPEG;
    bool inited = false;
    VencBaseConfig base{};
    int32_t quality = 90;
    int32_t enc_mode = 1;
    // The requested size; `vbv` itself can differ from it for a while, see VENC_PARAM_VBV_SIZE.
    int32_t vbv_size = 0x200000;
    int32_t frame_rate = 30;
    int32_t bitrate = 0;
    VencBitrateRange range{};
    VencExifInfo exif{};
    std::vector<uint8_t> thumb;  // the last picture's thumbnail
    std::vector<uint8_t> vbv;    // bitstream buffer
    std::deque<VencInputBuffer> inputs;
    bool have_output = false;   // a picture sits in `vbv`
    bool output_taken = false;  // ... and was got, not yet freed
    VencOutputBuffer output{};
    uint32_t next_id = 0;
    // Scratch pictures kept between frames: `scaled` for the main picture, `small` for the
    // thumbnail.
    platform::Yuv420 scaled;
    platform::Yuv420 small;
    platform::Scaler scaler;
    std::vector<uint8_t> thumb_work;
};

namespace {

constexpr int kMaxInputs = 4;

// ---- JPEG from planar 4:2:0 ------------------------------------------------

struct Planes {
    const uint8_t *y, *u, *v;
    int ystride, cstride;
    int width, height;  // width: a multiple of 16 samples are readable per row
};

// libjpeg destination writing to a fixed buffer. `pub` has to stay the first member, because the
// callbacks cast the library's pointer back to Dest.
struct Dest {
    jpeg_destination_mgr pub;
    uint8_t *buf;
    size_t cap;
    bool overflow;
    uint8_t sink[4096];
};

void dest_init(j_compress_ptr c) {
    Dest *d = reinterpret_cast<Dest *>(c->dest);
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = d->cap;
}

boolean dest_empty(j_compress_ptr c) {
    // Out of room: keep going into a sink so the encoder finishes, and
    // report the overflow at the end.
    Dest *d = reinterpret_cast<Dest *>(c->dest);
    // From here on free_in_buffer describes the sink, not `buf`, so the flag is what tells
    // encode_jpeg that the byte count is meaningless. Each later call rewinds the sink and its
    // contents are lost.
    d->overflow = true;
    d->pub.next_output_byte = d->sink;
    d->pub.free_in_buffer = sizeof(d->sink);
    // TRUE tells libjpeg that space is available again; FALSE would suspend the compressor.
    return TRUE;
}

// Nothing to flush, as the bytes are already in the caller's buffer.
void dest_term(j_compress_ptr) {}

// `pub` comes first here too, so that error_exit can reach `jump` from the library's error
// pointer.
struct Error {
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg does not expect this handler to return, so it jumps back to the setjmp in encode_jpeg,
// which cleans up and returns -1.
void error_exit(j_common_ptr c) {
    Error *e = reinterpret_cast<Error *>(c->err);
    char msg[JMSG_LENGTH_MAX];
    (*c->err->format_message)(c, msg);
    printf("%s:libjpeg: %s\n", "VideoEncodeOneFrame", msg);
    longjmp(e->jump, 1);
}

// Drops the library's warnings and trace messages.
void emit_message(j_common_ptr, int) {}

// Encodes one picture into out[0..cap); the byte count, or -1 (error or
// not enough room). Plain C data only between setjmp and longjmp.
long encode_jpeg(const Planes *p, int quality, const uint8_t *app1, size_t app1_len, uint8_t *out,
                 size_t cap) {
    jpeg_compress_struct c;
    Error err;
    Dest dest;
    memset(&dest, 0, sizeof(dest));
    dest.pub.init_destination = dest_init;
    dest.pub.empty_output_buffer = dest_empty;
    dest.pub.term_destination = dest_term;
    dest.buf = out;
    dest.cap = cap;
    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    err.pub.emit_message = emit_message;
    // Armed before the first library call that can fail, since error_exit jumps here.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        return -1;
    }
    jpeg_create_compress(&c);
    c.dest = &dest.pub;
    c.image_width = (JDIMENSION)p->width;
    c.image_height = (JDIMENSION)p->height;
    c.input_components = 3;
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, JCS_YCbCr);
    // The input is already subsampled YCbCr, so libjpeg skips its colour conversion and
    // downsampling. This has to follow jpeg_set_defaults, which resets the flag.
    c.raw_data_in = TRUE;
    // Without a JFIF header the APP1 segment written below comes directly after the start marker,
    // where EXIF readers look for it.
    c.write_JFIF_header = FALSE;
    c.dct_method = JDCT_ISLOW;
    // 2x2 luma against 1x1 chroma means 4:2:0, with 16x16 pixel blocks. That is why each pass
    // below supplies 16 luma rows and 8 rows of each chroma plane.
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 2;
    c.comp_info[1].h_samp_factor = 1;
    c.comp_info[1].v_samp_factor = 1;
    c.comp_info[2].h_samp_factor = 1;
    c.comp_info[2].v_samp_factor = 1;
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // Extra markers are only accepted after jpeg_start_compress and before the first image rows.
    if (app1 != nullptr && app1_len > 0)
        jpeg_write_marker(&c, JPEG_APP0 + 1, app1, (unsigned)app1_len);
    JSAMPROW yrows[16], urows[8], vrows[8];
    JSAMPARRAY planes[3] = {yrows, urows, vrows};
    int ch = (p->height + 1) / 2;
    while (c.next_scanline < c.image_height) {
        int r0 = (int)c.next_scanline;
        for (int i = 0; i < 16; i++) {
            // Rows past the bottom repeat the last one, so the height need not be a multiple of
            // 16. With height 120 the last pass starts at 112, and rows 120 to 127 all point at
            // row 119.
            int r = r0 + i < p->height ? r0 + i : p->height - 1;
            yrows[i] = const_cast<JSAMPROW>(p->y + (size_t)r * p->ystride);
        }
        for (int i = 0; i < 8; i++) {
            // Same clamping for chroma: height 120 has 60 rows, so 60 to 63 point at row 59.
            int r = r0 / 2 + i < ch ? r0 / 2 + i : ch - 1;
            urows[i] = const_cast<JSAMPROW>(p->u + (size_t)r * p->cstride);
            vrows[i] = const_cast<JSAMPROW>(p->v + (size_t)r * p->cstride);
        }
        // Advances next_scanline by 16, which is what ends the loop.
        jpeg_write_raw_data(&c, planes, 16);
    }
    jpeg_finish_compress(&c);
    // Bytes used are the capacity minus what is left, which holds only while the destination never
    // switched to the sink.
    long len = dest.overflow ? -1 : (long)(dest.cap - dest.pub.free_in_buffer);
    jpeg_destroy_compress(&c);
    return len;
}

// Scales the source into `to` (width padded to a multiple of 16 by
// repeating the last column) and describes it.
Planes scaled_planes(VideoEncoder *enc, const uint8_t *y, const uint8_t *u, const uint8_t *v, int w,
                     int h, platform::Yuv420 &to) {
    // Rounds up to whole 16-pixel blocks, because raw input is read in full blocks: 100 becomes
    // 112, while 176 stays 176.
    int pw = (w + 15) / 16 * 16;
    const VencBaseConfig &b = enc->base;
    to.resize(pw, h);
    platform::Yuv420 exact;
    if (pw == w) {
        platform::scale_yuv420(y, u, v, (int)b.src_width, (int)b.src_height, (int)b.stride, to,
                               enc->scaler);
    } else {
        // Scale to the true size first and pad afterwards, so that the extra columns do not
        // stretch the picture.
        exact.resize(w, h);
        platform::scale_yuv420(y, u, v, (int)b.src_width, (int)b.src_height, (int)b.stride, exact,
                               enc->scaler);
        // For w = 100, chroma rows are 50 samples wide and get padded to 56.
        int cw = (w + 1) / 2, pcw = pw / 2, chh = (h + 1) / 2;
        for (int r = 0; r < h; r++) {
            memcpy(&to.y[(size_t)r * pw], &exact.y[(size_t)r * w], (size_t)w);
            memset(&to.y[(size_t)r * pw + w], exact.y[(size_t)r * w + w - 1], (size_t)(pw - w));
        }
        for (int r = 0; r < chh; r++) {
            for (auto plane : {std::make_pair(&to.u, &exact.u), std::make_pair(&to.v, &exact.v)}) {
                std::vector<uint8_t> &dst = *plane.first;
                const std::vector<uint8_t> &src = *plane.second;
                memcpy(&dst[(size_t)r * pcw], &src[(size_t)r * cw], (size_t)cw);
                memset(&dst[(size_t)r * pcw + cw], src[(size_t)r * cw + cw - 1],
                       (size_t)(pcw - cw));
            }
        }
    }
    // The planes point into `to` and last only until it is resized or destroyed. The width given
    // is the true one; only the strides include the padding.
    return Planes{to.y.data(), to.u.data(), to.v.data(), pw, pw / 2, w, h};
}

// ---- memory adapter ---------------------------------------------------------

std::atomic<int> g_mem_users{0};

// Only counts users; the other operations in the table do not depend on the count.
int mem_open(void) {
    g_mem_users++;
    return 0;
}
void mem_close(void) {
    if (g_mem_users > 0) g_mem_users--;
}
// The physical address is dropped here because mem_cpu_to_phy looks it up again from the pointer.
void *mem_palloc(size_t size) {
    uint32_t phys;
    return phys_mem_alloc(size, &phys);
}
void mem_pfree(void *virt) {
    uint32_t phys = phys_mem_to_phys(virt);
    // Zero is taken as "no physical address", and nothing is freed then.
    if (phys != 0) phys_mem_free(phys);
}
uint32_t mem_cpu_to_phy(const void *virt) {
    return phys_mem_to_phys(virt);
}
void *mem_phy_to_cpu(uint32_t phys) {
    return phys_mem_to_virt(phys, 1);
}

// Initialised by position, so the order must match the fields of ScMemOpsS.
ScMemOpsS g_mem_ops = {mem_open, mem_close, mem_palloc, mem_pfree, mem_cpu_to_phy, mem_phy_to_cpu};

}  // namespace

extern "C" {

// Every caller gets the same static table and must not free it.
ScMemOpsS *MemAdapterGetOpsS(void) {
    return &g_mem_ops;
}

VideoEncoder *VideoEncCreate(int codec) {
    if (codec != VENC_CODEC_JPEG) {
        printf("%s:codec %d is not supported\n", "VideoEncCreate", codec);
        return nullptr;
    }
    VideoEncoder *enc = new (std::nothrow) VideoEncoder();
    if (enc == nullptr) return nullptr;
    // Thumbnail size used until the caller sets its own EXIF data.
    enc->exif.thumb_width = 176;
    enc->exif.thumb_height = 144;
    return enc;
}

// Also releases the bitstream and thumbnail buffers, so pointers handed out earlier end here.
void VideoEncDestroy(VideoEncoder *enc) {
    delete enc;
}

// Required before inputs can be queued. Calling it again drops the queued inputs and any unfreed
// picture, while quality, EXIF data and the other parameters are kept.
int VideoEncInit(VideoEncoder *enc, const VencBaseConfig *cfg) {
    if (enc == nullptr || cfg == nullptr) return -1;
    // The stride must be even because the chroma stride is taken as half of it.
    if (cfg->src_width < 16 || cfg->src_height < 16 || cfg->dst_width < 16 ||
        cfg->dst_height < 16 || cfg->src_width > 8192 || cfg->src_height > 8192 ||
        cfg->dst_width > 8192 || cfg->dst_height > 8192 || cfg->stride < cfg->src_width ||
        (cfg->stride % 2) != 0 || cfg->input_format != VENC_PIXEL_YUV420P) {
        printf("%s:invalid configuration %ux%u -> %ux%u\n", "VideoEncInit", cfg->src_width,
               cfg->src_height, cfg->dst_width, cfg->dst_height);
        return -1;
    }
    enc->base = *cfg;
    enc->vbv.assign((size_t)enc->vbv_size, 0);
    enc->inputs.clear();
    enc->have_output = enc->output_taken = false;
    enc->inited = true;
    return 0;
}

// Releases the bitstream buffer but keeps the parameters, so a later VideoEncInit continues with
// them.
int VideoEncUnInit(VideoEncoder *enc) {
    if (enc == nullptr) return -1;
    enc->inited = false;
    enc->inputs.clear();
    enc->have_output = enc->output_taken = false;
    enc->vbv.clear();
    enc->vbv.shrink_to_fit();
    return 0;
}

int VideoEncSetParameter(VideoEncoder *enc, int index, void *param) {
    if (enc == nullptr || param == nullptr) return -1;
    int32_t v = 0;
    // These three take structs. For other indexes `param` is read as an int32_t before the switch,
    // even if the index is then rejected.
    if (index != VENC_PARAM_JPEG_EXIF && index != VENC_PARAM_VBV_INFO &&
        index != VENC_PARAM_BITRATE_RANGE)
        v = *static_cast<const int32_t *>(param);
    switch (index) {
        case VENC_PARAM_BITRATE:
            enc->bitrate = v;
            return 0;
        case VENC_PARAM_FRAME_RATE:
            if (v <= 0) return -1;
            enc->frame_rate = v;
            return 0;
        case VENC_PARAM_VBV_SIZE:
            if (v < 4096 || v > (64 << 20)) return -1;
            enc->vbv_size = v;
            // A pending picture's ptr0 points into `vbv`, so the buffer is not reallocated under
            // it. The new size is then only recorded and applied by the next VideoEncInit.
            if (enc->inited && !enc->have_output) enc->vbv.assign((size_t)v, 0);
            return 0;
        // A query despite the function's name: it fills the caller's struct, and
        // VideoEncGetParameter forwards here.
        case VENC_PARAM_VBV_INFO: {
            auto *info = static_cast<VencVbvInfo *>(param);
            info->vbv_size = (uint32_t)enc->vbv_size;
            info->coded_size = enc->have_output ? enc->output.size0 : 0;
            info->start = enc->vbv.empty() ? nullptr : enc->vbv.data();
            return 0;
        }
        case VENC_PARAM_JPEG_QUALITY:
            if (v < 1 || v > 100) return -1;
            enc->quality = v;
            return 0;
        case VENC_PARAM_JPEG_EXIF: {
            // Works on a copy, so a rejected thumbnail size leaves both the caller's struct and
            // the stored settings untouched.
            VencExifInfo info = *static_cast<const VencExifInfo *>(param);
            // Strings stay inside their fields whatever the caller left there.
            info.camera_make[sizeof(info.camera_make) - 1] = '\0';
            info.camera_model[sizeof(info.camera_model) - 1] = '\0';
            info.date_time[sizeof(info.date_time) - 1] = '\0';
            info.gps_processing_method[sizeof(info.gps_processing_method) - 1] = '\0';
            if (info.thumb_width < 16 || info.thumb_height < 16 || info.thumb_width > 1024 ||
                info.thumb_height > 1024)
                return -1;
            // The caller's thumbnail pointer is not kept; the thumbnail is made during encoding
            // and reported from `enc->thumb`.
            info.thumb_data = nullptr;
            info.thumb_length = 0;
            enc->exif = info;
            enc->thumb.clear();
            return 0;
        }
        case VENC_PARAM_JPEG_ENC_MODE:
            if (v != 0 && v != 1) return -1;
            enc->enc_mode = v;
            return 0;
        case VENC_PARAM_BITRATE_RANGE:
            enc->range = *static_cast<const VencBitrateRange *>(param);
            return 0;
        default:
            return -1;
    }
}

int VideoEncGetParameter(VideoEncoder *enc, int index, void *param) {
    if (enc == nullptr || param == nullptr) return -1;
    switch (index) {
        case VENC_PARAM_JPEG_EXIF: {
            VencExifInfo *info = static_cast<VencExifInfo *>(param);
            *info = enc->exif;
            // Points into the encoder's own storage, so it is valid only until the next encode or
            // EXIF change.
            info->thumb_data = enc->thumb.empty() ? nullptr : enc->thumb.data();
            info->thumb_length = (uint32_t)enc->thumb.size();
            return 0;
        }
        case VENC_PARAM_JPEG_QUALITY:
            *static_cast<int32_t *>(param) = enc->quality;
            return 0;
        case VENC_PARAM_JPEG_ENC_MODE:
            *static_cast<int32_t *>(param) = enc->enc_mode;
            return 0;
        case VENC_PARAM_VBV_SIZE:
            *static_cast<int32_t *>(param) = enc->vbv_size;
            return 0;
        case VENC_PARAM_VBV_INFO:
            return VideoEncSetParameter(enc, index, param);
        default:
            return -1;
    }
}

// Queues a copy of the descriptor, not the pixels. The frame memory it refers to must stay intact
// until the picture has been encoded. A fifth entry is refused.
int AddOneInputBuffer(VideoEncoder *enc, VencInputBuffer *buffer) {
    if (enc == nullptr || buffer == nullptr || !enc->inited) return -1;
    if ((int)enc->inputs.size() >= kMaxInputs) return -1;
    enc->inputs.push_back(*buffer);
    return 0;
}

// Encodes the oldest queued input into `vbv`. The input stays at the front of the queue on success
// and on failure, until AlreadyUsedInputBuffer removes it; calling again before that would encode
// the same input.
int VideoEncodeOneFrame(VideoEncoder *enc) {
    if (enc == nullptr || !enc->inited || enc->inputs.empty()) return -1;
    if (enc->have_output) {
        printf("%s:the last picture was not freed\n", "VideoEncodeOneFrame");
        return -1;
    }
    const VencBaseConfig &b = enc->base;
    const VencInputBuffer &in = enc->inputs.front();
    size_t ysize = (size_t)b.stride * b.src_height;
    // One chroma plane: stride 640 and height 480 give 320 * 240 = 76800 bytes. V directly follows
    // U, so the lookup below asks for twice this size.
    size_t csize = (size_t)(b.stride / 2) * ((b.src_height + 1) / 2);
    const uint8_t *y = static_cast<const uint8_t *>(phys_mem_to_virt(in.addr_phy_y, ysize));
    const uint8_t *u = static_cast<const uint8_t *>(phys_mem_to_virt(in.addr_phy_c, 2 * csize));
    if (y == nullptr || u == nullptr) {
        printf("%s:physical address 0x%08x/0x%08x outside the frame memory\n",
               "VideoEncodeOneFrame", in.addr_phy_y, in.addr_phy_c);
        return -1;
    }
    const uint8_t *v = u + csize;

    enc->thumb.clear();
    // Mode 0 embeds a thumbnail; mode 1 skips it, but the EXIF segment is written either way.
    if (enc->enc_mode == 0) {
        // The thumbnail must fit the APP1 segment with the rest of the
        // EXIF data: lower the quality until it does.
        std::vector<uint8_t> bare =
            platform::exif_build(enc->exif, b.dst_width, b.dst_height, nullptr, 0);
        // Space left in APP1 once the EXIF data without a thumbnail is counted, less 64 bytes of
        // slack.
        size_t room = platform::kApp1Max - bare.size() - 64;
        Planes tp = scaled_planes(enc, y, u, v, (int)enc->exif.thumb_width,
                                  (int)enc->exif.thumb_height, enc->small);
        enc->thumb_work.resize(room);
        long n = -1;
        // Quality 90 is tried as 90, 75, 60, 45, 30 and 15, stopping at the first result that fits
        // in `room`.
        for (int q = enc->quality; q >= 10 && n < 0; q -= 15)
            n = encode_jpeg(&tp, q, nullptr, 0, enc->thumb_work.data(), room);
        if (n < 0) {
            printf("%s:thumbnail does not fit the EXIF segment\n", "VideoEncodeOneFrame");
            return -1;
        }
        enc->thumb.assign(enc->thumb_work.begin(), enc->thumb_work.begin() + n);
    }
    std::vector<uint8_t> app1 =
        platform::exif_build(enc->exif, b.dst_width, b.dst_height,
                             enc->thumb.empty() ? nullptr : enc->thumb.data(), enc->thumb.size());
    Planes mp;
    // Without scaling, and with a width of whole 16-pixel blocks, the encoder reads the frame
    // memory directly. Other widths need the padded copy even at equal size; the height does not
    // matter, as encode_jpeg repeats the last row.
    if (b.src_width == b.dst_width && b.src_height == b.dst_height && b.dst_width % 16 == 0) {
        mp = Planes{y, u, v, (int)b.stride, (int)b.stride / 2, (int)b.dst_width, (int)b.dst_height};
    } else {
        mp = scaled_planes(enc, y, u, v, (int)b.dst_width, (int)b.dst_height, enc->scaled);
    }
    long n =
        encode_jpeg(&mp, enc->quality, app1.data(), app1.size(), enc->vbv.data(), enc->vbv.size());
    if (n < 0) {
        printf("%s:picture does not fit the bitstream buffer (%zu bytes)\n", "VideoEncodeOneFrame",
               enc->vbv.size());
        // Otherwise VideoEncGetParameter would report a thumbnail for a picture that was never
        // produced.
        enc->thumb.clear();
        return -1;
    }
    enc->output = VencOutputBuffer{};
    // Only successful pictures use up an id; FreeOneBitStreamFrame checks it.
    enc->output.id = enc->next_id++;
    enc->output.pts = in.pts;
    enc->output.size0 = (uint32_t)n;
    // No copy is made, so the caller must finish reading before freeing the frame, after which the
    // next encode may overwrite these bytes.
    enc->output.ptr0 = enc->vbv.data();
    enc->have_output = true;
    enc->output_taken = false;
    return 0;
}

// Removes the oldest input. `buffer` must be non-null, but its contents are neither read nor
// written.
int AlreadyUsedInputBuffer(VideoEncoder *enc, VencInputBuffer *buffer) {
    if (enc == nullptr || buffer == nullptr || enc->inputs.empty()) return -1;
    enc->inputs.pop_front();
    return 0;
}

// Hands each picture out once; a second call fails until another picture has been encoded.
int GetOneBitstreamFrame(VideoEncoder *enc, VencOutputBuffer *frame) {
    if (enc == nullptr || frame == nullptr || !enc->have_output || enc->output_taken) return -1;
    *frame = enc->output;
    enc->output_taken = true;
    return 0;
}

int FreeOneBitStreamFrame(VideoEncoder *enc, VencOutputBuffer *frame) {
    // The picture must have been got first, and the id must be that of the current output, so a
    // stale frame cannot release a newer one.
    if (enc == nullptr || frame == nullptr || !enc->output_taken || frame->id != enc->output.id)
        return -1;
    enc->have_output = enc->output_taken = false;
    return 0;
}

}  // extern "C"
