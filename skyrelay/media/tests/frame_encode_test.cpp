// The frame encode registry and the H.264 object: camera frames of the
// simulated device through the object into an Annex-B file, read back by
// ffprobe and decoded by ffmpeg.
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "media/camera.h"
#include "media/camera_internal.h"
#include "media/frame_encode.h"
#include "test_root.h"
#include "platform/vcam.h"

namespace {

// Collects what the command prints to stdout; stderr is captured only if the command itself adds
// 2>&1. A failing command gets a trailer with its pclose status, so it can't equal the expected
// text. That is a wait status, not the plain exit code: exit 1 shows as [exit 256].
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (rc != 0) out += "\n[exit " + std::to_string(rc) + "]";
    return out;
}

// At namespace scope because the registry hands back this very address, so the object has to
// outlive its registration.
frame_encode_context_t fake_a{};

}  // namespace

TEST(FrameEncodeRegistry, LookupRegisterAndUnregister) {
    ASSERT_EQ(frame_encode_init(), 0);
    EXPECT_EQ(frame_encode_context_get(FRAME_ENCODE_H264), &h264_frame_encode_context);
    EXPECT_EQ(frame_encode_context_get(FRAME_ENCODE_JPEG), &jpeg_frame_encode_context);
    EXPECT_EQ(frame_encode_context_get(2), nullptr);
    EXPECT_EQ(frame_encode_context_register(nullptr), -1);
    EXPECT_EQ(frame_encode_create(nullptr), nullptr);
    EXPECT_EQ(frame_encode_config(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(frame_encode_get_thumbnail(&h264_frame_encode_context, nullptr, nullptr), -1)
        << "empty slot";
    EXPECT_EQ(frame_encode_get_head_info(&jpeg_frame_encode_context, nullptr, nullptr), -1)
        << "empty slot";
    // Lookup goes by codec_type, so the code is set before the context is registered and looked up
    // as 7.
    fake_a.codec_type = 7;
    ASSERT_EQ(frame_encode_context_register(&fake_a), 0);
    // Unregistering the head keeps the rest, in order.
    ASSERT_EQ(frame_encode_context_unregister(&h264_frame_encode_context), 0);
    EXPECT_EQ(frame_encode_context_get(FRAME_ENCODE_H264), nullptr);
    EXPECT_EQ(frame_encode_context_get(FRAME_ENCODE_JPEG), &jpeg_frame_encode_context);
    EXPECT_EQ(frame_encode_context_get(7), &fake_a);
    ASSERT_EQ(frame_encode_context_unregister(&fake_a), 0);
    EXPECT_EQ(frame_encode_context_get(7), nullptr);
    EXPECT_EQ(frame_encode_context_get(FRAME_ENCODE_JPEG), &jpeg_frame_encode_context);
    // Uninit empties the registry, so a test that looks contexts up has to call
    // frame_encode_init() again first.
    frame_encode_uninit();
    EXPECT_EQ(frame_encode_context_get(FRAME_ENCODE_JPEG), nullptr);
}

// An object handed to the other codec is refused like a null one, in
// every slot; each codec still takes its own object.
TEST(FrameEncodeObjects, EachCodecRefusesTheOthersObject) {
    // The contexts are used directly, with no registry lookup, so this test needs no
    // frame_encode_init().
    frame_encode_context_t *h264 = &h264_frame_encode_context;
    frame_encode_context_t *jpeg = &jpeg_frame_encode_context;
    FRM_OBJ *h = frame_encode_create(h264);
    FRM_OBJ *j = frame_encode_create(jpeg);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(j, nullptr);
    EXPECT_EQ(h->codec_type, FRAME_ENCODE_H264);
    EXPECT_EQ(j->codec_type, FRAME_ENCODE_JPEG);
    // Filled with plausible values so that the refusal below is down to the object's codec, not to
    // an empty configuration.
    frame_encode_config_t cfg{};
    cfg.src_width = cfg.dst_width = 320;
    cfg.src_height = cfg.dst_height = 240;
    cfg.bitrate = 1000000;
    cfg.frame_rate = 30;
    cfg.rate_word = 30;
    cfg.last_word = 10;
    frame_encode_vbv_info vbv{};
    frm_out_info out{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(frame_encode_config(h264, j, &cfg), -1);
    EXPECT_EQ(frame_encode_get_vbvsize(h264, j, &vbv), -1);
    EXPECT_EQ(frame_encode_get_frame(h264, j, &out), -1);
    // A refused destroy must leave the object alone: both objects are still destroyed by their own
    // codec at the end.
    EXPECT_EQ(frame_encode_destroy(h264, j), -1);
    EXPECT_EQ(frame_encode_get_vbvsize(jpeg, h, &vbv), -1);
    EXPECT_EQ(frame_encode_get_frame(jpeg, h, &out), -1);
    EXPECT_EQ(frame_encode_destroy(jpeg, h), -1);
    // Refusals are reported on stdout. One message from each codec is enough to show that both
    // check the object.
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_NE(said.find("h264_config_obj:invalid FRM_OBJ pointer"), std::string::npos) << said;
    EXPECT_NE(said.find("jpeg_destroy_obj:invalid FRM_OBJ pointer"), std::string::npos) << said;
    EXPECT_EQ(frame_encode_destroy(h264, h), 0);
    EXPECT_EQ(frame_encode_destroy(jpeg, j), 0);
}

// A photo as the photo action makes it: still frame, EXIF strings,
// thumbnail through slot 11, default bitstream buffer.
TEST(FrameEncodeJpeg, StillFrameToPhotoWithThumbnail) {
    // An empty node file gives the simulated device no fault to act out.
    std::ofstream(test_root::path("/dev/video0")) << "";
    camera_device_t *cam = camera_dev_register(0);
    ASSERT_NE(cam, nullptr);
    camera_set_defaults(cam);
    // A still capture needs neither the manager thread nor a running video stream; the frame is
    // there when the call returns.
    ASSERT_EQ(camera_take_picture_start(cam), 0);
    camera_frame_t still{};
    ASSERT_EQ(camera_last_frame(cam, &still), 0);

    ASSERT_EQ(frame_encode_init(), 0);
    frame_encode_context_t *ctx = frame_encode_context_get(FRAME_ENCODE_JPEG);
    FRM_OBJ *obj = frame_encode_create(ctx);
    ASSERT_NE(obj, nullptr);
    frame_encode_config_t cfg{};
    cfg.src_width = cfg.dst_width = 3264;
    cfg.src_height = cfg.dst_height = 2448;
    cfg.thumb_enable = 1;
    cfg.thumb_width = 320;
    cfg.thumb_height = 240;
    cfg.exif_make = "QUORVANIX";
    cfg.exif_model = "VX210";
    cfg.exif_datetime = "2026:12:18 16:40:05";
    ASSERT_EQ(frame_encode_config(ctx, obj, &cfg), 0);
    frame_encode_vbv_info vbv{};
    ASSERT_EQ(frame_encode_get_vbvsize(ctx, obj, &vbv), 0);
    EXPECT_EQ(vbv.vbv_size, 0x400000u) << "word 7 = 0 means 4 MiB";
    // The encoder is given the physical address of the camera's own buffer, so the still buffers
    // stay mapped until the encoder object is destroyed.
    ASSERT_EQ(frame_encode_input_by_phy(ctx, obj, still.phys_addr), 0);
    frm_out_info thumb{}, photo{};
    ASSERT_EQ(frame_encode_get_thumbnail(ctx, obj, &thumb), 0);
    ASSERT_GT(thumb.size0, 1000u);
    ASSERT_EQ(frame_encode_get_frame(ctx, obj, &photo), 0);
    // The whole photo is in the first piece, which is why copying data0 alone is enough below.
    EXPECT_EQ(photo.size1, 0u);
    // Both results are copied while the frame is still held, since the pointers lead into the
    // encoder's memory and the checks on the file run after the object is gone.
    std::string jpeg(reinterpret_cast<char *>(photo.data0), photo.size0);
    std::string t(reinterpret_cast<char *>(thumb.data0), thumb.size0);
    EXPECT_NE(jpeg.find(t), std::string::npos) << "the thumbnail is the embedded one";
    EXPECT_NE(jpeg.find("QUORVANIX"), std::string::npos);
    EXPECT_EQ(frame_encode_put_frame(ctx, obj), 0);
    EXPECT_EQ(frame_encode_put_frame(ctx, obj), -1) << "put back once";
    EXPECT_EQ(frame_encode_destroy(ctx, obj), 0);
    EXPECT_EQ(camera_buf_unmap(cam), 0);
    camera_registry_reset();
    frame_encode_uninit();

    std::string path = test_root::path("/tmp/photo.jpg");
    // The temporary stream closes at the end of this statement, so the photo is completely on disk
    // before exiftool opens it.
    std::ofstream(path, std::ios::binary) << jpeg;
    // With -s3 exiftool prints bare values, one per line in the order asked. The thumbnail length
    // in the EXIF data must match the size the thumbnail slot reported.
    EXPECT_EQ(run("exiftool -s3 -Make -Model -ImageSize -ThumbnailLength '" + path + "'"),
              "QUORVANIX\nVX210\n3264x2448\n" + std::to_string(thumb.size0) + "\n");
}

TEST(FrameEncodeH264, CameraFramesBecomeADecodableAnnexBStream) {
    std::ofstream(test_root::path("/dev/video0")) << "";
    camera_device_t *cam = camera_dev_register(0);
    ASSERT_NE(cam, nullptr);
    camera_set_defaults(cam);
    // Unlike the still capture, video frames reach waiting consumers through the manager, so it
    // has to run before the first wait.
    ASSERT_EQ(camera_mgr_start(), 0);
    ASSERT_EQ(camera_dev_start(cam), 0);

    ASSERT_EQ(frame_encode_init(), 0);
    frame_encode_context_t *ctx = frame_encode_context_get(FRAME_ENCODE_H264);
    FRM_OBJ *obj = frame_encode_create(ctx);
    ASSERT_NE(obj, nullptr);
    frame_encode_config_t cfg{};
    cfg.src_width = cam->video_width;
    // Rounds the height up to a multiple of 16, the size of an H.264 macroblock: 1080 becomes 1095
    // / 16 * 16 = 1088, while 720 stays 720.
    cfg.src_height = (cam->video_height + 15) / 16 * 16;
    cfg.dst_width = 1280;
    cfg.dst_height = 720;
    cfg.bitrate = 2621440;
    cfg.frame_rate = cam->video_fps;
    cfg.vbv_size = 0x100000;
    cfg.rate_word = cam->video_fps;
    cfg.last_word = 10;
    ASSERT_EQ(frame_encode_config(ctx, obj, &cfg), 0);
    frame_encode_head_info head{};
    ASSERT_EQ(frame_encode_get_head_info(ctx, obj, &head), 0);
    ASSERT_GT(head.length, 8);

    std::string path = test_root::path("/tmp/live.h264");
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // The stream header goes in once, ahead of all frames, because a decoder needs the parameter
    // sets before the first picture.
    fwrite(head.data, 1, (size_t)head.length, f);
    const int kFrames = 45;
    for (int i = 0; i < kFrames; i++) {
        camera_frame_t frame{};
        // Waits for the next frame to arrive, so frames that come while the previous one is being
        // encoded are skipped.
        ASSERT_EQ(camera_wait_frame(cam, &frame), 0);
        ASSERT_EQ(frame_encode_input_by_phy(ctx, obj, frame.phys_addr), 0);
        frm_out_info out{};
        ASSERT_EQ(frame_encode_get_frame(ctx, obj, &out), 0);
        EXPECT_EQ(out.reserved, 0u);
        fwrite(out.data0, 1, out.size0, f);
        // A frame may come in two pieces. The second must directly follow the first, or the
        // picture would be cut short in the file.
        if (out.size1 > 0) fwrite(out.data1, 1, out.size1, f);
        // Each frame is given back before the next one is requested, and only after its bytes have
        // been written.
        ASSERT_EQ(frame_encode_put_frame(ctx, obj), 0);
    }
    // Closing flushes the buffered tail, without which ffprobe could count too few frames.
    fclose(f);
    h264_params p{};
    // The flags name the fields that are filled in. The call comes after the last frame, so it
    // leaves the file untouched and only its return code is tested.
    p.flags = H264_PARAM_BITRATE | H264_PARAM_FORCE_IFRAME;
    p.bitrate = 1000000;
    p.force_iframe = 1;
    EXPECT_EQ(frame_encode_set_params(ctx, obj, &p), 0);
    EXPECT_EQ(frame_encode_destroy(ctx, obj), 0);
    EXPECT_EQ(camera_dev_stop(cam), 0);
    camera_registry_reset();
    frame_encode_uninit();

    std::string probe =
        run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
            "stream=codec_name,width,height,nb_read_frames,has_b_frames -of csv=p=0 '" +
            path + "'");
    // ffprobe prints fields in its own order, not the requested one: has_b_frames (0) comes before
    // the frame count (45).
    EXPECT_EQ(probe, "h264,1280,720,0," + std::to_string(kFrames) + "\n");
    // Decoder complaints go to stderr, so 2>&1 brings them into the result; an empty string means
    // no message and a zero exit status.
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1"), "");

    // The counters drawn by the camera read back from the decoded picture in order.
    std::string raw = test_root::path("/tmp/live.gray");
    ASSERT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "' -f rawvideo -pix_fmt gray -y '" +
                  raw + "' 2>&1"),
              "");
    std::ifstream in(raw, std::ios::binary);
    // Gray output has one byte per pixel, so a picture is exactly 1280 * 720 = 921600 bytes and
    // each read takes one. A short read at the end fails and adds no counter.
    std::vector<uint8_t> y(1280 * 720);
    std::vector<int> counters;
    while (in.read(reinterpret_cast<char *>(y.data()), (std::streamsize)y.size()))
        counters.push_back(vcam_read_counter(y.data(), 1280, 720, 1280));
    ASSERT_EQ(counters.size(), (size_t)kFrames);
    for (size_t i = 0; i < counters.size(); i++) {
        ASSERT_GE(counters[i], 0) << i;
        if (i > 0) {
            // Strictly rising, not rising by one: skipped camera frames leave gaps, but a repeated
            // or reordered picture fails.
            EXPECT_GT(counters[i], counters[i - 1]) << i;
        }
    }
}
