# Sourced by scripts/demo and scripts/test: the one configuration of build/. Both commands use the
# same flags, so whichever runs second finds the first one's objects and rebuilds nothing of it
# (the demo builds only the targets it needs, the tests the rest).
#   configure_build DIR [extra cmake flags]
configure_build() {
  local dir="$1"
  shift
  local flags=(-DKORVEX_WERROR=ON -DKORVEX_TESTS=ON -DKORVEX_BENCH=ON)
  # A developer machine with ccache shares compiled objects between build trees and worktrees.
  command -v ccache >/dev/null 2>&1 && flags=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache "${flags[@]}")
  cmake -S . -B "$dir" -G Ninja "${flags[@]}" "$@" >/dev/null  # later flags win
}

# One line per stage, so a long first build says where it is.
stage() { printf '== %s\n' "$*" >&2; }
