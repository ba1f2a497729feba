#!/usr/bin/python3
"""An SSH-2 server on Debian's python3-asyncssh for the end-to-end tests:
password login checked here, asyncssh's own SFTP server rooted at ROOT.

Usage: asyncssh_server.py PORT ROOT USER PASSWORD HOSTKEY
         [--kex A,B] [--cipher A,B] [--mac A,B] [--hostkey-alg A,B]
         [--authorized-keys FILE]
The lists narrow what is offered; a name asyncssh does not know ends the
program with status 3 and "unsupported: NAME". --hostkey-alg also narrows
the server-sig-algs it sends; --authorized-keys turns on public-key login
with the keys of FILE, refusing those of a type with no signature in the
--hostkey-alg list (asyncssh itself would take them). Serves until killed."""
import asyncio
import warnings

warnings.simplefilter("ignore")
import asyncssh  # noqa: E402
import asyncssh.encryption  # noqa: E402
import asyncssh.kex  # noqa: E402
import asyncssh.mac  # noqa: E402
import asyncssh.public_key  # noqa: E402

import peer_args  # noqa: E402

args = peer_args.parse()
known = {
    "kex": asyncssh.kex.get_kex_algs(),
    "cipher": asyncssh.encryption.get_encryption_algs(),
    "mac": asyncssh.mac.get_mac_algs(),
    "hostkey-alg": asyncssh.public_key.get_public_key_algs(),
}
chosen = peer_args.narrow(args, {k: [n.decode() for n in v] for k, v in known.items()})
authorized = []
if args.authorized_keys:
    authorized = [asyncssh.import_public_key(line) for line in open(args.authorized_keys) if line.strip()]


class Server(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True

    def password_auth_supported(self):
        return True

    def public_key_auth_supported(self):
        return bool(authorized)

    def validate_public_key(self, username, key):
        sigs = [a.decode() for a in key.sig_algorithms]
        if chosen["hostkey-alg"] and not set(sigs) & set(chosen["hostkey-alg"]):
            return False
        return username == args.user and any(key.public_data == a.public_data for a in authorized)

    def validate_password(self, username, password):
        return username == args.user and password == args.password


async def main():
    opts = {}
    for key, option in (("kex", "kex_algs"), ("cipher", "encryption_algs"), ("mac", "mac_algs"),
                        ("hostkey-alg", "signature_algs")):
        if chosen[key]:
            opts[option] = chosen[key]
    await asyncssh.listen("127.0.0.1", int(args.port), server_host_keys=[args.hostkey], server_factory=Server,
                          sftp_factory=lambda chan: asyncssh.SFTPServer(chan, chroot=args.root),
                          allow_scp=False, **opts)
    await asyncio.Event().wait()


asyncio.run(main())
