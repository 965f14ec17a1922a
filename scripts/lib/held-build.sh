# Sourced by scripts/lib/run-lifetime.sh: a run configures its build folders through the checkout it
# holds open on descriptor 6 (/proc/self/fd/6), never through the checkout's path. CMake makes the
# source and build folders absolute when it starts, and the build it generates keeps those paths:
# ninja re-runs CMake, checks its globs and copies files into the build folder through them in every
# later run. Named through the held folder, they reach the checkout wherever its owner moves it
# meanwhile, before or during the configure, and never a folder or a link put at its old path; and
# they are the same in every run, wherever the checkout lies, so a moved checkout builds on.
# Every process the build starts inherits descriptor 6; a build folder the runs configure is theirs:
# outside a run its paths lead nowhere.
held_checkout=/proc/self/fd/6

# Configures the build folder (relative to the checkout, the working folder). One configured from
# another path (by hand, or by an older run from where the checkout lay then) is configured afresh:
# CMake refuses a cache made for another source folder.
configure_build() {  # build folder, CMake options
  local build="$1" cache="$1/CMakeCache.txt"
  shift
  if [ -f "$cache" ] && [ ! -L "$cache" ] &&
     ! grep -qxF "CMAKE_HOME_DIRECTORY:INTERNAL=$held_checkout" -- "$cache"; then
    rm -rf --one-file-system -- "$cache" "$build/CMakeFiles"
  fi
  step cmake -S "$held_checkout" -B "$held_checkout/$build" -G Ninja "$@" >/dev/null
}
