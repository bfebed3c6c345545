#!/bin/sh
# Fails unless the shared library exports exactly the listed functions.
lib=$1
shift
expected=$(printf '%s\n' "$@" | sort)
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[A-TV-Z]$/ && $3 !~ /^_(init|fini)$/ {print $3}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "exported:"; echo "$actual"
  echo "expected:"; echo "$expected"
  exit 1
fi
