#!/usr/bin/env python3
"""What a run writes, locks or hands back in folders its caller owns or names (the checkout's build/,
a screenshot's folder), done so that nothing found there takes it elsewhere: a run as root under sudo
follows no link and opens no FIFO another user (or the caller) put in its way, and hands back nothing
beyond the file system of the folder it made.

  caller_files.py put SOURCE FOLDER RELATIVE
      FOLDER/RELATIVE becomes a new file with SOURCE's content: written into a file made afresh
      beside it, then renamed into its place (a rename replaces a link or a FIFO found there, never
      follows it). FOLDER is taken as named (the caller named it, or it is the checkout's physical
      path); the folders on RELATIVE's way are opened without following a link, and made when
      missing. Under sudo, the new file is the caller's.
  caller_files.py hold-lock CHECKOUT RELATIVE
      Takes the build lock CHECKOUT/RELATIVE, says at once who holds it when it has to wait (an hour
      at most), prints "locked" once held and holds it until its standard output is closed. The lock
      is a plain file of the checkout's owner, mode 0600, so that root and that owner exclude each
      other and no other user can open it; anything else found at its place is replaced.
  caller_files.py open-folders NAME=PATH... -- COMMAND...
      Opens the folder of each PATH (a file's path) without following a link anywhere on its way,
      and runs COMMAND with NAME=/proc/self/fd/N for each; a folder that is not there, or is
      reached through a link, is refused with one line.
  hand_over() gives a folder and all in it to the caller, leaving alone a mount point found inside
  with all below it (scripts/lib/run_end.py).
"""
import ctypes
import fcntl
import os
import pwd
import secrets
import select
import shutil
import signal
import stat
import struct
import sys



def outer_proc():
    """The /proc of the machine: the one a run in namespaces of its own was given (it mounts its own,
    which shows no holder of a lock outside the run), else this process's as it was when loaded (the
    launcher's process 1 mounts another in the mount namespace they share)."""
    for path in (os.environ.get("VELQOR_OUTER_PROC", ""), "/proc"):
        try:
            fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            os.stat("self/fdinfo", dir_fd=fd)
            return fd
        except OSError:
            pass
    raise Refused("no /proc")


FOLDER = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
PR_SET_NAME = 15
HELPER_NAME = b"build-lock"
AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH = 0x100, 0x1000
STATX_MODE, STATX_MNT_ID = 0x2, 0x1000
LIBC = ctypes.CDLL(None, use_errno=True)


class Refused(Exception):
    pass


PROC = outer_proc()


def sudo_caller():
    """(uid, gid) of the user who ran sudo, for a process running as root under sudo; else None."""
    uid, gid = os.environ.get("SUDO_UID", ""), os.environ.get("SUDO_GID", "")
    if os.geteuid() != 0 or not uid.isdigit():
        return None
    return int(uid), int(gid) if gid.isdigit() else int(uid)


def open_below(folder_fd, parts, make=False):
    """The folder at PARTS below folder_fd, each part opened without following a link; with MAKE,
    a missing one is made (under sudo, the caller's)."""
    fd = os.dup(folder_fd)
    for part in parts:
        if part in ("", "."):
            continue
        made = False
        if make:
            try:
                os.mkdir(part, 0o777, dir_fd=fd)
                made = True
            except FileExistsError:
                pass
        try:
            inner = os.open(part, FOLDER, dir_fd=fd)
        except OSError as error:
            if stat.S_ISLNK(os.stat(part, dir_fd=fd, follow_symlinks=False).st_mode):
                raise Refused(f"{part} is a link: not followed") from error
            raise
        finally:
            os.close(fd)
        fd = inner
        if made and sudo_caller():
            os.fchown(fd, *sudo_caller())
    return fd


