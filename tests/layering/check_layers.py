#!/usr/bin/env python3
"""Checks that every include of the service's sources goes the layout's way.

The layers are the folders of README's "Layout" table that have a library,
top to bottom: a source may include headers of its own folder and of the
folders above its own, never of one below. The engine's interface headers
(engine/, included by bare name) are above all of them, and the libraries of
libs/ may include nothing of the service but those. Headers of a desktop
system (X11, Win32's windowing) are included only by that desktop's sources,
and the rest of Win32 only where the table below says why.

usage: check_layers.py SOURCE_ROOT        exit 0: all good; 1: a line per fault
"""
import pathlib
import re
import sys

# Platform headers and where they may be included (paths relative to the
# root, a trailing "/" for a whole folder), with the reason.
PLATFORM_RULES = [
    (re.compile(r"^(X11/|xcb/|QX11Info$|QtX11Extras/)"),
     ["windows/x11desktop.cpp", "windows/x11desktop.h"],
     "the X11 desktop"),
    (re.compile(r"^(windows\.h|winuser\.h|dwmapi\.h)$", re.IGNORECASE),
     ["windows/win32/",
      # Process-level calls, no windowing: the console's control events and
      # the session's end, the console for the debug lines, privileges.
      "app/terminationwatcher.cpp", "app/logging.cpp", "app/privileges.cpp"],
     "the Win32 desktop"),
]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layers_from_readme(root):
    """The folders of the Layout table that have a library, in table order."""
    text = (root / "README.md").read_text(encoding="utf-8")
    section = text.split("\n## Layout", 1)[1].split("\n## ", 1)[0]
    layers = []
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) < 3 or not cells[0].endswith("/") or not cells[1].startswith("`"):
            continue
        folder = cells[0].rstrip("/")
        if folder != "libs":
            layers.append(folder)
    return layers


def allowed_here(path, places):
    return any(path == p or (p.endswith("/") and path.startswith(p)) for p in places)


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    layers = layers_from_readme(root)
    if not layers:
        print("no layers found in README's Layout table")
        return 1
    rank = {folder: i for i, folder in enumerate(layers)}
    faults = []
    folders = layers + ["libs"]
    for folder in folders:
        for source in sorted((root / folder).rglob("*")):
            if source.suffix not in (".h", ".cpp") or "/tests/" in source.as_posix()[len(root.as_posix()):]:
                continue
            relative = source.relative_to(root).as_posix()
            for number, line in enumerate(source.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, name = match.groups()
                where = f"{relative}:{number}: {kind}{name}{'>' if kind == '<' else chr(34)}"
                for pattern, places, what in PLATFORM_RULES:
                    if pattern.search(name) and not allowed_here(relative, places):
                        faults.append(f"{where}: a header of {what}, outside its sources")
                if kind != '"':
                    continue
                first = name.split("/", 1)[0]
                if "/" in name and first in rank:
                    if folder == "libs":
                        faults.append(f"{where}: the libraries include only the engine's interface headers")
                    elif rank[first] > rank[folder]:
                        faults.append(f"{where}: {folder}/ is above {first}/ in the layout")
    for fault in faults:
        print(fault)
    print(f"layers: {' > '.join(layers)}; {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
