/*
 * Serialises camera, exposure, position and thumbnail data into an Exif payload. Each directory is
 * first collected in memory as an Ifd, with zero placeholders where it must point at something
 * placed later. Once the entries are complete, the directory sizes give the offsets, the
 * placeholders are patched, and the directories are written out in the same order in which the
 * offsets were added up. An entry added after that sizing, or a changed write order, would make
 * the stored offsets wrong.
 */
#include "exif.h"

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>

namespace platform {

namespace {

// TIFF field type codes. Type and count together tell a reader how long a value is, and so whether
// the entry holds the value itself or an offset to it.
enum Type : uint16_t {
    BYTE = 1,
    ASCII = 2,
    SHORT = 3,
    LONG = 4,
    RATIONAL = 5,
    UNDEFINED = 7,
    SRATIONAL = 10
};

// One directory entry before layout. `count` is in units of the type, not bytes: three rationals
// have count 3 and 24 bytes of data.
struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    std::vector<uint8_t> data;  // little-endian value bytes
};

// Low byte first, as the "II" mark at the start of the TIFF block announces; put32 does the same.
void put16(std::vector<uint8_t> &v, uint16_t x) {
    v.push_back((uint8_t)x);
    v.push_back((uint8_t)(x >> 8));
}

void put32(std::vector<uint8_t> &v, uint32_t x) {
    for (int i = 0; i < 4; i++) v.push_back((uint8_t)(x >> (8 * i)));
}

// Text of a fixed field, up to its terminator or its end.
std::string field_text(const char *field, size_t size) {
    size_t n = 0;
    while (n < size && field[n] != '\0') n++;
    return std::string(field, n);
}

struct Ifd {
    std::vector<Entry> entries;

    void ascii(uint16_t tag, const std::string &s) {
        // The count includes the terminating zero, so "abc" has count 4 and still fits inside the
        // entry.
        Entry e{tag, ASCII, (uint32_t)s.size() + 1, {}};
        e.data.assign(s.begin(), s.end());
        e.data.push_back(0);
        add(e);
    }
    void bytes(uint16_t tag, uint16_t type, const void *p, size_t n) {
        // The byte length doubles as the count, so this suits only types with one-byte units, such
        // as BYTE and UNDEFINED.
        Entry e{tag, type, (uint32_t)n, {}};
        const uint8_t *b = static_cast<const uint8_t *>(p);
        e.data.assign(b, b + n);
        add(e);
    }
    void shorts(uint16_t tag, uint16_t v) {
        Entry e{tag, SHORT, 1, {}};
        put16(e.data, v);
        add(e);
    }
    void longs(uint16_t tag, uint32_t v) {
        Entry e{tag, LONG, 1, {}};
        put32(e.data, v);
        add(e);
    }
    void rationals(uint16_t tag, std::initializer_list<VencRational> rs) {
        Entry e{tag, RATIONAL, (uint32_t)rs.size(), {}};
        for (const VencRational &r : rs) {
            put32(e.data, r.num);
            put32(e.data, r.den);
        }
        add(e);
    }
    void srational(uint16_t tag, VencSRational r) {
        Entry e{tag, SRATIONAL, 1, {}};
        // The casts keep the two's complement bits: -1/3 is stored as FF FF FF FF 03 00 00 00.
        put32(e.data, (uint32_t)r.num);
        put32(e.data, (uint32_t)r.den);
        add(e);
    }
    void add(const Entry &e) {
        // Entries stay sorted by tag, as TIFF requires.
        auto it = entries.begin();
        while (it != entries.end() && it->tag < e.tag) ++it;
        entries.insert(it, e);
    }
    // The pointer goes into the vector, so it holds only until the next add.
    Entry *find(uint16_t tag) {
        for (auto &e : entries)
            if (e.tag == tag) return &e;
        return nullptr;
    }
    // Replaces four bytes with four, so size() and offsets already worked out from it stay valid.
    // A tag that is not present is ignored.
    void set_long(uint16_t tag, uint32_t v) {
        Entry *e = find(tag);
        if (e == nullptr) return;
        e->data.clear();
        put32(e->data, v);
    }
    static size_t padded(size_t n) { return (n + 1) & ~(size_t)1; }
    // Must agree byte for byte with write(): a 2-byte entry count, 12 bytes per entry, a 4-byte
    // link to the next directory, then the values longer than four bytes. One entry with a single
    // rational takes 2 + 12 + 4 + 8 = 26 bytes.
    size_t size() const {
        size_t n = 2 + 12 * entries.size() + 4;
        for (const auto &e : entries)
            if (e.data.size() > 4) n += padded(e.data.size());
        return n;
    }
    // Appends the IFD, placed at TIFF offset `at`, and its out-of-line values.
    void write(std::vector<uint8_t> &out, uint32_t at, uint32_t next) const {
        // Long values are held back here because they follow the whole entry table and the link,
        // while their offsets are needed as the table is written.
        std::vector<uint8_t> values;
        uint32_t value_at = at + 2 + 12 * (uint32_t)entries.size() + 4;
        put16(out, (uint16_t)entries.size());
        for (const auto &e : entries) {
            put16(out, e.tag);
            put16(out, e.type);
            put32(out, e.count);
            if (e.data.size() <= 4) {
                std::vector<uint8_t> inl = e.data;
                // Short values sit in the first bytes of the 4-byte slot, with zeros after them.
                inl.resize(4, 0);
                out.insert(out.end(), inl.begin(), inl.end());
            } else {
                put32(out, value_at + (uint32_t)values.size());
                values.insert(values.end(), e.data.begin(), e.data.end());
                // Keeps the next value on an even offset and matches the rounding in size().
                if (values.size() % 2) values.push_back(0);
            }
        }
        put32(out, next);
        out.insert(out.end(), values.begin(), values.end());
    }
};

// Degrees as degrees, minutes and seconds (hundredths of a second).
void dms(double value, VencRational out[3]) {
    // The sign is dropped here and carried by the N/S or E/W entry. 47.5125 gives 47/1, 30/1 and
    // 4500/100, that is 45.00 seconds.
    double v = std::fabs(value);
    uint32_t d = (uint32_t)v;
    double mf = (v - d) * 60.0;
    uint32_t m = (uint32_t)mf;
    double s = (mf - m) * 60.0;
    out[0] = {d, 1};
    out[1] = {m, 1};
    out[2] = {(uint32_t)std::lround(s * 100.0), 100};
}

VencRational altitude_rational(double alt) {
    return {(uint32_t)std::lround(std::fabs(alt) * 100.0), 100};
}

}  // namespace

