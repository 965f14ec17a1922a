#!/usr/bin/env python3
"""A stand-in for sudo in tests where a caller who is not root runs scripts/testbed: the test, as
root, serves commands from that one user id on a UNIX socket; the caller's `sudo` sends its
command line, folder and standard streams and exits with the command's status, as sudo does. The
command runs as root with a plain PATH and, as sudo sets them, SUDO_UID and SUDO_GID; nothing else
from the caller's environment.

  sudo_standin.py serve SOCKET UID    serve that user id until stopped
  sudo_standin.py run SOCKET COMMAND...
"""
import json
import os
import socket
import struct
import sys
import threading

PLAIN_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def run_for(connection, uid):
    with connection:
        _, peer_uid, peer_gid = struct.unpack("3i", connection.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))
        message, fds, _, _ = socket.recv_fds(connection, 65536, 3)
        if peer_uid != uid or len(fds) != 3:
            for fd in fds:
                os.close(fd)
            connection.sendall(struct.pack("i", 126))
            return
        request = json.loads(message)
        child = os.fork()
        if child == 0:
            try:
                for target, fd in enumerate(fds):
                    os.dup2(fd, target)
                os.chdir(request["cwd"])
                os.execvpe(request["argv"][0], request["argv"],
                           {"PATH": PLAIN_PATH, "SUDO_UID": str(peer_uid), "SUDO_GID": str(peer_gid)})
            finally:
                os._exit(127)
        for fd in fds:
            os.close(fd)
        status = os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
        connection.sendall(struct.pack("i", status if status >= 0 else 128 - status))


def serve(path, uid):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chown(path, uid, -1)
    os.chmod(path, 0o600)
    server.listen(16)
    print("serving", flush=True)
    while True:
        connection, _ = server.accept()
        threading.Thread(target=run_for, args=(connection, uid), daemon=True).start()


def run(path, argv):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    socket.send_fds(client, [json.dumps({"argv": argv, "cwd": os.getcwd()}).encode()], [0, 1, 2])
    answer = client.recv(4)
    return struct.unpack("i", answer)[0] if len(answer) == 4 else 125


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit(run(sys.argv[2], sys.argv[3:]))
