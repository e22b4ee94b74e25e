#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it may not use.

Each folder of src/ is a layer; a layer may include its own headers and those
of the layers listed for it below, nothing else. The same table is written
into the CMake libraries' link lines; this check also catches header-only
includes, which link without complaint.
"""
import pathlib
import re
import sys

ALLOWED = {
    "platform": set(),
    "http": {"platform"},
    "providers": {"http", "platform"},
    "engine": {"http", "platform"},
    "output": {"engine", "http", "platform"},
    "run": {"providers", "engine", "output", "http", "platform"},
    "cli": {"run", "providers", "engine", "output", "http", "platform"},
    "app": {"run", "providers", "engine", "output", "http", "platform"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+)/[^"]+"', re.MULTILINE)


def main() -> int:
    src = pathlib.Path(__file__).resolve().parent.parent / "src"
    faults = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".cpp"}:
            continue
        layer = path.relative_to(src).parts[0]
        for included in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if included != layer and included not in ALLOWED.get(layer, set()):
                faults.append(f"{path.relative_to(src.parent)}: {layer} may not include {included}/")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
