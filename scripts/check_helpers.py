#!/usr/bin/env python3
"""Fails on a hand-rolled copy of a shared helper outside common/.

Board paths, child processes and deadline arithmetic are written once, in
common/ (board_path.h, spawn.h, deadline.h). Anywhere else in the tree,
these are refused:
  - reading DRONE_ROOT with getenv (use common::board_path / board_root);
  - calling posix_spawn or posix_spawnp (use common::spawn_*);
  - adding to, subtracting from or reducing tv_nsec by hand (use
    common::ts_add_ns, deadline_in_ms, ts_diff_ns);
  - converting between nanoseconds and timespec by hand (use
    common::ts_from_ns, ts_to_ns).

    scripts/check_helpers.py [SOURCE_DIR]   lists each finding, exit 1 if any
"""
import os
import re
import sys

import tree_check

RULES = (
    ("DRONE_ROOT read outside common/board_path",
     re.compile(r'\bgetenv\s*\(\s*"DRONE_ROOT"\s*\)')),
    ("child started outside common/spawn", re.compile(r"\bposix_spawnp?\s*\(")),
    ("deadline arithmetic outside common/deadline",
     re.compile(r"\btv_nsec\s*(\+=|-=|%=|\+\+|--)|(\+\+|--)\s*[\w.>-]*tv_nsec\b")),
    ("timespec conversion outside common/deadline",
     re.compile(r"\btv_nsec\s*=[^;=]*%\s*1000000000|\btv_sec\)?\s*\*\s*1000000000")),
)

SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp")
SKIP_DIRS = {"build", ".git", "common"}


def strip_comment(line):
    """The line without a // comment (string literals are kept whole)."""
    out, i, quote = [], 0, None
    while i < len(line):
        ch = line[i]
        if quote:
            out.append(ch)
            if ch == "\\" and i + 1 < len(line):
                out.append(line[i + 1])
                i += 1
            elif ch == quote:
                quote = None
        elif ch in "\"'":
            quote = ch
            out.append(ch)
        elif line.startswith("//", i):
            break
        else:
            out.append(ch)
        i += 1
    return "".join(out)


def findings_in_text(text):
    """(line number, rule name) for every refused line of one file's text."""
    found = []
    in_block = False
    for n, raw in enumerate(text.splitlines(), 1):
        line = raw
        if in_block:
            end = line.find("*/")
            if end < 0:
                continue
            line = line[end + 2:]
            in_block = False
        while "/*" in line:
            start = line.find("/*")
            end = line.find("*/", start + 2)
            if end < 0:
                line = line[:start]
                in_block = True
                break
            line = line[:start] + " " + line[end + 2:]
        line = strip_comment(line)
        for name, pattern in RULES:
            if pattern.search(line):
                found.append((n, name))
    return found


def source_files(root):
    for base, dirs, files in os.walk(root):
        rel = os.path.relpath(base, root)
        if rel == ".":
            dirs[:] = [d for d in dirs if d not in SKIP_DIRS and not d.startswith("build")]
        dirs.sort()
        for f in sorted(files):
            if f.endswith(SOURCE_EXT):
                full = os.path.join(base, f)
                yield os.path.relpath(full, root), full


def check_tree(root):
    return tree_check.findings_in_tree(source_files(root),
                                       lambda rel, text: findings_in_text(text))


if __name__ == "__main__":
    sys.exit(tree_check.main(sys.argv, check_tree))
