#!/usr/bin/python3
# System calls the shell has no command for, as the POSIX mount tests need
# them. Prints "ok" (and any result) or the errno name of the failure.
#   rename FROM TO FLAGS        renameat2 (1 noreplace, 2 exchange)
#   seekdir DIR                 telldir/seekdir/rewinddir agree with a plain read
#   append FILE TEXT            one O_APPEND write
#   utime PATH SECONDS          utime with that many seconds (may be out of range)
#   lutime PATH SECONDS         the same on a symbolic link itself
#   copy FROM TO                copy_file_range of the whole file
#   fsync FILE TEXT             write, fsync, close
#   editsave FILE N             N editor saves (temp, fsync, rename over FILE)
#                               while another process keeps opening FILE
import ctypes
import errno
import os
import sys

libc = ctypes.CDLL(None, use_errno=True)


def fail(e):
    print(errno.errorcode.get(e, str(e)))
    sys.exit(0)


def rename(src, dst, flags):
    libc.renameat2.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p, ctypes.c_uint]
    AT_FDCWD = -100
    if libc.renameat2(AT_FDCWD, src.encode(), AT_FDCWD, dst.encode(), int(flags)) != 0:
        fail(ctypes.get_errno())
    print("ok")


def seekdir(path):
    for f, r, a in (("opendir", ctypes.c_void_p, [ctypes.c_char_p]), ("readdir", ctypes.c_void_p, [ctypes.c_void_p]),
                    ("telldir", ctypes.c_long, [ctypes.c_void_p]), ("seekdir", None, [ctypes.c_void_p, ctypes.c_long]),
                    ("rewinddir", None, [ctypes.c_void_p]), ("closedir", ctypes.c_int, [ctypes.c_void_p])):
        getattr(libc, f).restype = r
        getattr(libc, f).argtypes = a
    d = libc.opendir(path.encode())
    if not d:
        fail(ctypes.get_errno())

    def name():
        p = libc.readdir(d)
        # d_name follows d_ino, d_off, d_reclen and d_type on 64-bit Linux.
        return None if not p else ctypes.string_at(p + 19).decode()

    first = [name() for _ in range(1500)]
    here = libc.telldir(d)
    after = [name() for _ in range(20)]
    libc.seekdir(d, here)
    again = [name() for _ in range(20)]
    libc.rewinddir(d)
    everything = []
    while (n := name()) is not None:
        everything.append(n)
    libc.closedir(d)
    if after != again or everything[:1500] != first or len(set(everything)) != len(everything):
        print("mismatch", after[:3], again[:3], len(everything))
    else:
        print("ok", len(everything))


def append(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_APPEND)
    os.write(fd, text.encode())
    os.close(fd)
    print("ok")


def utime(path, seconds, follow=True):
    try:
        os.utime(path, (int(seconds), int(seconds)), follow_symlinks=follow)
    except OSError as e:
        fail(e.errno)
    print("ok")


def copy(src, dst):
    fi = os.open(src, os.O_RDONLY)
    fo = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    total, size = 0, os.fstat(fi).st_size
    try:
        while total < size:
            n = os.copy_file_range(fi, fo, size - total)
            if n == 0:
                break
            total += n
    except OSError as e:
        fail(e.errno)
    print("ok", total)


def fsync(path, text):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, text.encode())
    try:
        os.fsync(fd)
    except OSError as e:
        fail(e.errno)
    os.close(fd)
    print("ok")


def editsave(path, count):
    with open(path, "w") as f:
        f.write("0\n")
    reader = os.fork()
    if reader == 0:
        missing = 0
        while not os.path.exists(path + ".done"):
            try:
                with open(path) as f:
                    f.read()
            except FileNotFoundError:
                missing += 1
        os._exit(min(missing, 100))
    for i in range(int(count)):
        tmp = path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        os.write(fd, b"%d\n" % (i + 1))
        os.fsync(fd)
        os.close(fd)
        os.rename(tmp, path)
    open(path + ".done", "w").close()
    _, status = os.waitpid(reader, 0)
    missing = os.waitstatus_to_exitcode(status)
    print("ok" if missing == 0 else "missing %d times" % missing)


cmd, args = sys.argv[1], sys.argv[2:]
try:
    {"rename": rename, "seekdir": seekdir, "append": append, "utime": utime,
     "lutime": lambda p, s: utime(p, s, False), "copy": copy, "fsync": fsync, "editsave": editsave}[cmd](*args)
except OSError as e:
    fail(e.errno)
