#!/usr/bin/env python3
"""The emulator's stand-in in test_testbed_moved_checkout: a card in the vpcd slot its options name
(the first port=N), at the socket vpcd-N beside the test bed's pcscd socket (PCSCLITE_CSOCK_NAME),
as the emulator connects. It says "ready" and "chip" (what the demo waits for) once connected, answers
the reader's request for its ATR, and every command with 6D00, until the reader hangs up or a TERM
or an interrupt ends it, as the emulator does (exit 0)."""
import os
import re
import signal
import socket
import sys

for number in (signal.SIGTERM, signal.SIGINT):
    signal.signal(number, lambda *_: sys.exit(0))

port = re.search(r"port=([0-9]+)", " ".join(sys.argv[1:])).group(1)
card = socket.socket(socket.AF_UNIX)
card.connect(os.path.join(os.path.dirname(os.environ["PCSCLITE_CSOCK_NAME"]), "vpcd-" + port))
print("ready\nchip", flush=True)


def exactly(length):
    data = b""
    while len(data) < length:
        got = card.recv(length - len(data))
        if not got:
            sys.exit(0)
        data += got
    return data


GET_ATR = b"\x04"
while True:
    message = exactly(int.from_bytes(exactly(2), "big"))
    if len(message) == 1 and message != GET_ATR:
        continue  # power on, power off, reset: no answer
    answer = bytes([0x3B, 0x80, 0x01, 0x81]) if message == GET_ATR else b"\x6d\x00"
    card.sendall(len(answer).to_bytes(2, "big") + answer)
