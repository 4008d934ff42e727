"""libstillshot pictures checked with exiftool and ffmpeg: EXIF make, model,
date and GPS, the embedded thumbnail against the returned one, the
validator, and the picture's own pixels (the test frame's counter)."""

import json
import os
import subprocess

import drone_harness as h

WIDTH, HEIGHT = 3264, 2448


def exif(path, *args):
    out = subprocess.run(["exiftool", "-j", "-n", "-a", "-G1", *args, path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)[0]


def decoded_luma(path, w, h):
    return subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo",
                           "-pix_fmt", "gray", "-"], check=True, capture_output=True).stdout


def read_counter(y, w, h):
    """The 16 grey cells of the test frame's top band, most significant bit left."""
    band = h // 8
    value = 0
    for c in range(16):
        x = (2 * c + 1) * w // 32
        v = y[(band // 2) * w + x]
        assert v > 170 or v < 80, "cell %d is grey (%d)" % (c, v)
        value = value << 1 | (1 if v > 170 else 0)
    return value


class StillshotExif(h.TestCase):
    def encode(self, *args):
        photo, thumb = self.root.p("/tmp/photo.jpg"), self.root.p("/tmp/thumb.jpg")
        proc = self.root.run("stillshot_encode", photo, thumb, str(WIDTH), str(HEIGHT), *args)
        self.assertEqual(proc.rc, 0, proc.text())
        return photo, thumb

    def test_photo_with_thumbnail(self):
        photo, thumb = self.encode("thumb=320x240", "make=QUORVANIX", "model=VX210",
                                   "date=2026:12:18 16:40:05")
        t = exif(photo)
        self.assertEqual(t["IFD0:Make"], "QUORVANIX")
        self.assertEqual(t["IFD0:Model"], "VX210")
        self.assertEqual(t["IFD0:ModifyDate"], "2026:12:18 16:40:05")
        self.assertEqual(t["ExifIFD:DateTimeOriginal"], "2026:12:18 16:40:05")
        self.assertEqual((t["File:ImageWidth"], t["File:ImageHeight"]), (WIDTH, HEIGHT))
        self.assertEqual(t["File:YCbCrSubSampling"], "2 2")
        self.assertAlmostEqual(t["GPS:GPSLatitude"], 23.2368, places=4)
        self.assertEqual(t["GPS:GPSLatitudeRef"], "N")
        self.assertAlmostEqual(t["GPS:GPSLongitude"], 24.3244, places=4)
        self.assertEqual(t["GPS:GPSLongitudeRef"], "E")
        self.assertAlmostEqual(t["GPS:GPSAltitude"], 1234.5, places=2)
        self.assertEqual(t["GPS:GPSProcessingMethod"], "quorvanix gps")

        embedded = subprocess.run(["exiftool", "-b", "-ThumbnailImage", photo],
                                  check=True, capture_output=True).stdout
        with open(thumb, "rb") as f:
            returned = f.read()
        self.assertGreater(len(returned), 1000)
        self.assertEqual(embedded, returned, "the returned thumbnail is the embedded one")
        tt = exif(thumb)
        self.assertEqual((tt["File:ImageWidth"], tt["File:ImageHeight"]), (320, 240))

        v = exif(photo, "-validate", "-warning", "-error")
        self.assertNotIn("ExifTool:Error", v, v)
        # The one warning left is the Part's GPS processing text, which the
        # EXIF standard would have be one of GPS, CELLID, WLAN or MANUAL.
        warnings = [w for k, w in v.items() if k.startswith("ExifTool:Warning")]
        self.assertEqual(warnings, ["Invalid value for GPS tag 0x001b GPSProcessingMethod"])

        for path, w, h_ in ((photo, WIDTH, HEIGHT), (thumb, 320, 240)):
            dec = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null", "-"],
                                 capture_output=True, text=True)
            self.assertEqual((dec.returncode, dec.stderr), (0, ""))
            self.assertEqual(read_counter(decoded_luma(path, w, h_), w, h_), 1234)

    def test_no_thumbnail_without_the_flag_and_library_defaults(self):
        photo, thumb = self.encode()
        t = exif(photo)
        self.assertNotIn("IFD1:ThumbnailImage", t)
        self.assertFalse(any(k.startswith("IFD1:") for k in t), t)
        self.assertEqual(os.path.getsize(thumb), 0)
        self.assertEqual(t["IFD0:Make"], "quorvanix make test")
        self.assertEqual(t["IFD0:Model"], "quorvanix model test")
        self.assertEqual(t["IFD0:ModifyDate"], "2014:02:21 10:54:05")
        self.assertIn("GPS:GPSLatitude", t)
        v = exif(photo, "-validate", "-warning", "-error")
        self.assertNotIn("ExifTool:Error", v, v)

    def test_long_exif_strings_are_cut_inside_their_fields(self):
        long_make = "M" * 100
        photo, _ = self.encode("thumb=320x240", "make=" + long_make,
                               "date=2026:12:18 16:40:05 plus a tail")
        t = exif(photo)
        self.assertEqual(t["IFD0:Make"], "M" * 63)
        self.assertEqual(t["IFD0:ModifyDate"], "2026:12:18 16:40:05 plu")
        self.assertEqual(t["IFD0:Model"], "quorvanix model test")


if __name__ == "__main__":
    h.main()
