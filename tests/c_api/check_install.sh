#!/bin/sh
# Installs the build into a scratch prefix and builds a C program against the
# installed library twice, through pkg-config and through the CMake package,
# then runs both: what a firmware developer does with an installed library.
#   check_install.sh BUILD_DIR SOURCE_FILE
set -eu
build=$1
source=$2
scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/cert_set.h lib/riraredari.so.1 lib/libcertutil.so.1 lib/libcert.so.1 \
         lib/libcertmsgC.so lib/libglib-utils.so lib/pkgconfig/riraredari.pc \
         lib/cmake/riraredari/riraredariConfig.cmake bin/certset sbin/certservice; do
  found=$(find "$prefix" -path "$prefix/${f%%/*}*" -name "$(basename "$f")" | head -n 1)
  [ -n "$found" ] || { echo "not installed: $f" >&2; exit 1; }
done
# The service's unit, where systemd looks, naming the installed program.
unit=$prefix/lib/systemd/system/certservice.service
grep -qx "ExecStart=$prefix/sbin/certservice --foreground" "$unit" ||
  { echo "the installed unit does not start $prefix/sbin/certservice" >&2; exit 1; }
pcdir=$(dirname "$(find "$prefix" -name riraredari.pc | head -n 1)")
libdir=$(dirname "$pcdir")

# pkg-config, with the library found through its own runpath.
PKG_CONFIG_PATH=$pcdir
export PKG_CONFIG_PATH
cc -std=c99 -Wall -Wextra -pedantic -Werror -o "$scratch/with_pc" "$source" \
   $(pkg-config --cflags --libs riraredari) -Wl,-rpath,"$libdir"

# The CMake package.
mkdir -p "$scratch/consumer"
cat > "$scratch/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(riraredari REQUIRED)
add_executable(with_cmake "$source")
target_link_libraries(with_cmake riraredari::riraredari PkgConfig::GLIB)
set_target_properties(with_cmake PROPERTIES BUILD_RPATH "$libdir")
CMAKE
cmake -S "$scratch/consumer" -B "$scratch/consumer/build" -G Ninja \
      -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/consumer/build" >/dev/null

"$scratch/with_pc"
"$scratch/consumer/build/with_cmake"
echo "installed library usable through pkg-config and the CMake package"
