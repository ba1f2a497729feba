"""The command line the paramiko and asyncssh test servers share:
PORT ROOT USER PASSWORD HOSTKEY [--kex A,B] [--cipher A,B] [--mac A,B]
[--hostkey-alg A,B] [--authorized-keys FILE]."""
import argparse
import sys

KINDS = ("kex", "cipher", "mac", "hostkey-alg")


def parse():
    ap = argparse.ArgumentParser()
    for name in ("port", "root", "user", "password", "hostkey"):
        ap.add_argument(name)
    for kind in KINDS:
        ap.add_argument("--" + kind, default="")
    ap.add_argument("--authorized-keys", default="")
    return ap.parse_args()


def narrow(args, known):
    """The names asked for of each kind (empty: the library's default); a
    name not in known[kind] ends the program with status 3."""
    chosen = {}
    for kind in KINDS:
        names = [n for n in getattr(args, kind.replace("-", "_")).split(",") if n]
        for n in names:
            if n not in known[kind]:
                print("unsupported: " + n, flush=True)
                sys.exit(3)
        chosen[kind] = names
        print("offers %s: %s" % (kind, ",".join(names or known[kind])), flush=True)
    return chosen
