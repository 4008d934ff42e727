#!/usr/bin/env python3
"""Fails on any #include that points to a higher layer.

Each program is built as one static library with one include root, so the
compiler would accept an include from any layer into any other. The order
below is the one the README's "Layers and layout" gives; a file may include
its own layer and the layers below it, never one above.

    common/                        below everything
    platform: seam, host           (host stand-ins above the seam)
    pilot:    core, sensing, input, control, flight, link,
              core/modules.cpp and core/main.cpp above all
    skyrelay: core, media, core/main.cpp above all

A layer's tests/ folder belongs to its layer.

    scripts/check_layers.py [SOURCE_DIR]   lists each upward include, exit 1 if any
"""
import os
import posixpath
import re
import sys

import tree_check

COMMON = ("common", -1)
PROGRAMS = {
    "pilot": ["core", "sensing", "input", "control", "flight", "link"],
    "skyrelay": ["core", "media"],
    "platform": ["seam", "host"],
}
# Files above every layer of their program.
TOP = {"pilot/core/modules.cpp", "pilot/core/main.cpp", "skyrelay/core/main.cpp"}
TOP_RANK = 100

SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')

# The tree whose platform headers decide where a "platform/..." include
# points (check_tree sets it).
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")


def layer_of(path):
    """(program, rank) of a repository-relative path; None outside the layers."""
    parts = path.split("/")
    if parts[0] == "common":
        return COMMON
    if parts[0] in PROGRAMS and len(parts) > 2:
        order = PROGRAMS[parts[0]]
        if parts[1] in order:
            if path in TOP:
                return (parts[0], TOP_RANK)
            return (parts[0], order.index(parts[1]))
    return None


def include_target(path, text):
    """The layer an include names, seen from the file at `path`."""
    here = posixpath.dirname(path)
    program = path.split("/")[0]
    if text.startswith("common/"):
        return COMMON
    first = text.split("/")[0]
    if first in (".", ".."):
        return layer_of(posixpath.normpath(posixpath.join(here, text)))
    if program in PROGRAMS and first in PROGRAMS[program] and "/" in text:
        # The program's include root: "sensing/hal.h" is pilot/sensing/hal.h.
        return (program, PROGRAMS[program].index(first))
    if first == "platform":
        # A platform header: the part whose include folder holds it.
        for part in PROGRAMS["platform"]:
            if os.path.exists(os.path.join(ROOT, "platform", part, "include", text)):
                return ("platform", PROGRAMS["platform"].index(part))
        return None
    if "/" not in text:
        return layer_of(posixpath.join(here, text))
    return None


def name(layer):
    program, rank = layer
    if layer == COMMON:
        return "common"
    if rank == TOP_RANK:
        return program + " top"
    return program + "/" + PROGRAMS[program][rank]


def findings_in_file(path, text):
    """(line, message) for every upward include of one file."""
    own = layer_of(path)
    if own is None:
        return []
    found = []
    for n, line in enumerate(text.splitlines(), 1):
        m = INCLUDE.match(line)
        if not m:
            continue
        target = include_target(path, m.group(1))
        if target is None:
            continue
        if own == COMMON:
            if target != COMMON:
                found.append((n, '"%s": common includes %s' % (m.group(1), name(target))))
            continue
        if target == COMMON:
            continue
        if target[0] == own[0] and target[1] > own[1]:
            found.append((n, '"%s": %s includes the higher layer %s'
                          % (m.group(1), name(own), name(target))))
    return found


def source_files(root):
    for top in ["common"] + sorted(PROGRAMS):
        base_dir = os.path.join(root, top)
        for base, dirs, files in os.walk(base_dir):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(SOURCE_EXT):
                    full = os.path.join(base, f)
                    yield os.path.relpath(full, root).replace(os.sep, "/"), full


def check_tree(root):
    global ROOT
    ROOT = root
    return tree_check.findings_in_tree(source_files(root), findings_in_file)


if __name__ == "__main__":
    sys.exit(tree_check.main(sys.argv, check_tree))
