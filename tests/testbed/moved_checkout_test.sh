#!/usr/bin/env bash
# A checkout moved by its owner while a root run under sudo runs, with something else put at its old
# path (a link to a folder of the owner's, or a folder): the demo runs to its end (exit 0) with the
# test bed it started, builds in the checkout where it now lies, hands build/ back there, and puts
# nothing at the old path, nor through the link. Runs of scripts/demo (a copy of the scripts owned by
# a user id of no account, SUDO_UID of that user), in namespaces of their own and without
# CAP_SYS_ADMIN, with the real CMake and a small project of the demo's targets (demo_project.sh): the
# self-check checks that the tests' socket serves the run's test bed, the emulator is a card in the
# vpcd slot it is given (pcscd must report it there).
# The owner moves the checkout during the package install (a stand-in install-deps), while the test
# bed starts (the compiler it builds its card-socket shim with), or from the compiler given to CMake:
# at its first call (the configure) or at its compile of the project's source (the build). The next
# run in the moved checkout runs to its end too, and so does a run after the owner configured the
# build folder by hand.
#   moved_checkout_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"

source "$here/free_user.sh"
user="$(free_user_ids 4000551 4000600 1)" || fail "no free user id"
chmod 0755 "$work"
as_user() { setpriv --reuid="$user" --regid="$user" --clear-groups "$@"; }
home="$work/home"

# The owner's move: the checkout to moved/, and a link to other/ or a folder at its old path; once.
mkdir -p "$work/bin"
cat >"$work/bin/move-checkout" <<EOF
#!/bin/sh
mkdir "$work/moved" 2>/dev/null || exit 0
setpriv --reuid=$user --regid=$user --clear-groups mv "$home/checkout" "$home/moved"
if [ "\$(cat "$work/placed")" = link ]; then setpriv --reuid=$user --regid=$user --clear-groups ln -s other "$home/checkout"
else setpriv --reuid=$user --regid=$user --clear-groups mkdir "$home/checkout"; fi
EOF
# The run's C compiler, CMake's and the test bed's: it moves the checkout at the moment asked for.
cat >"$work/bin/cc" <<EOF
#!/bin/sh
case "\$(cat "$work/when"):\$*" in
  bed:*card_sockets.c*|build:*main.c*) "$work/bin/move-checkout" ;;
  configure:*card_sockets.c*) ;;
  configure:*) "$work/bin/move-checkout" ;;
esac
exec /usr/bin/cc "\$@"
EOF
chmod +x "$work/bin/move-checkout" "$work/bin/cc"
source "$here/demo_project.sh"
demo() { stand_in_demo "$1" "$2" "$home/$3"; }  # mode, log, checkout folder under home

# when the owner moves it | what is put at the old path | mode
cases=(
  "install|link|namespaces" "install|folder|no-namespace"
  "bed|link|namespaces" "bed|folder|no-namespace"
  "configure|folder|namespaces" "configure|link|no-namespace"
  "build|link|namespaces" "build|folder|no-namespace"
)
for case in "${cases[@]}"; do
  IFS='|' read -r when placed mode <<<"$case"
  rm -rf "$home" "$work/moved"
  mkdir -p "$home/other"
  copy_checkout "$home/checkout"
  demo_project "$home/checkout"
  echo "$placed" >"$work/placed"
  echo "$when" >"$work/when"
  # The package install, where the owner moves the checkout when asked to.
  cat >"$home/checkout/scripts/install-deps" <<EOF
#!/bin/sh
[ "\$(cat "$work/when")" != install ] || "$work/bin/move-checkout"
EOF
  chown -R "$user:$user" "$home"
  status=0
  demo "$mode" "$work/run.log" checkout || status=$?
  [ -d "$work/moved" ] && [ -d "$home/moved" ] || { cat "$work/run.log" >&2; fail "the owner did not move the checkout ($case)"; }
  [ "$status" -eq 0 ] || { cat "$work/run.log" >&2; fail "the run ($case) ended with status $status"; }
  [ -e "$home/moved/build/release/built" ] && [ -e "$home/moved/build/release/manager/images/one.png" ] ||
    { cat "$work/run.log" >&2; fail "the run ($case) did not build in the moved checkout"; }
  root_owned="$(find "$home/other" "$home/checkout" ! -user "$user" | head -n 3)"
  [ -z "$root_owned" ] || fail "the run ($case) put root's files at the checkout's old path: $root_owned"
  [ -z "$(ls -A "$home/other")" ] && { [ -L "$home/checkout" ] || [ -z "$(ls -A "$home/checkout")" ]; } ||
    fail "the run ($case) wrote at the checkout's old path: $(ls -AR "$home/other" "$home/checkout/")"
  foreign="$(find "$home/moved/build" ! -user "$user" | head -n 3)"
  [ -z "$foreign" ] || fail "the run ($case) did not hand build/ back where the checkout lies: $foreign"
  # The next run, in the checkout where it lies now.
  echo none >"$work/when"
  rm -f "$home/moved/build/release/built"
  demo "$mode" "$work/again.log" moved && [ -e "$home/moved/build/release/built" ] ||
    { cat "$work/again.log" >&2; fail "the next run in the moved checkout ($case) did not run to its end"; }
  [ -z "$(ls -A "$home/other")" ] || fail "the next run ($case) wrote through the link at the old path"
  echo "a checkout moved during the $when, $placed at its old path ($mode): the demo ran to its end on its test bed," \
       "built where the checkout lies, nothing at the old path; the next run ran to its end too"
done

# A build folder configured by hand from the checkout's path (or by an older run), then the checkout
# moved again, a link put at that path: the next run configures it afresh and runs to its end, and
# writes nothing through the link.
rm -rf "$home/moved/build/release"
as_user cmake -S "$home/moved" -B "$home/moved/build/release" >/dev/null 2>&1 || fail "the owner's own configure"
as_user mv "$home/moved" "$home/moved-again"
as_user ln -s other "$home/moved"
demo namespaces "$work/again.log" moved-again && [ -e "$home/moved-again/build/release/built" ] ||
  { cat "$work/again.log" >&2; fail "the run after a configure by hand did not run to its end"; }
[ -z "$(ls -A "$home/other")" ] || fail "the run after a configure by hand wrote through the link at the old path"
echo "a build folder configured by hand, its checkout moved since: the next run configured it afresh and ran to its end"
