"""Start-up the Python benchmarks share: the test helpers they drive the
programs with on the import path, and DRONE_BUILD pointing at a build.

    sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    import bench_setup
    bench_setup.use(build_dir, "skyrelay/core/tests", ...)"""
import os
import sys

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def use(build_dir, *test_dirs):
    """Puts tests/harness, then each of test_dirs (relative to the source
    tree, the later first on the path), on the import path; DRONE_BUILD is
    build_dir when given, else the one set already, else build/release."""
    for d in ("tests/harness",) + test_dirs:
        sys.path.insert(0, os.path.join(SOURCE, *d.split("/")))
    if build_dir:
        os.environ["DRONE_BUILD"] = os.path.abspath(build_dir)
    os.environ.setdefault("DRONE_BUILD", os.path.join(SOURCE, "build", "release"))


def start_skyrelay(root, card_mib):
    """An exFAT card of card_mib MiB, the camera and a Wi-Fi setting in the
    board root, then Skyrelay, waited for until it serves commands and has
    the card mounted. Gives the process."""
    root.add_card("exfat", size_mib=card_mib)
    root.write("/dev/video0", "")
    root.write("/netPrivate/hostapd.conf", b"ssid=bench\n")
    proc = root.start("Skyrelay", env={"TZ": "UTC"})
    proc.wait_line(r"enter tcp Server", timeout=60)
    proc.wait_line(r"^card mount success !$", timeout=60)
    return proc
