#!/usr/bin/env python3
"""Runs a command as the first process of namespaces of its own (process ids, network, mounts), so
that the kernel ends every process the command starts when the run ends, however it ends. Started
by scripts/in-own-namespaces, which answers --probe itself (before python3 is installed).

  scripts/in-own-namespaces [--keep-tmp] [--keep FOLDER]... COMMAND...

This process stays the namespaces' parent, so that it is what a caller signals or kills:
- a SIGKILL to it ends the command (the command's parent-death signal is SIGKILL), and the end of
  the command, process 1 of its process-id namespace, ends every other process in it;
- every signal sudo relays that ends a process (HUP, INT, QUIT, PIPE, ALRM, TERM, USR1, USR2) ends
  the whole namespace at once; its exit status is then 128 + the signal. A parent-death signal it
  was started with (scripts/lib/run-lifetime.sh gives a root run under sudo TERM) is one of them.
- process 1 is a session of its own, so what the terminal or sudo sends to the caller's process
  group (Ctrl-C, a relayed TERM) reaches this process alone: no process in the namespace starts a
  handler of its own (a cleanup cut short by the namespace's end, a shell's trap) that would print
  half its lines.
util-linux's `unshare --fork` blocks INT and TERM in its waiting parent, which is why it is not
used for this.

Inside, the command finds: a /proc of its own, a network with the loopback interface up and
nothing else (what the run serves there, such as the manager demo's X server, no other run or user
reaches), a
private, empty /run/velqor-testbed (the run's own test bed, whatever runs outside it) and, unless
--keep-tmp, a private /tmp (a run's work folders end with it). That /tmp is empty but for the
folder the command was started in and every --keep FOLDER, where they lie under /tmp: each is the
machine's own folder, bound at its place, so that a checkout or a build folder under /tmp (a quick
clone, a CI job's work folder) stays reachable while nothing else of the machine's /tmp is.
VELQOR_OWN_NAMESPACES=1 tells the command that it runs there; VELQOR_OUTER_PROC names the machine's
/proc, kept open for it (who holds a lock it waits for may be a process outside).

A root run under sudo has its watcher (scripts/lib/run-end) hand build/ back once the namespace
has ended: VELQOR_RUN_END names the watcher's pipe and its answer, and this process, once process 1
has ended, closes its end of the one and waits for the other, as the run would have.
"""
import ctypes
import fcntl
import os
import signal
import socket
import struct
import sys

sys.dont_write_bytecode = True  # nothing written into the checkout, whoever runs

CLONE_NEWNS = 0x00020000
CLONE_NEWPID = 0x20000000
CLONE_NEWNET = 0x40000000
MS_NOSUID, MS_NODEV, MS_NOEXEC, MS_BIND, MS_REC, MS_PRIVATE = 2, 4, 8, 4096, 1 << 14, 1 << 18
PR_SET_PDEATHSIG = 1
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 1
TESTBED_STATE = "/run/velqor-testbed"
ENDING_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGPIPE, signal.SIGALRM, signal.SIGTERM,
                  signal.SIGUSR1, signal.SIGUSR2)

libc = ctypes.CDLL(None, use_errno=True)


class Refused(Exception):
    pass


def outer_proc():
    """The /proc of the machine, opened before process 1 mounts its own: the one a run in namespaces
    of its own was given, else this process's."""
    for path in (os.environ.get("VELQOR_OUTER_PROC", ""), "/proc"):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
            os.stat("self/status", dir_fd=fd)
            return fd
        except OSError:
            pass
    raise Refused("no /proc")


def checked(result, what):
    if result != 0:
        error = ctypes.get_errno()
        raise Refused(f"{what}: {os.strerror(error)}")


def mount(source, target, kind, flags, data=None):
    checked(libc.mount(source and source.encode(), target.encode(), kind and kind.encode(),
                       ctypes.c_ulong(flags), data and data.encode()), f"mount {target}")


def state_folder():
    """The machine's test bed folder, 0755 whatever the caller's umask: a folder left 0700 by a run
    under umask 077 would hide every other user's test bed socket until a reboot."""
    was = os.umask(0o022)
    try:
        os.makedirs(TESTBED_STATE, mode=0o755, exist_ok=True)
    finally:
        os.umask(was)
    if os.stat(TESTBED_STATE).st_mode & 0o7777 != 0o755:
        os.chmod(TESTBED_STATE, 0o755)


def enter_namespaces():
    state_folder()
    checked(libc.unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET), "unshare")
    # Nothing mounted in here is seen outside.
    mount(None, "/", None, MS_REC | MS_PRIVATE)


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        request = struct.pack("16sH14x", b"lo", 0)
        flags = struct.unpack("16sH14x", fcntl.ioctl(probe, SIOCGIFFLAGS, request))[1]
        fcntl.ioctl(probe, SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))


