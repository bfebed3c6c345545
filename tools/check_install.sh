#!/usr/bin/env bash
# Installs the build tree into an empty temporary prefix and checks what a
# program outside the tree sees there:
#   - the prefix holds exactly the files listed in the manifest (libraries
#     with their soname links, public headers, CMake packages, pkg-config files),
#   - each library's soname is the versioned one, and it loads from there,
#   - every public header compiles on its own (as C too when it declares C linkage),
#   - after the prefix is moved elsewhere, a CMake consumer (find_package) and
#     a pkg-config consumer build against it and run.
#
#   check_install.sh BUILD_DIR CONSUMER_SOURCES MANIFEST C_COMPILER CXX_COMPILER "FLAGS"
set -euo pipefail
build=$1 consumer=$2 manifest=$3 cc=$4 cxx=$5 flags=${6:-}
read -r -a extra <<< "$flags"

work=$(mktemp -d "${TMPDIR:-/tmp}/vl-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/staged" > "$work/install.log" || {
  cat "$work/install.log"; fail "cmake --install failed"; }

(cd "$work/staged" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort) > "$work/installed.txt"
LC_ALL=C sort "$manifest" > "$work/expected.txt"
if ! diff -u "$work/expected.txt" "$work/installed.txt"; then
  fail "the installed files differ from the manifest (- expected, + installed)"
fi

# Moving the prefix checks that neither the CMake package nor the pkg-config
# files remember where they were installed.
mv "$work/staged" "$work/prefix"
prefix=$work/prefix

while read -r path; do
  case $path in
    */lib*.so.*.*.*) ;;
    *) continue ;;
  esac
  file=${path##*/}
  soname=$(objdump -p "$prefix/$path" | awk '$1 == "SONAME" {print $2}')
  want=$(echo "$file" | sed -E 's/^(lib[^.]+\.so\.[0-9]+)\..*$/\1/')
  [ "$soname" = "$want" ] || fail "$path has soname '$soname', expected '$want'"
done < "$work/expected.txt"

# Every installed library finds what it links, from the prefix or the system.
for library in "$prefix"/lib/lib*.so; do
  missing=$(ldd "$library" | grep 'not found' || true)
  [ -z "$missing" ] || fail "${library#"$prefix/"} cannot load: $missing"
done

for header in "$prefix"/include/*/*.h; do
  name=${header#"$prefix/include/"}
  printf '#include <%s>\n' "$name" |
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" -x c++ - ||
    fail "$name does not compile alone as C++"
  if grep -q 'extern "C"' "$header"; then
    printf '#include <%s>\n' "$name" |
      "$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$prefix/include" -x c - ||
      fail "$name does not compile alone as C"
  fi
done

# CMake consumer.
cmake -S "$consumer" -B "$work/cmake-consumer" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  > "$work/consumer-configure.log" 2>&1 || { cat "$work/consumer-configure.log"; fail "consumer configure failed"; }
cmake --build "$work/cmake-consumer" > "$work/consumer-build.log" 2>&1 || {
  cat "$work/consumer-build.log"; fail "consumer build failed"; }
"$work/cmake-consumer/grip_consumer" || fail "CMake-built grip consumer failed"
"$work/cmake-consumer/taskloom_consumer" || fail "CMake-built taskloom consumer failed"

# pkg-config consumer, seeing only the prefix's pkg-config files.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig"
unset PKG_CONFIG_PATH
mkdir -p "$work/pc-consumer"
# shellcheck disable=SC2046
"$cc" -std=c11 -Wall -Wextra -Werror "${extra[@]}" "$consumer/grip_consumer.c" \
  -o "$work/pc-consumer/grip_consumer" $(pkg-config --cflags --libs grip) || fail "pkg-config grip consumer build failed"
# shellcheck disable=SC2046
"$cxx" -std=c++17 -Wall -Wextra -Werror "${extra[@]}" "$consumer/taskloom_consumer.cpp" \
  -o "$work/pc-consumer/taskloom_consumer" $(pkg-config --cflags --libs taskloom) || fail "pkg-config taskloom consumer build failed"
LD_LIBRARY_PATH="$(pkg-config --variable=libdir grip)" "$work/pc-consumer/grip_consumer" ||
  fail "pkg-config-built grip consumer failed"
LD_LIBRARY_PATH="$(pkg-config --variable=libdir taskloom)" "$work/pc-consumer/taskloom_consumer" ||
  fail "pkg-config-built taskloom consumer failed"
echo "install test: ok"
