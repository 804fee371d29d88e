#!/usr/bin/env bash
# Checks that an object compiled for extra instruction sets (the AVX2 + FMA
# kernel set, core/src/kernels/*_avx2.cpp) defines no global or weak symbol
# outside its own namespaces. The linker keeps one copy of each weak symbol
# (inline functions, template instantiations) for the whole module; a copy
# from this object that won over the baseline one would run AVX2 instructions
# on a CPU without them.
#
# Usage: check_kernel_symbols.sh OBJECT...
set -euo pipefail
if [ "$#" -eq 0 ]; then
  echo "usage: $0 OBJECT..." >&2
  exit 2
fi
status=0
for obj in "$@"; do
  # Global and weak definitions: upper-case types, plus u (unique global),
  # v / w (weak). Lower-case others are local to the object.
  # Checked on mangled names, whose first name component is the outermost
  # namespace (after prefixes such as N, K, GV or Z for guard variables and
  # local statics).
  leaks=$(nm --defined-only "$obj" |
    awk '$2 ~ /^[A-Zuvw]$/ { print $3 }' |
    grep -v -E '^_Z[A-Z]*(17zarnet_eigen_avx2|6zarnet7kernels4gemm8avx2_fma)' |
    grep -v -x -F 'DW.ref.__gxx_personality_v0' | c++filt || true)
  count=$(nm --defined-only "$obj" | awk '$2 ~ /^[A-Zuvw]$/' | wc -l)
  if [ -n "$leaks" ]; then
    echo "$obj defines symbols outside its own namespaces:" >&2
    echo "$leaks" >&2
    status=1
  elif [ "$count" -eq 0 ]; then
    echo "$obj defines no global symbol: not the kernel object?" >&2
    status=1
  else
    echo "$obj: $count global or weak symbols, all in the kernel set's namespaces"
  fi
done
exit $status
