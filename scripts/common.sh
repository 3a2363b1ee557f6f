# Shared by scripts/build, scripts/test and scripts/run (sourced, not run).

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=${BRIVOLA_JOBS:-$(nproc)}
werror=${BRIVOLA_WERROR:-OFF}

# configure <tree>: configures build/<tree> (linux, windows, tsan or fuzz).
configure() {
  local tree=$1 args=(-G Ninja -DBRIVOLA_WERROR="$werror")
  case $tree in
    linux) ;;
    windows) args+=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake") ;;
    # The sanitizer trees look for faults at run time; compiler warnings are the
    # business of the two product trees.
    tsan) args=(-G Ninja -DBRIVOLA_TSAN=ON) ;;
    fuzz) args=(-G Ninja -DBRIVOLA_FUZZ=ON -DBRIVOLA_TESTS=OFF
                -DBRIVOLA_FUZZ_SECONDS="${BRIVOLA_FUZZ_SECONDS:-20}"
                -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
    *) echo "unknown build tree: $tree" >&2; return 2 ;;
  esac
  mkdir -p "$repo/build"
  cmake -S "$repo" -B "$repo/build/$tree" "${args[@]}" >"$repo/build/configure-$tree.log" 2>&1 \
    || { cat "$repo/build/configure-$tree.log" >&2; return 1; }
}

# has_target <tree> <target>: whether the configured tree defines that target.
# (grep reads everything: with -q it would stop early and, under pipefail, ninja's
# broken pipe would count as "no".)
has_target() {
  ninja -C "$repo/build/$1" -t targets all 2>/dev/null | grep "^$2:" >/dev/null
}
