"""What the source-tree checks share: each file is read once, each finding
is printed as PATH:LINE: MESSAGE, and the exit status is 1 if there is any."""
import os


def findings_in_tree(files, findings_in_file):
    """files gives (path relative to the root, full path); findings_in_file
    (relative path, text) gives (line number, message) pairs."""
    out = []
    for rel, full in files:
        with open(full, encoding="utf-8", errors="replace") as f:
            text = f.read()
        for n, msg in findings_in_file(rel, text):
            out.append("%s:%d: %s" % (rel, n, msg))
    return out


def main(argv, check_tree):
    """argv[1] is the source directory (default: the one above scripts/)."""
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    found = check_tree(os.path.abspath(root))
    for line in found:
        print(line)
    return 1 if found else 0
