#!/usr/bin/python3
"""The real zlib as an independent peer for the zlib tests.

Files hold packets, each as a 4-byte big-endian length and its bytes.
  decode IN OUT                      inflate IN's packets with one stream,
                                     writing each packet's output to OUT
  encode IN OUT LEVEL STRATEGY FLUSH [finish]
                                     deflate IN's packets into one stream,
                                     flushing after each as an SSH peer does
"""
import struct
import sys
import zlib


def read_packets(path):
    data = open(path, 'rb').read()
    out, pos = [], 0
    while pos < len(data):
        (n,) = struct.unpack('>I', data[pos:pos + 4])
        out.append(data[pos + 4:pos + 4 + n])
        pos += 4 + n
    return out


def write_packets(path, packets):
    with open(path, 'wb') as f:
        for p in packets:
            f.write(struct.pack('>I', len(p)) + p)


def main():
    mode, src, dst = sys.argv[1:4]
    packets = read_packets(src)
    if mode == 'decode':
        d = zlib.decompressobj()
        out = [d.decompress(p) for p in packets]
        if d.unconsumed_tail:
            sys.exit('input left unconsumed')
        write_packets(dst, out)
        return
    level, strategy = int(sys.argv[4]), getattr(zlib, sys.argv[5])
    flush = getattr(zlib, sys.argv[6])
    finish = len(sys.argv) > 7 and sys.argv[7] == 'finish'
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 9, strategy)
    out = []
    for i, p in enumerate(packets):
        last = finish and i == len(packets) - 1
        out.append(c.compress(p) + c.flush(zlib.Z_FINISH if last else flush))
    write_packets(dst, out)


if __name__ == '__main__':
    main()
