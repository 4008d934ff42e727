// EXIF APP1 segment of the JPEG stand-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/vencoder.h"

namespace platform {

// Largest APP1 payload a JPEG marker can carry.
constexpr size_t kApp1Max = 65533;

// The APP1 payload ("Exif\0\0" and a little-endian TIFF structure): IFD0
// with make, model and date, the EXIF IFD with the exposure fields and the
// picture size, the GPS IFD when enabled, and IFD1 with the thumbnail when
// `thumb_len` is non-zero.
std::vector<uint8_t> exif_build(const VencExifInfo &info, uint32_t width, uint32_t height,
                                const uint8_t *thumb, size_t thumb_len);

}  // namespace platform
