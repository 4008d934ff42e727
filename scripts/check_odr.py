#!/usr/bin/env python3
"""Links LTO objects with -Wodr and fails on anything the linker reports.

    scripts/check_odr.py CXX OBJECT...

First two canary files that define one type twice are linked the same way
and must be reported, so a silent linker cannot pass the check."""
import os
import subprocess
import sys
import tempfile

CANARY_A = "struct OdrCanary { int a; };\nint canary_a(OdrCanary *o) { return o->a; }\n"
CANARY_B = "struct OdrCanary { double b; int c; };\nint canary_b(OdrCanary *o) { return o->c; }\n"


def lto_link(cxx, objects, out):
    """Partial LTO link; returns (returncode, what the tools printed)."""
    proc = subprocess.run([cxx, "-flto", "-O0", "-Wodr", "-r", "-nostdlib", "-o", out] + objects,
                          capture_output=True, text=True, timeout=600)
    return proc.returncode, (proc.stdout + proc.stderr).strip()


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    cxx, objects = argv[1], argv[2:]
    with tempfile.TemporaryDirectory() as d:
        canaries = []
        for name, text in (("a", CANARY_A), ("b", CANARY_B)):
            src = os.path.join(d, name + ".cpp")
            with open(src, "w") as f:
                f.write(text)
            obj = os.path.join(d, name + ".o")
            subprocess.run([cxx, "-flto", "-O0", "-c", src, "-o", obj], check=True, timeout=120)
            canaries.append(obj)
        _, said = lto_link(cxx, canaries, os.path.join(d, "canary.o"))
        if "-Wodr" not in said:
            print("the linker did not report the canary's two definitions:\n" + said)
            return 1
        rc, said = lto_link(cxx, objects, os.path.join(d, "service.o"))
        if rc != 0 or said:
            print("link-time check of %d objects reported:\n%s" % (len(objects), said))
            return 1
    print("%d objects: no one-definition-rule report" % len(objects))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
