#!/usr/bin/env python3
"""Another user's reader of a FIFO planted where a root run writes: keeps it open (for reading and
writing, so that it never sees an end) and appends whatever arrives to a file. Prints "reading" once
the FIFO is open.

  read_fifo.py FIFO FILE
"""
import os
import select
import sys

fifo = os.open(sys.argv[1], os.O_RDWR)
print("reading", flush=True)
while True:
    select.select([fifo], [], [])
    with open(sys.argv[2], "ab") as got:
        got.write(os.read(fifo, 65536))
