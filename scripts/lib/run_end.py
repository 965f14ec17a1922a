#!/usr/bin/env python3
"""What a root run under sudo leaves is put right once the run has ended, however it ended: sudo
may KILL the run's whole process group at once, before the run handles any signal. The run starts
this at its beginning (scripts/lib/run-lifetime.sh), in a session of its own, so that nothing sent to
the run's process group or session reaches it. It reads the run's notes on its standard input and
acts when that pipe ends: when the last process of the run holding its write end has ended.

  run_end.py CHECKOUT_FD
      CHECKOUT_FD: the checkout's folder, held open by the run since its start: a checkout moved
      meanwhile is reached where it now lies, and nothing put at its old path is.
  The run's notes, one a line:
      group PGID      a step's process group, a session of its own that outlives the run
      ended PGID      that step has ended
      bed MARK        the run's test bed (scripts/testbed start --owner MARK)
      remove FOLDER   the run's work folder

At the end every step's group still there is KILLed and waited for, build/ is handed back to the
caller (SUDO_UID) when the checkout is still the caller's (scripts/lib/caller_files.py: no link is
followed, nothing past a mount point is handed over), the test bed is stopped and the work folders
are removed. Its standard output, which it never writes, closes last: a run that ends by itself
waits for that, so that it returns with build/ handed back.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # nothing written into the checkout
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import caller_files  # noqa: E402


def read_notes():
    groups, beds, folders = [], [], []
    for line in sys.stdin.buffer:
        word, _, rest = line.decode(errors="replace").rstrip("\n").partition(" ")
        if word == "group" and rest.isdigit():
            groups.append(int(rest))
        elif word == "ended" and rest.isdigit() and int(rest) in groups:
            groups.remove(int(rest))
        elif word == "bed" and rest:
            beds.append(rest)
        elif word == "remove" and rest.startswith("/"):
            folders.append(rest)
    return groups, beds, folders


def end_group(group):
    """KILLs the process group and waits (ten seconds at most) until none of it is left."""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.killpg(group, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            return
        time.sleep(0.02)


def hand_back_build(checkout):
    caller = caller_files.sudo_caller()
    if not caller or os.fstat(checkout).st_uid != caller[0]:
        return
    try:
        build = os.open("build", caller_files.FOLDER, dir_fd=checkout)
    except OSError:
        return
    try:
        caller_files.hand_over(build, caller_files.mount_of(build)[0], *caller)
    except (OSError, caller_files.Refused):
        pass
    finally:
        os.close(build)


def stop_bed(checkout, mark):
    # The scripts of the checkout as the run found it, wherever it now lies.
    script = f"/proc/self/fd/{checkout}/scripts/testbed"
    subprocess.run(["bash", script, "stop", "--owner", mark], pass_fds=(checkout,), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, check=False)


def main(arguments):
    if len(arguments) != 1 or not arguments[0].isdigit():
        print(__doc__, file=sys.stderr)
        return 2
    checkout = int(arguments[0])
    # Nothing the run's terminal or process group receives is this process's business.
    for number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(number, signal.SIG_IGN)
    groups, beds, folders = read_notes()
    for group in groups:
        end_group(group)
    hand_back_build(checkout)
    for mark in beds:
        try:
            stop_bed(checkout, mark)
        except OSError as error:
            print(f"the run's test bed ({mark}) was not stopped: {error}", file=sys.stderr)
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