def under_tmp(folders):
    """The folders that lie under /tmp (physical paths), none inside another of them."""
    found = []
    for folder in sorted({os.path.realpath(f) for f in folders}, key=len):
        if not folder.startswith("/tmp/") or not os.path.isdir(folder):
            continue
        if not any(folder == k or folder.startswith(k + "/") for k in found):
            found.append(folder)
    return found


def private_tmp(kept):
    """A private /tmp holding the kept folders of the machine's /tmp at their places."""
    handles = [(folder, os.open(folder, os.O_PATH | os.O_DIRECTORY)) for folder in kept]
    # As a plain /tmp: set-id programs a test makes there keep their set-id bits.
    mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")
    for folder, handle in handles:
        os.makedirs(folder, mode=0o755, exist_ok=True)
        mount(f"/proc/self/fd/{handle}", folder, None, MS_BIND | MS_REC)
        os.close(handle)
    # The command's working folder, if it was one of them, is now the bound one.
    try:
        os.chdir(os.getcwd())
    except OSError:
        pass


def furnish(keep_tmp, kept=()):
    """Process 1's view: its own /proc, loopback, test bed state and /tmp."""
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC)
    mount("tmpfs", TESTBED_STATE, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755")
    if not keep_tmp:
        private_tmp(kept)
    loopback_up()


def parent_gone(gate):
    os.set_blocking(gate, False)
    try:
        return os.read(gate, 1) == b""
    except BlockingIOError:
        return False


def become_process_one(gate, keep_tmp, kept, command):
    try:
        checked(libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0), "prctl")
        # The parent may have ended before the death signal was set: then nothing runs.
        if parent_gone(gate):
            os._exit(1)
        os.close(gate)
        os.setsid()
        proc = outer_proc()  # before its own is mounted
        os.set_inheritable(proc, True)
        furnish(keep_tmp, kept)
        environment = dict(os.environ, VELQOR_OWN_NAMESPACES="1", VELQOR_OUTER_PROC=f"/proc/self/fd/{proc}")
        environment.pop("VELQOR_RUN_END", None)  # its pipe is held there, never closed or awaited
        os.execvpe(command[0], command, environment)
    except (Refused, OSError) as error:
        print(f"in-own-namespaces: {error}", file=sys.stderr)
    os._exit(127)


def run(keep_tmp, kept, command):
    try:
        return run_command(keep_tmp, kept, command)
    finally:
        await_run_end()


def await_run_end():
    """Once process 1 and all in its namespace have ended: the watcher's pipe closed, its answer
    awaited (scripts/lib/run-lifetime.sh)."""
    fds = os.environ.get("VELQOR_RUN_END", "").split()
    if len(fds) != 2 or not all(fd.isdigit() for fd in fds):
        return
    notes, done = map(int, fds)
    try:
        os.close(notes)
        while os.read(done, 64):
            pass
    except OSError:
        pass


def run_command(keep_tmp, kept, command):
    kept = under_tmp([os.getcwd()] + kept)
    ending = []
    child = []  # its pid while it may be signalled: once reaped, the pid may be another process's

    def end_everything(number, _frame):
        ending.append(number)
        if child:
            try:
                os.kill(child[0], signal.SIGKILL)
            except ProcessLookupError:
                pass

    for number in ENDING_SIGNALS:
        signal.signal(number, end_everything)
    enter_namespaces()
    gate, gate_open = os.pipe()
    pid = os.fork()
    if pid == 0:
        for number in ENDING_SIGNALS:
            signal.signal(number, signal.SIG_DFL)
        os.close(gate_open)
        become_process_one(gate, keep_tmp, kept, command)
    os.close(gate)
    child.append(pid)
    if ending:
        end_everything(ending[0], None)
    _, status = os.waitpid(pid, 0)
    child.clear()
    if ending:
        # The run, ended at once, says nothing itself: one line for it, on a line of its own in place
        # of a progress line the run left unfinished on the terminal (ninja's).
        start = "\r\033[K" if sys.stderr.isatty() else ""
        print(f"{start}{os.path.basename(command[0])}: stopped by {signal.Signals(ending[0]).name}", file=sys.stderr)
        return 128 + ending[0]
    return 128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.WEXITSTATUS(status)


def main(arguments):
    keep_tmp, kept = False, []
    command = list(arguments)
    while command and command[0].startswith("--"):
        option = command.pop(0)
        if option == "--keep-tmp":
            keep_tmp = True
        elif option == "--keep" and command:
            kept.append(command.pop(0))
        else:
            command = []
    if not command:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        return run(keep_tmp, kept, command)
    except Refused as error:
        print(f"in-own-namespaces: {error}", file=sys.stderr)
        return 3


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
