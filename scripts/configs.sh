# The build configurations the project's scripts share; sourced, not run.
#   kelo_config NAME    sets kelo_cmake_args (cmake options) and kelo_label
#                       (the CTest label the configuration runs; empty: all);
#                       the sanitizer options and suppressions are built into
#                       the programs (cmake/SanitizerDefaults.c.in)
#   kelo_use_ccache TOP points the compiler cache at the user's own cache

kelo_config() {
  kelo_label=""
  case $1 in
    release)
      kelo_cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
      ;;
    sanitize)
      kelo_cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DKELO_SANITIZE=ON -DKELO_BENCH=OFF -DKELO_FUZZ=ON)
      ;;
    tsan)
      kelo_cmake_args=(-DCMAKE_BUILD_TYPE=Debug -DKELO_TSAN=ON -DKELO_BENCH=OFF)
      kelo_label=threads
      ;;
    *)
      echo "unknown configuration '$1' (release, sanitize, tsan)" >&2
      return 1
      ;;
  esac
  kelo_cmake_args+=(-DKELO_WERROR=ON)
}

# The three configurations make about 5 GB of objects, about 1 GB in the
# cache once compressed; the room left holds a second state of the tree.
KELO_CCACHE_NEED_GB=${KELO_CCACHE_NEED_GB:-3}

kelo_use_ccache() {
  # Paths below the clone are hashed relative to it, so clones in different
  # folders share entries (the build puts debug info paths relative too).
  export CCACHE_BASEDIR=$1
  command -v ccache >/dev/null || return 0
  # CCACHE_DIR, when set, names the user's cache; unset, ccache uses its own
  # default folder. A limit below what the configurations need is raised
  # for this run only; the user's own setting is left as it is.
  [[ -n ${CCACHE_MAXSIZE:-} ]] && return 0
  local limit
  limit=$(ccache -k max_size 2>/dev/null || echo 0)
  if [[ $(numfmt --from=iec "${limit%B}" 2>/dev/null || echo 0) -lt $((KELO_CCACHE_NEED_GB << 30)) ]]; then
    export CCACHE_MAXSIZE=${KELO_CCACHE_NEED_GB}G
  fi
}
