#!/usr/bin/python3
# A paramiko SSH server whose sftp subsystem serves one directory, for the
# mount tests: paramiko_sftp.py DIR ROOT PASSWORD [draft]
#   paramiko reads SYMLINK's paths as OpenSSH does (target first); with
#   "draft" the server reads them in draft-ietf-secsh-filexfer-02's order.
#   DIR/host_rsa is the host key (made with ssh-keygen -m PEM when missing);
#   the port goes to DIR/port once listening. Any user logs in with PASSWORD.
#   A directory holding a file ".bad-names" lists, beside its own entries,
#   names no file system holds ("bad/name", "nul\0name"), as a hostile server
#   could.
#   SFTP_LOG: a file that gets a line for each listing, STAT, LSTAT, FSTAT and
#   READ, written as OpenSSH's sftp-server logs them, so tests read both alike.
import os
import socket
import subprocess
import sys
import threading

import paramiko
from paramiko import SFTPAttributes, SFTPHandle, SFTPServer, SFTPServerInterface
from paramiko.sftp import SFTP_FAILURE, SFTP_OK

state_dir, root, password = sys.argv[1], os.path.realpath(sys.argv[2]), sys.argv[3]
draft_symlink = len(sys.argv) > 4 and sys.argv[4] == "draft"
request_log = open(os.environ["SFTP_LOG"], "a", buffering=1) if os.environ.get("SFTP_LOG") else None
log_lock = threading.Lock()


def log(line):
    if request_log:
        with log_lock:
            request_log.write(line + "\n")
key_path = os.path.join(state_dir, "host_rsa")
if not os.path.exists(key_path):
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "", "-f", key_path], check=True)
host_key = paramiko.RSAKey.from_private_key_file(key_path)


class Server(paramiko.ServerInterface):
    def check_auth_password(self, username, pw):
        return paramiko.AUTH_SUCCESSFUL if pw == password else paramiko.AUTH_FAILED

    def get_allowed_auths(self, username):
        return "password"

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "session" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


def local(path):
    # Paths are the server's own: absolute names below ROOT stay as they are.
    return path if os.path.isabs(path) else os.path.join(root, path)


def errno_code(e):
    return SFTPServer.convert_errno(e.errno)


class Handle(SFTPHandle):
    def read(self, offset, length):
        log('read "%s" off %d len %d' % (self.filename, offset, length))
        return super().read(offset, length)

    def stat(self):
        log('fstat "%s"' % self.filename)
        try:
            return SFTPAttributes.from_stat(os.fstat(self.readfile.fileno() if self.readfile else self.writefile.fileno()))
        except OSError as e:
            return errno_code(e)

    def chattr(self, attr):
        try:
            SFTPServer.set_file_attr(self.filename, attr)
        except OSError as e:
            return errno_code(e)
        return SFTP_OK


class Files(SFTPServerInterface):
    def canonicalize(self, path):
        return os.path.normpath(local(path) if path not in ("", ".") else root)

    def list_folder(self, path):
        log('opendir "%s"' % local(path))
        try:
            out = []
            for name in os.listdir(local(path)):
                a = SFTPAttributes.from_stat(os.lstat(os.path.join(local(path), name)))
                a.filename = name
                out.append(a)
                if name == ".bad-names":
                    for bad in ("bad/name", "nul\0name"):
                        b = SFTPAttributes.from_stat(os.lstat(os.path.join(local(path), name)))
                        b.filename = bad
                        out.append(b)
            return out
        except OSError as e:
            return errno_code(e)

    def stat(self, path):
        log('stat name "%s"' % local(path))
        try:
            return SFTPAttributes.from_stat(os.stat(local(path)))
        except OSError as e:
            return errno_code(e)

    def lstat(self, path):
        log('lstat name "%s"' % local(path))
        try:
            return SFTPAttributes.from_stat(os.lstat(local(path)))
        except OSError as e:
            return errno_code(e)

    def open(self, path, flags, attr):
        path = local(path)
        try:
            mode = attr.st_mode if attr is not None and attr.st_mode is not None else 0o666
            fd = os.open(path, flags | getattr(os, "O_BINARY", 0), mode & 0o7777)
        except OSError as e:
            return errno_code(e)
        if flags & os.O_WRONLY:
            fmode = "ab" if flags & os.O_APPEND else "wb"
        elif flags & os.O_RDWR:
            fmode = "a+b" if flags & os.O_APPEND else "r+b"
        else:
            fmode = "rb"
        f = os.fdopen(fd, fmode)
        h = Handle(flags)
        h.filename = path
        h.readfile = f
        h.writefile = f
        return h

    def remove(self, path):
        return self._call(os.remove, local(path))

    def rename(self, old, new):
        if os.path.exists(local(new)):
            return SFTP_FAILURE
        return self._call(os.rename, local(old), local(new))

    def mkdir(self, path, attr):
        mode = attr.st_mode if attr is not None and attr.st_mode is not None else 0o777
        return self._call(os.mkdir, local(path), mode & 0o7777)

    def rmdir(self, path):
        return self._call(os.rmdir, local(path))

    def chattr(self, path, attr):
        return self._call(SFTPServer.set_file_attr, local(path), attr)

    def symlink(self, target_path, path):
        if draft_symlink:
            target_path, path = path, target_path
        return self._call(os.symlink, target_path, local(path))

    def readlink(self, path):
        try:
            return os.readlink(local(path))
        except OSError as e:
            return errno_code(e)

    @staticmethod
    def _call(fn, *args):
        try:
            fn(*args)
        except OSError as e:
            return errno_code(e)
        return SFTP_OK


def serve(conn):
    t = paramiko.Transport(conn)
    t.add_server_key(host_key)
    t.set_subsystem_handler("sftp", paramiko.SFTPServer, Files)
    t.start_server(server=Server())
    t.join()


listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(5)
with open(os.path.join(state_dir, "host_rsa.pub"), "w") as f:
    f.write("ssh-rsa " + host_key.get_base64() + "\n")
with open(os.path.join(state_dir, "port"), "w") as f:
    f.write(str(listener.getsockname()[1]) + "\n")
while True:
    c, _ = listener.accept()
    # Replies go out at once, not held back for the client's acknowledgement.
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=serve, args=(c,), daemon=True).start()
