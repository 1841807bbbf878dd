#!/usr/bin/env python3
"""Checks that every project include points down the layers that ARCHITECTURE.md describes.

Each source file of the library and the tools belongs to one room; a room may include the
rooms below it and itself, never a room above it or a room beside it (the writer and the reader
do not include each other). The tools see only the public header, except the few files behind
the one internal door. Include cycles among the project's own files fail as well.

Usage: check_layers.py [--root DIR]. Exit status 0 when every include is allowed; 1 with one
line per fault otherwise (a file in no room is a fault too: a new file must be given a room).
"""

import argparse
import fnmatch
import os
import re
import sys

# (room, level, file patterns relative to the root). A file takes the first room that matches.
ROOMS = [
    ("public header", 0, ["include/qrx_sdk.h"]),
    ("utils", 1, ["utils/*"]),
    ("image kernels", 2, ["imagekernels/*", "imagekernels/simd/*"]),
    ("records and file helpers", 3, [
        "kernelsdk/data_entry.*", "kernelsdk/qrx_tags.h", "kernelsdk/qrx_records.h",
        "kernelsdk/record_builders.*", "kernelsdk/record_schema.*", "kernelsdk/pyramid_geometry.*",
        "kernelsdk/byte_source.*", "kernelsdk/url_source.*", "kernelsdk/tile_cache.*",
        "kernelsdk/thread_pool.*", "kernelsdk/qrx_defaults.h", "kernelsdk/level_coding.*",
        "kernelsdk/focal_planes.*",
    ]),
    ("handle", 4, ["kernelsdk/file_common.*"]),
    ("writer", 5, ["kernelsdk/file_encode.*", "kernelsdk/writer_*", "kernelsdk/journal.*"]),
    ("reader", 5, ["kernelsdk/file_decode.*", "kernelsdk/reader_handle.*"]),
    ("region drawing", 6, ["kernelsdk/region_draw.*", "kernelsdk/reader_pixels.*"]),
    ("interface", 7, ["kernelsdk/qrx_api*.cpp", "kernelsdk/qrx_api*.h", "kernelsdk/qrx_internal.h"]),
    ("tools", 8, ["tools/*.cpp", "tools/*.h", "tools/qrx/*"]),
]

# The image kernels never log.
FORBIDDEN = {"image kernels": {"utils/qrx_log.h"}}

# The tools use the public header; what `qrx verify` and `qrx info` need of the inside comes
# through this one documented header, and only in these files.
DOOR = "kernelsdk/qrx_internal.h"
# Beside the public header the tools take the foundation's value helpers (one round-up for all).
TOOLS_MAY_ALSO = {"utils/qrx_const.h"}
DOOR_USERS = {"tools/qrx/cmd_verify.cpp", "tools/qrx/block_recompute.cpp", "tools/qrx/block_recompute.h"}

SOURCE_DIRS = ["include", "utils", "imagekernels", "kernelsdk", "tools"]
INCLUDE_RE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+"([^"]+)"', re.M)


def room_of(path):
    for name, level, patterns in ROOMS:
        if any(fnmatch.fnmatchcase(path, p) for p in patterns):
            return name, level
    return None


def sources(root):
    for top in SOURCE_DIRS:
        for dirpath, _, files in os.walk(os.path.join(root, top)):
            for f in files:
                if f.endswith((".h", ".cpp", ".c")):
                    yield os.path.relpath(os.path.join(dirpath, f), root).replace(os.sep, "/")


def resolve(root, including, name):
    """The project file an include names, or None (system or generated headers)."""
    for candidate in (name, "include/" + name, os.path.join(os.path.dirname(including), name)):
        candidate = os.path.normpath(candidate).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, candidate)):
            return candidate
    return None


def check(root):
    faults = []
    graph = {}
    for path in sorted(sources(root)):
        room = room_of(path)
        if room is None:
            faults.append(f"{path}: in no room: add it to a room of scripts/check_layers.py and ARCHITECTURE.md")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            text = f.read()
        graph[path] = []
        for match in INCLUDE_RE.finditer(text):
            target = resolve(root, path, match.group(1))
            if target is None or target == path:
                continue
            graph[path].append(target)
            line = text.count("\n", 0, match.start()) + 1
            fault = judge(path, room, target)
            if fault:
                faults.append(f"{path}:{line}: includes {target}: {fault}")
    faults += cycles(graph)
    return faults


def judge(path, room, target):
    name, level = room
    if target in FORBIDDEN.get(name, ()):
        return f"the {name} must not include it"
    if target == DOOR and name == "tools":
        return None if path in DOOR_USERS else "only " + ", ".join(sorted(DOOR_USERS)) + " may use the internal door"
    target_room = room_of(target)
    if target_room is None:
        return None  # reported as a file in no room
    target_name, target_level = target_room
    if name == "tools" and target_name not in ("tools", "public header") and target not in TOOLS_MAY_ALSO:
        return "the tools use the public header (include/qrx_sdk.h) only"
    if target_name == name or target_level < level:
        return None
    if target_level == level:
        return f"the {name} and the {target_name} stand beside each other and must not include each other"
    return f"an arrow pointing up: the {name} (layer {level}) includes the {target_name} (layer {target_level})"


def cycles(graph):
    faults, state = [], {}

    def visit(node, stack):
        state[node] = 1
        stack.append(node)
        for nxt in graph.get(node, ()):
            if state.get(nxt) == 1:
                faults.append("include cycle: " + " -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt, stack)
        stack.pop()
        state[node] = 2

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return faults


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    faults = check(os.path.abspath(args.root))
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) cross the layers the wrong way (see ARCHITECTURE.md)", file=sys.stderr)
        return 1
    print("layers: every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
