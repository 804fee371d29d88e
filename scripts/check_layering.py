#!/usr/bin/env python3
"""Checks the include rules between the three layers and exits 1 on a breach.

- core (core/src, core/tests) includes no header of bind or py;
- bind (bind/src, bind/tests) includes neither Python.h, NumPy nor a py header;
- py (py/src) includes no core header other than base.h (for the panic type).

A quoted include is resolved the way the build resolves it: first next to the
including file, then in the layer's include directories in the order the build
passes them (py: py/src, bind/src, core/src; bind: bind/src, core/src; core:
core/src). Usage: check_layering.py [repository root]
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
HOST_HEADER = re.compile(r'^(Python\.h|numpy/)')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".inc"}


def sources(root, folders):
    for folder in folders:
        base = root / folder
        if base.is_dir():
            yield from sorted(p for p in base.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())


def resolve(root, src, name, search):
    """The repository file a quoted include names, or None if none matches."""
    for d in [src.parent] + [root / s for s in search]:
        cand = (d / name).resolve()
        if cand.is_file():
            return cand
    return None


def layer_of(root, path):
    try:
        rel = path.relative_to(root.resolve())
    except ValueError:
        return None
    return rel.parts[0] if rel.parts and rel.parts[0] in ("core", "bind", "py") else None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    rules = {
        # layer: (folders scanned, include search order)
        "core": (["core/src", "core/tests"], ["core/src"]),
        "bind": (["bind/src", "bind/tests"], ["bind/src", "core/src"]),
        "py": (["py/src"], ["py/src", "bind/src", "core/src"]),
    }
    core_base = (root / "core/src/base.h").resolve()
    breaches = []
    for layer, (folders, search) in rules.items():
        for src in sources(root, folders):
            for lineno, line in enumerate(src.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                quote, name = m.groups()
                where = f"{src.relative_to(root)}:{lineno}: {line.strip()}"
                if layer in ("core", "bind") and HOST_HEADER.match(name):
                    breaches.append(f"{where}  ({layer} must not include Python or NumPy headers)")
                    continue
                if quote != '"':
                    continue
                target = resolve(root, src, name, search)
                if target is None:
                    # Not found where this layer's build looks: a header of
                    # another layer reached through some other include path.
                    for other in ("core/src", "bind/src", "py/src"):
                        if (root / other / name).is_file() and not other.startswith(layer):
                            breaches.append(f"{where}  (names {other}/{name}, outside {layer}'s include path)")
                            break
                    continue
                owner = layer_of(root, target)
                if layer == "core" and owner in ("bind", "py"):
                    breaches.append(f"{where}  (core includes a {owner} header)")
                elif layer == "bind" and owner == "py":
                    breaches.append(f"{where}  (bind includes a py header)")
                elif layer == "py" and owner == "core" and target != core_base:
                    breaches.append(f"{where}  (py includes a core header other than base.h)")
    for b in breaches:
        print(b, file=sys.stderr)
    if breaches:
        print(f"layering check: {len(breaches)} breach(es)", file=sys.stderr)
        return 1
    print("layering check: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
