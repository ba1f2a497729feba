#!/usr/bin/python3
"""Large reads and writes through a mount, checked byte for byte against the
file on the server's side.

    large_io.py read SERVER_FILE MOUNTED_FILE
    large_io.py write SERVER_FILE MOUNTED_FILE SIZE

read: the whole file in 1 MiB pieces; reads of sizes around the request
sizes (32 KiB, 255 KiB) at random offsets, through the page cache and past
it (O_DIRECT, so the reads reach the file system as asked); 8 threads
reading interleaved pieces of one descriptor at once. write: a new file of
SIZE bytes from pieces of those sizes at random offsets, 8 threads writing
disjoint ranges of one descriptor, then fsync. Prints "ok" or the first
difference; exits 1 on a difference.
"""
import mmap
import os
import random
import sys
import threading

SIZES = [1, 4095, 32767, 32768, 32769, 261119, 261120, 261121, 522241, 1 << 20, (1 << 20) + 1, 3 << 20]


def fail(what):
    print(what)
    sys.exit(1)


def pread_all(fd, size, offset, direct=False):
    if not direct:
        return os.pread(fd, size, offset)
    # O_DIRECT wants an aligned buffer.
    buf = mmap.mmap(-1, max(size, 1))
    got = os.preadv(fd, [memoryview(buf)[:size]], offset)
    return bytes(buf[:got])


def check(data, offset, want, what):
    if data != want[offset:offset + len(data)] or (len(data) == 0 and offset < len(want)):
        fail("%s at %d, %d bytes: differs" % (what, offset, len(data)))


def read_mode(server_file, mounted):
    want = open(server_file, "rb").read()
    rng = random.Random(15)
    with open(mounted, "rb", buffering=0) as f:
        got = b"".join(iter(lambda: f.read(1 << 20), b""))
    if got != want:
        fail("sequential read differs (%d of %d bytes)" % (len(got), len(want)))
    for direct in (False, True):
        flags = os.O_RDONLY | (os.O_DIRECT if direct else 0)
        fd = os.open(mounted, flags)
        for size in SIZES:
            for _ in range(4):
                offset = rng.randrange(0, len(want))
                data = pread_all(fd, size, offset, direct)
                check(data, offset, want, "pread%s of %d" % (" (direct)" if direct else "", size))
                if len(data) != min(size, len(want) - offset) and not direct:
                    fail("short pread of %d at %d: %d" % (size, offset, len(data)))
        # At and past the end.
        if pread_all(fd, 100, len(want), direct) != b"" or pread_all(fd, 100, len(want) + 12345, direct) != b"":
            fail("read past the end gave data")
        # Several readers of one descriptor: pieces taken in any order.
        errors = []
        piece = 200000

        def reader(k):
            try:
                for i in range(k, len(want) // piece + 1, 8):
                    data = pread_all(fd, piece, i * piece, direct)
                    if data != want[i * piece:(i + 1) * piece]:
                        errors.append("thread %d piece %d differs" % (k, i))
                        return
            except OSError as e:
                errors.append(str(e))

        threads = [threading.Thread(target=reader, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            fail("; ".join(errors))
        os.close(fd)
    print("ok")


def write_mode(server_file, mounted, size):
    rng = random.Random(16)
    model = bytearray(size)
    fd = os.open(mounted, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    # Disjoint ranges from 8 threads at once, then pieces anywhere on top.
    stripe = size // 8
    blocks = [os.urandom(stripe if k < 7 else size - 7 * stripe) for k in range(8)]

    def writer(k):
        done, turn = 0, k
        while done < len(blocks[k]):
            n = min(SIZES[turn % len(SIZES)], len(blocks[k]) - done)
            os.pwrite(fd, blocks[k][done:done + n], k * stripe + done)
            done += n
            turn += 1

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(8):
        model[k * stripe:k * stripe + len(blocks[k])] = blocks[k]
    for piece in SIZES * 2:
        offset = rng.randrange(0, size - min(piece, size))
        data = os.urandom(min(piece, size - offset))
        os.pwrite(fd, data, offset)
        model[offset:offset + len(data)] = data
    os.fsync(fd)
    os.close(fd)
    got = open(server_file, "rb").read()
    if len(got) != size:
        fail("server file has %d bytes, not %d" % (len(got), size))
    if got != bytes(model):
        first = next(i for i in range(size) if got[i] != model[i])
        fail("server file differs from byte %d" % first)
    print("ok")


if __name__ == "__main__":
    if sys.argv[1] == "read":
        read_mode(sys.argv[2], sys.argv[3])
    else:
        write_mode(sys.argv[2], sys.argv[3], int(sys.argv[4]))