std::vector<uint8_t> exif_build(const VencExifInfo &info, uint32_t width, uint32_t height,
                                const uint8_t *thumb, size_t thumb_len) {
    const VencRational res72 = {72, 1};
    std::string date = field_text(info.date_time, sizeof(info.date_time));

    Ifd ifd0;
    ifd0.ascii(0x010F, field_text(info.camera_make, sizeof(info.camera_make)));
    ifd0.ascii(0x0110, field_text(info.camera_model, sizeof(info.camera_model)));
    // The record's 0 (as captured) is TIFF's 1 (top-left).
    uint16_t orientation =
        info.orientation >= 1 && info.orientation <= 8 ? (uint16_t)info.orientation : 1;
    ifd0.shorts(0x0112, orientation);
    ifd0.rationals(0x011A, {res72});
    ifd0.rationals(0x011B, {res72});
    ifd0.shorts(0x0128, 2);  // inches
    ifd0.ascii(0x0132, date);
    ifd0.shorts(0x0213, 1);  // centred chroma
    ifd0.longs(0x8769, 0);   // EXIF IFD, placed below
    if (info.gps_enable) ifd0.longs(0x8825, 0);

    Ifd exif;
    // A zero denominator marks a value as absent, and its entry is left out; the other optional
    // rationals below follow the same rule.
    if (info.exposure_time.den != 0) exif.rationals(0x829A, {info.exposure_time});
    if (info.f_number.den != 0) exif.rationals(0x829D, {info.f_number});
    exif.shorts(0x8827, info.iso_speed);
    exif.bytes(0x9000, UNDEFINED, "0230", 4);
    exif.ascii(0x9003, date);
    exif.ascii(0x9004, date);
    const uint8_t components[4] = {1, 2, 3, 0};
    exif.bytes(0x9101, UNDEFINED, components, 4);
    if (info.shutter_speed.den != 0) exif.srational(0x9201, info.shutter_speed);
    if (info.exposure_bias.den != 0) exif.srational(0x9204, info.exposure_bias);
    exif.shorts(0x9207, info.metering_mode);
    exif.shorts(0x9209, info.flash);
    if (info.focal_length.den != 0) exif.rationals(0x920A, {info.focal_length});
    exif.bytes(0xA000, UNDEFINED, "0100", 4);
    exif.shorts(0xA001, 1);  // sRGB
    exif.longs(0xA002, width);
    exif.longs(0xA003, height);
    exif.shorts(0xA402, info.exposure_mode);
    exif.shorts(0xA403, info.white_balance);
    if (info.digital_zoom.den != 0) exif.rationals(0xA404, {info.digital_zoom});

    Ifd gps;
    if (info.gps_enable) {
        const uint8_t version[4] = {2, 3, 0, 0};
        gps.bytes(0x0000, BYTE, version, 4);
        VencRational lat[3], lon[3];
        dms(info.gps_latitude, lat);
        dms(info.gps_longitude, lon);
        gps.ascii(0x0001, info.gps_latitude < 0 ? "S" : "N");
        gps.rationals(0x0002, {lat[0], lat[1], lat[2]});
        gps.ascii(0x0003, info.gps_longitude < 0 ? "W" : "E");
        gps.rationals(0x0004, {lon[0], lon[1], lon[2]});
        // The altitude rational is unsigned, so this flag carries the sign: -12.34 m becomes flag
        // 1 and 1234/100.
        const uint8_t below = info.gps_altitude < 0 ? 1 : 0;
        gps.bytes(0x0005, BYTE, &below, 1);
        gps.rationals(0x0006, {altitude_rational(info.gps_altitude)});
        if (info.gps_timestamp > 0) {
            time_t t = (time_t)info.gps_timestamp;
            struct tm tm;
            // Time and date are both taken in UTC: 86400 gives 0/1, 0/1, 0/1 and "1970:01:02".
            gmtime_r(&t, &tm);
            gps.rationals(
                0x0007,
                {{(uint32_t)tm.tm_hour, 1}, {(uint32_t)tm.tm_min, 1}, {(uint32_t)tm.tm_sec, 1}});
            char day[48];
            snprintf(day, sizeof(day), "%04d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday);
            gps.ascii(0x001D, day);
        }
        std::string method =
            field_text(info.gps_processing_method, sizeof(info.gps_processing_method));
        // The text follows an eight-byte character code and has no terminator; its length comes
        // from the entry count.
        std::vector<uint8_t> m = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
        m.insert(m.end(), method.begin(), method.end());
        gps.bytes(0x001B, UNDEFINED, m.data(), m.size());
    }

    Ifd ifd1;
    if (thumb_len > 0) {
        ifd1.shorts(0x0103, 6);  // JPEG
        ifd1.rationals(0x011A, {res72});
        ifd1.rationals(0x011B, {res72});
        ifd1.shorts(0x0128, 2);
        ifd1.longs(0x0201, 0);  // thumbnail offset, set below
        ifd1.longs(0x0202, (uint32_t)thumb_len);
    }

    // Offsets count from the "II" mark, not from the "Exif" prefix, and the first directory
    // follows the 8-byte TIFF header.
    uint32_t at0 = 8;
    uint32_t at_exif = at0 + (uint32_t)ifd0.size();
    uint32_t at_gps = at_exif + (uint32_t)exif.size();
    // Even an empty Ifd has a size of 6, so the GPS one must not be counted when it is not
    // written.
    uint32_t at1 = at_gps + (info.gps_enable ? (uint32_t)gps.size() : 0);
    // IFD1 holds six entries, two of them rationals, so the thumbnail starts 2 + 72 + 4 + 16 = 94
    // bytes after at1.
    uint32_t at_thumb = at1 + (uint32_t)ifd1.size();
    ifd0.set_long(0x8769, at_exif);
    // Does nothing when GPS is off, as the entry was never added.
    ifd0.set_long(0x8825, at_gps);
    ifd1.set_long(0x0201, at_thumb);

    std::vector<uint8_t> out = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<uint8_t> tiff = {'I', 'I', 42, 0};
    put32(tiff, at0);
    // Only IFD0 links onward, to the thumbnail directory; the EXIF and GPS directories are reached
    // through their pointer entries and end with a zero link.
    ifd0.write(tiff, at0, thumb_len > 0 ? at1 : 0);
    exif.write(tiff, at_exif, 0);
    if (info.gps_enable) gps.write(tiff, at_gps, 0);
    if (thumb_len > 0) {
        ifd1.write(tiff, at1, 0);
        tiff.insert(tiff.end(), thumb, thumb + thumb_len);
    }
    out.insert(out.end(), tiff.begin(), tiff.end());
    return out;
}

}  // namespace platform
