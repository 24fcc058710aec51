#!/usr/bin/env python3
"""Fails when an include runs up: between the libraries, or between the
sub-folders of core/bittorrent. The orders below are the ones
docs/architecture.md draws; a folder may include its own files and any
folder below it, never one above.

Usage: check_layers.py [SOURCE_DIR]   (default: the checkout this script is in)
       check_layers.py --self-test    (proves the check sees an upward include)
"""
import os
import re
import sys
import tempfile

# Lowest first. Each entry is a folder relative to the checkout.
LIBRARIES = [
    "platform",
    "core/common",
    "core/network",
    "core/bittorrent",
    "core/services",
    "core/taskmanage",
    "GUI_wxCommon_include",
    "app",
]

# Lowest first, inside core/bittorrent. "" is the module's own top
# (interface_bittorrent.*), which may use every sub-folder.
BITTORRENT = [
    "base",
    "files",
    "sources",
    "storage",
    "pieces",
    "protocol",
    "peer",
    "task",
    "",
]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_ENDINGS = (".h", ".hpp", ".cpp", ".cc", ".inl")


def library_of(path):
    """Index of the library folder that holds `path` (relative), or None."""
    best = None
    for index, folder in enumerate(LIBRARIES):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(LIBRARIES[best]):
                best = index
    return best


def bittorrent_part_of(path):
    """Index of the core/bittorrent sub-folder that holds `path`, or None
    for a path outside core/bittorrent or in a sub-folder not on the map."""
    prefix = "core/bittorrent/"
    if not path.startswith(prefix):
        return None
    rest = path[len(prefix):]
    part = rest.split("/", 1)[0] if "/" in rest else ""
    return BITTORRENT.index(part) if part in BITTORRENT else -1


def check(root):
    """Returns the list of faults found below `root`."""
    faults = []
    for top in LIBRARIES:
        base = os.path.join(root, top)
        for folder, _, files in os.walk(base):
            for name in sorted(files):
                if not name.endswith(SOURCE_ENDINGS):
                    continue
                full = os.path.join(folder, name)
                here = os.path.relpath(full, root).replace(os.sep, "/")
                faults.extend(check_file(root, full, here))
    bittorrent = os.path.join(root, "core/bittorrent")
    if os.path.isdir(bittorrent):
        for entry in sorted(os.listdir(bittorrent)):
            if os.path.isdir(os.path.join(bittorrent, entry)) and entry not in BITTORRENT:
                faults.append("core/bittorrent/%s/: a sub-folder not in the layer order "
                              "(add it to scripts/check_layers.py and docs/architecture.md)" % entry)
    return faults


def check_file(root, full, here):
    faults = []
    here_library = library_of(here)
    here_part = bittorrent_part_of(here)
    with open(full, encoding="utf-8", errors="replace") as source:
        for number, line in enumerate(source, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            if "/" not in target:
                # A bare name is the including file's neighbour.
                target = os.path.relpath(os.path.join(os.path.dirname(full), target), root)
                target = target.replace(os.sep, "/")
            there_library = library_of(target)
            if there_library is None or here_library is None:
                continue
            where = "%s:%d includes %s" % (here, number, match.group(1))
            if there_library > here_library:
                faults.append("%s: %s sits above %s" %
                              (where, LIBRARIES[there_library], LIBRARIES[here_library]))
                continue
            there_part = bittorrent_part_of(target)
            if here_part is None or there_part is None or here_part < 0 or there_part < 0:
                continue
            if there_part > here_part:
                faults.append("%s: core/bittorrent/%s sits above core/bittorrent/%s" %
                              (where, BITTORRENT[there_part] or "(top)",
                               BITTORRENT[here_part] or "(top)"))
    return faults


def self_test():
    """The check passes a tree whose includes run down and fails one with
    an upward include at either level."""
    cases = [
        # (file, include, expected fault count)
        ("core/network/a.cpp", "core/common/b.h", 0),
        ("core/bittorrent/peer/a.cpp", "core/bittorrent/pieces/b.h", 0),
        ("core/bittorrent/interface_bittorrent.cpp", "core/bittorrent/task/b.h", 0),
        ("core/bittorrent/task/a.cpp", "b.h", 0),
        ("core/common/a.cpp", "core/network/b.h", 1),
        ("core/bittorrent/files/a.cpp", "core/bittorrent/task/b.h", 1),
        ("core/bittorrent/task/a.h", "core/bittorrent/interface_bittorrent.h", 1),
        ("app/a.cpp", "core/services/b.h", 0),
        ("core/services/a.cpp", "core/taskmanage/b.h", 1),
    ]
    failed = 0
    for file, include, expected in cases:
        with tempfile.TemporaryDirectory() as root:
            path = os.path.join(root, file)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as out:
                out.write('#include "%s"\n' % include)
            found = check(root)
            if len(found) != expected:
                failed += 1
                print("self-test: %s including %s gave %d fault(s), expected %d: %s" %
                      (file, include, len(found), expected, found))
    with tempfile.TemporaryDirectory() as root:
        os.makedirs(os.path.join(root, "core/bittorrent/elsewhere"))
        if len(check(root)) != 1:
            failed += 1
            print("self-test: a sub-folder off the map went unnoticed")
    print("self-test: %s" % ("failed" if failed else "passed"))
    return 1 if failed else 0


def main(argv):
    if len(argv) > 1 and argv[1] == "--self-test":
        return self_test()
    root = argv[1] if len(argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    faults = check(root)
    for fault in faults:
        print(fault)
    print("%d include(s) running up" % len(faults))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