def open_folders(arguments):
    """Runs the command after `--` with each NAME=/proc/self/fd/N, N the folder of NAME's PATH opened
    without following a link on its way (from / or from the working folder). NAME's refusal is one
    line, exit status 2."""
    split = arguments.index("--")
    environment = dict(os.environ)
    for item in arguments[:split]:
        name, _, path = item.partition("=")
        folder = os.path.dirname(path) or "."
        what = f"{name.removesuffix('_FOLDER')} {path}: its folder {folder}"
        start = os.open("/" if folder.startswith("/") else ".", FOLDER)
        try:
            fd = open_below(start, folder.split("/"))
        except Refused as error:
            print(f"{what} is reached through a link ({error}): refused", file=sys.stderr)
            return 2
        except OSError as error:
            print(f"{what} is not there ({error.strerror})", file=sys.stderr)
            return 2
        finally:
            os.close(start)
        os.set_inheritable(fd, True)
        environment[name] = f"/proc/self/fd/{fd}"
    command = arguments[split + 1:]
    os.execvpe(command[0], command, environment)


def put(source, folder, relative):
    *folders, name = relative.split("/")
    base = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        where = open_below(base, folders, make=True)
    finally:
        os.close(base)
    temporary = f".{name}.{secrets.token_hex(6)}"
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666,
                     dir_fd=where)
        try:
            with open(source, "rb") as content, os.fdopen(os.dup(fd), "wb") as out:
                shutil.copyfileobj(content, out)
            caller = sudo_caller()
            if caller:
                os.fchown(fd, *caller)
        finally:
            os.close(fd)
        os.rename(temporary, name, src_dir_fd=where, dst_dir_fd=where)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=where)
        except OSError:
            pass
        raise
    finally:
        os.close(where)


def lock_file(folder_fd, name, owner):
    """The lock file, open: a plain file of OWNER with mode 0600, made afresh when anything else is
    at its place. Nothing found there is followed or opened for writing (O_NONBLOCK: a FIFO does not
    hold this open)."""
    for _ in range(20):
        try:
            fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC, dir_fd=folder_fd)
            found = os.fstat(fd)
            if stat.S_ISREG(found.st_mode) and found.st_uid == owner and stat.S_IMODE(found.st_mode) == 0o600 \
                    and found.st_nlink == 1:
                return fd
            os.close(fd)
            os.unlink(name, dir_fd=folder_fd)
        except FileNotFoundError:
            pass
        except OSError:  # a link, a socket: removed itself
            try:
                os.unlink(name, dir_fd=folder_fd)
            except FileNotFoundError:
                pass
        try:
            fd = os.open(name, os.O_RDONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                         dir_fd=folder_fd)
        except FileExistsError:
            continue
        if os.geteuid() != owner:
            os.fchown(fd, owner, -1)
        return fd
    raise Refused(f"something else keeps taking the place of the lock {name}")


def read_proc(relative):
    try:
        with os.fdopen(os.open(relative, os.O_RDONLY, dir_fd=PROC), "rb") as text:
            return text.read()
    except OSError:
        return b""


def process_text(pid):
    """'pid N (command, user U)' for a process of the machine."""
    try:
        uid = os.stat(str(pid), dir_fd=PROC).st_uid
    except OSError:
        uid = "?"
    try:
        user = pwd.getpwuid(uid).pw_name
    except (KeyError, TypeError):
        user = uid
    command = b" ".join(read_proc(f"{pid}/cmdline").split(b"\0")[:2]).decode(errors="replace").strip()
    return f"pid {pid} ({command or '?'}, user {user})"


def holders(fd):
    """Who holds a lock on the open file, as the kernel lists it. A run's lock helper stands for
    the run: the run is named."""
    found = os.fstat(fd)
    wanted = f"{os.major(found.st_dev):02x}:{os.minor(found.st_dev):02x}:{found.st_ino}"
    listed = []
    for line in read_proc("locks").decode().splitlines():
        fields = line.split()
        if "->" in fields or len(fields) < 8 or fields[-3] != wanted:
            continue
        pid = fields[-4]
        if not pid.isdigit() or pid == "0":
            listed.append("a process this run cannot see")
            continue
        if read_proc(f"{pid}/comm").strip() == HELPER_NAME:
            after_name = read_proc(f"{pid}/stat").rsplit(b")", 1)[-1].split()
            pid = after_name[1].decode() if len(after_name) > 1 else pid
        listed.append(process_text(pid))
    return ", ".join(dict.fromkeys(listed)) or "a process this run cannot see"


