#!/bin/sh
# Fails unless a shared library's dynamic symbol table defines exactly the
# listed symbols, so a helper that leaks out of a deliverable (or an export
# that goes missing) is caught by the test run.
#
#   check_exports.sh LIBRARY SYMBOL...
#
# Symbols are compared as the linker sees them (C++ names mangled), one
# argument each; the order does not matter.
set -eu
if [ $# -lt 2 ]; then
  echo "usage: $0 LIBRARY SYMBOL..." >&2
  exit 2
fi
lib=$1
shift
if [ ! -f "$lib" ]; then
  echo "no such library: $lib" >&2
  exit 2
fi
expected=$(printf '%s\n' "$@" | sort)
# Defined, global symbols of any kind but the loader's own _init/_fini.
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-TV-Z]$/ && $3 !~ /^_(init|fini)$/ {print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exports of $lib differ from the list"
  echo "exported but not expected:"
  printf '%s\n' "$actual" | grep -vxF -e "$expected" || true
  echo "expected but not exported:"
  printf '%s\n' "$expected" | grep -vxF -e "$actual" || true
  exit 1
fi
