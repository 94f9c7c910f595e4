#!/usr/bin/env bash
# Posting A/B: builds the library of a git revision (default: main) and of
# the working tree in release mode, links one side of post_ab_side.cpp with
# each library, and runs post_ab over both: new (the working tree) against
# old.
#
#   bench/tasks/ab/run.sh [REV] [rounds [producers...]]   (0: same-thread)
set -euo pipefail
source "$(dirname "$0")/../../../scripts/lib/common.sh"
cd "$QD_ROOT"
rev=${1:-main}
rounds=${2:-9}
shift $(( $# < 2 ? $# : 2 ))
out=build/ab
here=bench/tasks/ab
mkdir -p "$out"
# One source and build tree per commit of the old side, so that a tree never
# mixes the objects of two revisions.
sha=$(git rev-parse --short "$rev^{commit}")
old_src=$out/src-$sha
old_lib=$out/lib-$sha
if [ ! -d "$old_src" ]; then
  mkdir -p "$old_src.tmp"
  git archive "$sha" | tar -x -m -C "$old_src.tmp"
  mv "$old_src.tmp" "$old_src"
fi
lib() {  # lib SRC BUILD
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENDAL_BUILD_TESTS=OFF \
    -DQUENDAL_BUILD_EXAMPLES=OFF -DQUENDAL_BUILD_TOOLS=OFF >"$2.log" 2>&1 ||
    { cat "$2.log" >&2; return 1; }
  cmake --build "$2" -j "$QD_JOBS" --target quendal >>"$2.log" 2>&1 || { cat "$2.log" >&2; return 1; }
}
side() {  # side SRC BUILD OUT.so
  c++ -std=c++17 -O2 -fPIC -shared -I"$1/include" "$here/post_ab_side.cpp" -o "$3" \
    -L"$2" -lquendal -Wl,-rpath,"$PWD/$2" -pthread
}
lib "$old_src" "$old_lib"
lib "$QD_ROOT" "$out/lib-new"
side "$old_src" "$old_lib" "$out/side-old.so"
side "$QD_ROOT" "$out/lib-new" "$out/side-new.so"
c++ -std=c++17 -O2 "$here/post_ab.cpp" -o "$out/post_ab" -ldl -pthread
qd_say "posting A/B: $rev ($sha, old) against the working tree (new)"
"$out/post_ab" "$PWD/$out/side-old.so" "$PWD/$out/side-new.so" "$rounds" "$@"
