#!/usr/bin/env python3
"""Checks the include rules between the three layers and exits 1 on a breach.

- core (core/src, core/tests) includes no header of bind or py;
- bind (bind/src, bind/tests) includes neither Python.h, NumPy nor a py header;
- py (py/src) includes no core header other than base.h (for the panic type);
- a folder module of the core (core/src/<module>/ beside its contract header
  core/src/<module>.h) is reached from outside through its contract header
  only: a piece core/src/<module>/<piece>.h may be included by the module's
  own files and by its contract header (which then exports that piece). The
  core tests are white-box and may include any piece: a route-oracle test
  holds one module's route against the primal route of another (the
  cross-validation dual route against raw_perm's refits, say). A folder
  without a contract header (kernels/) is a set of headers that are each
  their own contract.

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


def module_piece(root, path):
    """The folder module whose piece `path` is, or None: a header directly in
    core/src/<module>/ where core/src/<module>.h exists."""
    src = (root / "core/src").resolve()
    try:
        rel = path.relative_to(src)
    except ValueError:
        return None
    if len(rel.parts) != 2 or path.suffix != ".h":
        return None
    module = rel.parts[0]
    return module if (src / f"{module}.h").is_file() else None


def may_include_piece(root, src, module):
    """Whether the file `src` may include a piece of `module`."""
    s = src.resolve()
    if s == (root / "core/src" / f"{module}.h").resolve():
        return True
    return any(d.resolve() in s.parents for d in (root / "core/src" / module, root / "core/tests"))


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
                module = module_piece(root, target)
                if module is not None and not may_include_piece(root, src, module):
                    breaches.append(f"{where}  (a piece of {module}/: include {module}.h, the module's contract)")
                    continue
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