def hold_lock(checkout, relative):
    LIBC.prctl(PR_SET_NAME, HELPER_NAME)
    *folders, name = relative.split("/")
    base = os.open(checkout, os.O_RDONLY | os.O_DIRECTORY)
    try:
        owner = os.fstat(base).st_uid if os.geteuid() == 0 else os.geteuid()
        where = open_below(base, folders)
    finally:
        os.close(base)
    try:
        fd = lock_file(where, name, owner)
    finally:
        os.close(where)
    path = os.path.join(os.path.realpath(checkout), relative)  # where it lies now, to be named
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        print(f"waiting for the build folder {path.removesuffix('.lock')}: another run builds there"
              f" (lock {path}, held by {holders(fd)})", file=sys.stderr, flush=True)
        signal.alarm(3600)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
        except TimeoutError:
            raise Refused(f"the build folder {path.removesuffix('.lock')} stayed locked by another run for an hour")
        signal.alarm(0)
    print("locked", flush=True)
    # Held until the run closes its end (or ends): the pipe then reports an error.
    waiting = select.poll()
    waiting.register(sys.stdout.fileno(), 0)
    while not waiting.poll():
        pass


def mount_of(folder_fd, name=""):
    """The id of the mount the entry NAME of the folder (or the folder itself) is on, and its mode,
    without following a link: a bind of another folder shows another mount, where st_dev may be the
    same. statx tells it (Linux 5.8); else the entry is opened (O_PATH) and /proc's fdinfo tells."""
    answer = ctypes.create_string_buffer(256)
    flags = AT_SYMLINK_NOFOLLOW | (AT_EMPTY_PATH if not name else 0)
    if LIBC.statx(folder_fd, name.encode(), flags, STATX_MODE | STATX_MNT_ID, answer) == 0:
        mask, = struct.unpack_from("I", answer, 0)
        mode, = struct.unpack_from("H", answer, 0x1C)
        if mask & STATX_MNT_ID:
            return struct.unpack_from("Q", answer, 0x90)[0], mode
    fd = os.open(name or ".", os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder_fd)
    try:
        mode = os.fstat(fd).st_mode
        for line in read_proc(f"self/fdinfo/{fd}").decode().splitlines():
            if line.startswith("mnt_id:"):
                return int(line.split()[1]), mode
    finally:
        os.close(fd)
    raise Refused("no mount id")


def hand_over(folder_fd, mount, uid, gid):
    """Gives the open folder and all in it to uid:gid. Each entry is opened from its folder's
    descriptor without following a link (one put in place of a folder meanwhile is never followed),
    and one on another mount (a mount point: another file system, or another folder bound there)
    is left alone."""
    os.fchown(folder_fd, uid, gid)
    for entry in os.scandir(folder_fd):
        try:
            on, mode = mount_of(folder_fd, entry.name)
            if on != mount:
                continue
            if not stat.S_ISDIR(mode):
                os.chown(entry.name, uid, gid, dir_fd=folder_fd, follow_symlinks=False)
                continue
            inner = os.open(entry.name, FOLDER, dir_fd=folder_fd)
            try:
                if mount_of(inner)[0] == mount:  # still that folder: a mount point is never moved in
                    hand_over(inner, mount, uid, gid)
            finally:
                os.close(inner)
        except (OSError, Refused):
            pass


def main(arguments):
    def timed_out(*_):
        raise TimeoutError
    signal.signal(signal.SIGALRM, timed_out)
    try:
        if len(arguments) == 4 and arguments[0] == "put":
            put(*arguments[1:])
        elif arguments[:1] == ["open-folders"] and "--" in arguments[1:-1]:
            return open_folders(arguments[1:])
        elif len(arguments) == 3 and arguments[0] == "hold-lock":
            hold_lock(*arguments[1:])
        else:
            print(__doc__, file=sys.stderr)
            return 2
    except (OSError, Refused) as error:
        print(f"{arguments[0]}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
