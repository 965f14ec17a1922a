#!/usr/bin/env bash
# A demo stopped by Ctrl-C on a terminal while its build has left a progress line unfinished there
# (as ninja does) ends with its own line on a line of its own: what it prints starts a fresh line,
# or clears the unfinished one first, and nothing follows it. Stand-in root runs of scripts/demo on a
# terminal of the test's (a pty), in namespaces of their own and without CAP_SYS_ADMIN; the build is
# a stand-in cmake that prints a progress line without its end and holds. Then a demo of a caller who
# is not root (a user id of no account), stopped by Ctrl-C at the test bed's sudo password prompt (a
# stand-in sudo that prompts and holds, and says what sudo says when its prompt is interrupted or
# where it has no terminal): it ends with its own line, asks sudo nothing more, and prints no line of
# sudo's.
#   stop_line_test.sh SOURCE_FOLDER
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/root_run_test.sh" "$1" "$0" "$@"
source "$here/tagged.sh"
trap finish_tagged_root_run_test EXIT

copy="$work/checkout"
copy_checkout "$copy"
printf '#!/bin/sh\n' >"$copy/scripts/install-deps"
mkdir -p "$work/bin"
cat >"$work/bin/cmake" <<'STUB'
#!/bin/bash
[ "$1" = --build ] || exit 0
printf '[3/250] Building CXX object core/CMakeFiles/velqor_core.dir/Session.cpp.o'
touch "$STUB/building"
while :; do sleep 0.1; done
STUB
chmod +x "$work/bin/cmake"

# On a terminal of its own: a Ctrl-C (an INT to the terminal's foreground process group) once the
# file $STUB/$HOLDS is there (the build, or sudo's prompt, holds); everything the run wrote there, to
# its end.
on_terminal() {  # output file, command...
  python3 - "$@" <<'PY'
import os, pty, select, signal, sys
out, command = sys.argv[1], sys.argv[2:]
pid, terminal = pty.fork()
if pid == 0:
    os.execvp(command[0], command)
written = b""
interrupted = False
while True:
    if not interrupted and os.path.exists(os.path.join(os.environ["STUB"], os.environ["HOLDS"])):
        os.killpg(pid, signal.SIGINT)
        interrupted = True
    if not select.select([terminal], [], [], 0.05)[0]:
        continue
    try:
        data = os.read(terminal, 4096)
    except OSError:
        break
    if not data:
        break
    written += data
os.waitpid(pid, 0)
open(out, "wb").write(written)
PY
}

# The line, and what comes before it: a line's end, or a carriage return clearing the line.
ends_with_own_line() {  # what the run wrote on its terminal
  python3 - "$1" <<'PY'
import sys
written = open(sys.argv[1], "rb").read()
line = b"demo: stopped by SIGINT"
at = written.rfind(line)
ok = at > 0 and (written[:at].endswith(b"\n") or written[:at].endswith(b"\r\x1b[K")) \
     and written[at + len(line):] in (b"\r\n", b"\n")
sys.exit(0 if ok else 1)
PY
}

modes=(no-namespace)
if "$source_folder/scripts/in-own-namespaces" --probe >/dev/null 2>&1; then modes=(namespaces no-namespace); fi
for mode in "${modes[@]}"; do
  drop=()
  [ "$mode" = namespaces ] || drop=(capsh --drop=cap_sys_admin --)
  rm -f "$work/building"
  STUB="$work" HOLDS=building on_terminal "$work/run.out" env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC \
    -u SUDO_UID "$tag" STUB="$work" PATH="$work/bin:$PATH" "${drop[@]}" "$copy/scripts/demo"
  [ -e "$work/building" ] || { cat -v "$work/run.out" >&2; fail "the run ($mode) did not reach its build"; }
  ends_with_own_line "$work/run.out" || { cat -v "$work/run.out" >&2; fail "the run ($mode) did not end with its own line"; }
  left="$(tagged)"
  [ -z "$left" ] || fail "the run ($mode) left running: $left"
  echo "a demo stopped by Ctrl-C over an unfinished progress line ($mode): its own line, on a line of its own"
done

# A caller who is not root, stopped at sudo's password prompt.
source "$here/free_user.sh"
user="$(free_user_ids 4000601 4000650 1)" || fail "no free user id"
chmod 0755 "$work" "$work/bin"
cat >"$work/bin/sudo" <<'STUB'
#!/bin/sh
echo "$*" >>"$STUB/sudo-calls"
if ! (: </dev/tty) 2>/dev/null; then
  echo "sudo: a terminal is required to read the password; either use the -S option to read from standard input or configure an askpass helper" >&2
  echo "sudo: a password is required" >&2
  exit 1
fi
printf '[sudo] password for %s: ' "$(id -u)" >/dev/tty
# Interrupted at its prompt (by the terminal, or by the run ending its step), it says so as sudo does.
trap 'echo >/dev/tty; echo "sudo: a password is required" >&2; exit 1' INT TERM
touch "$STUB/prompting"
while :; do sleep 0.05; done
STUB
chmod 0755 "$work/bin/sudo"
notes="$work/notes"
mkdir -m 0777 "$notes"  # the stand-in, the user's, notes there
STUB="$notes" HOLDS=prompting on_terminal "$work/run.out" setpriv --reuid="$user" --regid="$user" --clear-groups \
  env -u VELQOR_OWN_NAMESPACES -u VELQOR_ISOLATED_TEST -u VELQOR_OUTER_PROC -u SUDO_UID "$tag" STUB="$notes" \
  PATH="$work/bin:$PATH" "$copy/scripts/demo"
[ -e "$notes/prompting" ] || { cat -v "$work/run.out" >&2; fail "the user's run did not reach sudo's prompt"; }
ends_with_own_line "$work/run.out" && ! grep -a '^sudo:' "$work/run.out" ||
  { cat -v "$work/run.out" >&2; fail "the user's run stopped at sudo's prompt did not end with its own line alone"; }
[ "$(wc -l <"$notes/sudo-calls")" -eq 1 ] || fail "the user's run asked sudo again after its prompt was stopped: $(cat "$notes/sudo-calls")"
left="$(tagged)"
[ -z "$left" ] || fail "the user's run left running: $left"
echo "a demo of a caller who is not root stopped by Ctrl-C at sudo's prompt: its own line alone, sudo asked once"
