"""A scripting host of the shared library through ctypes: the calls a user
would make from Python, on the one connected device (which must start in BTM
mode), with every result checked.

Usage: python_host.py LIBRARY DIRECTORY   (the log file and the dump go there)
"""

import ctypes
import os
import sys

QMX_OK = 0
QMX_INVALID_ARGUMENT = -65532
BTM = 1
MODE_PSKEY = 0x02AD

PROGRESS = ctypes.CFUNCTYPE(None, ctypes.c_uint64, ctypes.c_uint64)


def load(path):
    qmx = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    qmx.qmx_init.argtypes = [ctypes.c_char_p, ctypes.c_int32]
    qmx.qmx_init.restype = ctypes.c_int32
    qmx.qmx_open.argtypes = []
    qmx.qmx_open.restype = handle
    qmx.qmx_close.argtypes = [handle]
    qmx.qmx_close.restype = None
    qmx.qmx_status.argtypes = [handle]
    qmx.qmx_status.restype = ctypes.c_int32
    qmx.qmx_read_pskey.argtypes = [handle, ctypes.c_uint16, ctypes.POINTER(ctypes.c_uint16), ctypes.c_uint32]
    qmx.qmx_read_pskey.restype = ctypes.c_int32
    qmx.qmx_dump_btm.argtypes = [handle, ctypes.c_char_p, PROGRESS]
    qmx.qmx_dump_btm.restype = ctypes.c_int32
    return qmx


def expect(what, got, wanted):
    if got != wanted:
        sys.exit(f"python_host: {what} gave {got!r}, wanted {wanted!r}")


def main(library, directory):
    qmx = load(library)
    log_path = os.path.join(directory, "python.log")
    expect("qmx_init", qmx.qmx_init(log_path.encode(), 3), QMX_OK)

    handle = qmx.qmx_open()
    if not handle:
        sys.exit("python_host: qmx_open gave NULL")
    expect("qmx_status", qmx.qmx_status(handle), BTM)

    words = (ctypes.c_uint16 * 16)()
    count = qmx.qmx_read_pskey(handle, MODE_PSKEY, words, len(words))
    expect("qmx_read_pskey of the mode key", count, 1)
    expect("the mode key's value", words[0] in (0, 3), True)
    expect("qmx_read_pskey without a buffer", qmx.qmx_read_pskey(handle, MODE_PSKEY, None, 4), QMX_INVALID_ARGUMENT)

    reports = []
    progress = PROGRESS(lambda done, total: reports.append((done, total)))
    dump_path = os.path.join(directory, "python.dfu")
    expect("qmx_dump_btm", qmx.qmx_dump_btm(handle, dump_path.encode(), progress), QMX_OK)
    expect("the dump's progress", bool(reports) and reports[-1][0] == reports[-1][1], True)
    with open(dump_path, "rb") as dump:
        size = len(dump.read())
    # Each report counts the bytes read so far; the file adds the 16-byte DFU suffix.
    expect("the dump file's size", size, reports[-1][0] + 16)
    expect("qmx_status after the dump", qmx.qmx_status(handle), BTM)

    qmx.qmx_close(handle)

    with open(log_path, encoding="utf-8") as log:
        lines = log.read().splitlines()
    expect("the log's first line", lines[0][8:], " [INFO] QMX v0.1.1")
    expect("the log's error line", [line[8:] for line in lines if "[ERROR]" in line],
           [" [ERROR] invalid argument: buffer is NULL"])
    print("python_host: every call gave what it should")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: python_host.py LIBRARY DIRECTORY")
    main(sys.argv[1], sys.argv[2])
