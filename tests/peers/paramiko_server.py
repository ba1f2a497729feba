#!/usr/bin/python3
"""An SSH-2 server on Debian's python3-paramiko for the end-to-end tests:
password login checked here, an SFTP subsystem serving one directory.

Usage: paramiko_server.py PORT ROOT USER PASSWORD HOSTKEY
         [--kex A,B] [--cipher A,B] [--mac A,B] [--hostkey-alg A,B]
The lists narrow what is offered; a name paramiko does not know ends the
program with status 3 and "unsupported: NAME". Group exchange is never
offered (no moduli file). Serves connections until killed."""
import errno
import os
import socket
import sys
import threading
import warnings

warnings.simplefilter("ignore")
import paramiko  # noqa: E402

import peer_args  # noqa: E402

args = peer_args.parse()
root = os.path.realpath(args.root)


def load_host_key(path):
    for cls in (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey):
        try:
            return cls.from_private_key_file(path)
        except Exception:
            continue
    sys.exit("cannot read host key " + path)


host_key = load_host_key(args.hostkey)
T = paramiko.Transport
offered = {
    "kex": [k for k in T._preferred_kex if "group-exchange" not in k],
    "cipher": list(T._preferred_ciphers),
    "mac": list(T._preferred_macs),
    "hostkey-alg": list(T._preferred_keys),
}
chosen = peer_args.narrow(args, offered)
for kind, names in chosen.items():
    chosen[kind] = tuple(names or offered[kind])

def local(path):
    """The file under root a client path names; None when it leaves root."""
    full = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if full != root and not full.startswith(root + os.sep):
        return None
    return full


class Handle(paramiko.SFTPHandle):
    def stat(self):
        try:
            return paramiko.SFTPAttributes.from_stat(os.fstat(self.readfile.fileno()))
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)


class Files(paramiko.SFTPServerInterface):
    def _call(self, path, f):
        full = local(path)
        if full is None:
            return paramiko.SFTP_PERMISSION_DENIED
        try:
            return f(full)
        except OSError as e:
            return paramiko.SFTPServer.convert_errno(e.errno)

    def open(self, path, flags, attr):
        def do(full):
            fd = os.open(full, flags | getattr(os, "O_BINARY", 0), 0o644)
            mode = "r+b" if flags & (os.O_WRONLY | os.O_RDWR) else "rb"
            if flags & os.O_APPEND:
                mode = "a+b"
            if (flags & os.O_ACCMODE) == os.O_WRONLY and not flags & os.O_APPEND:
                mode = "wb"
            f = os.fdopen(fd, mode)
            h = Handle(flags)
            h.filename = full
            h.readfile = f
            h.writefile = f
            return h
        return self._call(path, do)

    def list_folder(self, path):
        def do(full):
            out = []
            for name in os.listdir(full):
                a = paramiko.SFTPAttributes.from_stat(os.lstat(os.path.join(full, name)))
                a.filename = name
                out.append(a)
            return out
        return self._call(path, do)

    def stat(self, path):
        return self._call(path, lambda full: paramiko.SFTPAttributes.from_stat(os.stat(full)))

    def lstat(self, path):
        return self._call(path, lambda full: paramiko.SFTPAttributes.from_stat(os.lstat(full)))

    def remove(self, path):
        return self._call(path, lambda full: os.remove(full) or paramiko.SFTP_OK)

    def rename(self, old, new):
        target = local(new)
        if target is None:
            return paramiko.SFTP_PERMISSION_DENIED
        if os.path.exists(target):
            return paramiko.SFTPServer.convert_errno(errno.EEXIST)
        return self._call(old, lambda full: os.rename(full, target) or paramiko.SFTP_OK)

    def mkdir(self, path, attr):
        return self._call(path, lambda full: os.mkdir(full) or paramiko.SFTP_OK)

    def rmdir(self, path):
        return self._call(path, lambda full: os.rmdir(full) or paramiko.SFTP_OK)

    def canonicalize(self, path):
        full = local(path)
        return "/" + os.path.relpath(full, root) if full and full != root else "/"


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == args.user and password == args.password:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def serve(sock):
    t = paramiko.Transport(sock)
    opts = t.get_security_options()
    opts.kex = chosen["kex"]
    opts.ciphers = chosen["cipher"]
    opts.digests = chosen["mac"]
    opts.key_types = chosen["hostkey-alg"]
    t.add_server_key(host_key)
    t.set_subsystem_handler("sftp", paramiko.SFTPServer, Files)
    try:
        t.start_server(server=Server())
    except Exception as e:
        print("connection failed:", e, flush=True)
        return
    while t.is_active():
        t.join(1)


lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
lsock.bind(("127.0.0.1", int(args.port)))
lsock.listen(8)
while True:
    conn, _ = lsock.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
