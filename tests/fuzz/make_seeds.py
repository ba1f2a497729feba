#!/usr/bin/python3
"""Writes the seed corpus of every fuzz target under corpus/NAME: small,
well-formed inputs the fuzzer and the replay test start their mutations from.
Run again after a target's input layout changes."""
import os, struct, subprocess, sys, tempfile, zlib

HERE = os.path.dirname(os.path.abspath(__file__))
u32 = lambda v: struct.pack('>I', v)
u16le = lambda v: struct.pack('<H', v)
sstr = lambda b: u32(len(b)) + (b.encode() if isinstance(b, str) else b)
namelist = lambda *n: sstr(','.join(n))


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


def ssh2_packet(payload):
    pad = 8 - (len(payload) + 5) % 8
    if pad < 4:
        pad += 8
    return u32(len(payload) + pad + 1) + bytes([pad]) + payload + b'\0' * pad


def kexinit(*algs):
    return bytes([20]) + b'K' * 16 + b''.join(namelist(a) for a in algs) + sstr('') * 2 + b'\0' + u32(0)


KEX = kexinit('diffie-hellman-group14-sha256,diffie-hellman-group1-sha1', 'ssh-rsa,ssh-dss',
              'aes128-ctr,3des-cbc', 'aes128-ctr,3des-cbc', 'hmac-sha1,hmac-md5', 'hmac-sha1,hmac-md5',
              'none,zlib', 'none,zlib')
write('ssh2_stream', 'kexinit', ssh2_packet(KEX))
write('ssh2_stream', 'kexinit-ignore-debug', ssh2_packet(bytes([2]) + sstr('x')) + ssh2_packet(KEX) +
      ssh2_packet(bytes([4, 1]) + sstr('debug') + sstr('en')))
# The cheap exchange: curve25519 with an Ed25519 host key, and its reply.
KEX25519 = kexinit('curve25519-sha256,diffie-hellman-group14-sha256', 'ssh-ed25519,ssh-rsa',
                   'aes128-ctr,chacha20-poly1305@openssh.com', 'aes128-ctr,chacha20-poly1305@openssh.com',
                   'hmac-sha2-256,hmac-sha1', 'hmac-sha2-256,hmac-sha1', 'none,zlib@openssh.com', 'none')
ED_KEY = sstr('ssh-ed25519') + sstr(bytes(range(32)))
ECDH_REPLY = bytes([31]) + sstr(ED_KEY) + sstr(bytes(range(9, 41))) + sstr(sstr('ssh-ed25519') + sstr(b'S' * 64))
write('ssh2_stream', 'kexinit-curve25519', ssh2_packet(KEX25519) + ssh2_packet(ECDH_REPLY) + ssh2_packet(bytes([21])))
# A body of which 4096 bytes or more come in one piece (the harness's pieces
# pass 4096 bytes from the input's 4917th byte on) is opened in one step.
write('ssh2_stream', 'large-ignore', ssh2_packet(bytes([2]) + sstr(b'i' * 12000)) + ssh2_packet(KEX))
write('ssh2_stream', 'disconnect', ssh2_packet(bytes([1]) + u32(2) + sstr('bye') + sstr('')))


def msgs(point, *packets):
    return bytes([point]) + b''.join(bytes([t, len(p)]) + p for t, p in packets)


write('ssh2_messages', 'kex', msgs(0, (20, KEX[1:250]), (31, sstr('key') + sstr('f') + sstr('sig'))))
write('ssh2_messages', 'kex-curve25519', msgs(0, (20, KEX25519[1:250]), (31, ECDH_REPLY[1:]), (21, b'')))
write('ssh2_messages', 'auth', msgs(1, (53, sstr('banner') + sstr('')), (51, namelist('publickey,password') + b'\0'),
                                    (60, sstr('n') + sstr('i') + sstr('') + u32(1) + sstr('Password: ') + b'\0'),
                                    (60, sstr('') + sstr('') + sstr('') + u32(0)), (52, b'')))
write('ssh2_messages', 'auth-keyboard-interactive',
      msgs(1, (51, namelist('keyboard-interactive') + b'\0'),
           (60, sstr('n') + sstr('i') + sstr('') + u32(1) + sstr('Code: ') + b'\0'), (60, sstr('') * 3 + u32(0)),
           (51, namelist('password') + b'\0'), (60, sstr('expired') + sstr('')), (52, b'')))
# A group the server names: a 1024-bit p (the seed's length byte allows no more) and g.
GEX = kexinit('diffie-hellman-group-exchange-sha256', 'ssh-rsa', 'aes128-ctr', 'aes128-ctr', 'hmac-sha1', 'hmac-sha1',
              'none', 'none')
mpint2 = lambda v: sstr(v.to_bytes(v.bit_length() // 8 + 1, 'big'))
write('ssh2_messages', 'kex-group-exchange', msgs(0, (20, GEX[1:]), (31, mpint2((1 << 1023) | 0x1234567) + mpint2(2)),
                                                  (33, sstr('key') + mpint2(5) + sstr('sig'))))
sftp_version = u32(5) + bytes([2]) + u32(3)
write('ssh2_messages', 'session', msgs(2, (94, u32(256) + sstr(sftp_version)), (93, u32(256) + u32(4096)),
                                       (80, sstr('keepalive@openssh.com') + b'\1'),
                                       (98, u32(256) + sstr('exit-status') + b'\0' + u32(0)),
                                       (95, u32(256) + u32(1) + sstr('err')), (96, u32(256)), (97, u32(256))))


# The sealed stream: a suite (the harness's table), then records
# [flags][length:2][payload] the harness seals; flags 0 is a well-formed
# packet, 0x10 spoils its tag, 0x04 and 0x08 take the padding length or the
# packet length from the bytes after the flags.
u16 = lambda v: struct.pack('>H', v)
record = lambda payload, flags=0, extra=b'': bytes([flags]) + extra + u16(len(payload)) + payload
SESSION = [bytes([2]) + sstr('x'), bytes([94]) + u32(256) + sstr(sftp_version), bytes([93]) + u32(256) + u32(4096),
           bytes([80]) + sstr('keepalive@openssh.com') + b'\1', bytes([4, 0]) + sstr('dbg') + sstr('')]
# The same for a body that large (first, so that much of it comes in one piece).
BIG = bytes([94]) + u32(256) + sstr(bytes((i * 7 + i // 251) % 256 for i in range(12000)))
CLOSING = [bytes([96]) + u32(256), bytes([97]) + u32(256)]
SUITES = ('aes128-ctr', 'aes256-ctr-etm', 'chacha20', 'aes256-gcm', 'aes128-cbc', '3des-cbc', 'blowfish-ctr-umac',
          'arcfour256', 'aes192-cbc-umac', 'aes128-ctr-zlib', 'chacha20-zlib')
for i, name in enumerate(SUITES):
    big = [BIG] if name in ('aes128-ctr', 'chacha20', 'aes128-cbc', 'chacha20-zlib') else []
    write('ssh2_sealed', name, bytes([i]) + b''.join(record(p) for p in big + SESSION + CLOSING))
write('ssh2_sealed', 'rekey', bytes([0]) + record(SESSION[1]) + record(KEX))
write('ssh2_sealed', 'spoilt-tag', bytes([2]) + record(SESSION[0]) + record(SESSION[1], 0x10))
write('ssh2_sealed', 'bad-padding-length', bytes([1]) + record(SESSION[0]) + record(SESSION[1], 0x04, b'\xff'))
write('ssh2_sealed', 'bad-packet-length', bytes([4]) + record(SESSION[0]) + record(SESSION[1], 0x08, u32(0x10000)))
write('ssh2_sealed', 'not-compressed', bytes([9]) + record(SESSION[0]) + record(SESSION[1], 0x20))
# The session point opens lanes 257 and 258 and leaves requests queued on 256
# behind a small window.
LANES = [(91, u32(257) + u32(10) + u32(1 << 20) + u32(32768)), (99, u32(257)), (93, u32(256) + u32(65536)),
         (94, u32(257) + sstr(sftp_version)), (92, u32(258) + u32(2) + sstr('no') + sstr('')),
         (91, u32(258) + u32(11) + u32(0) + u32(0)), (100, u32(257)), (97, u32(257)), (96, u32(256))]
write('ssh2_messages', 'session-lanes', msgs(2, *LANES))
write('ssh2_sealed', 'lanes', bytes([2]) + b''.join(record(bytes([t]) + p) for t, p in LANES))

def mpint1(v):
    b = v.to_bytes((v.bit_length() + 7) // 8, 'big')
    return struct.pack('>H', v.bit_length()) + b


# SSH-1's CRC-32: no inversion before or after.
ssh1_crc = lambda b: ~zlib.crc32(b, 0xffffffff) & 0xffffffff


def ssh1_packet(t, data):
    body = bytes([t]) + data
    pad = 8 - (len(body) + 4) % 8
    padded = b'\0' * pad + body
    return u32(len(body) + 4) + padded + u32(ssh1_crc(padded))


# Small keys, so that the whole packet fits a messages seed.
n1 = (1 << 511) | 12345 * 2 + 1
n2 = (1 << 767) | 67891 * 2 + 1
pubkey = b'C' * 8 + u32(512) + mpint1(65537) + mpint1(n1) + u32(768) + mpint1(65537) + mpint1(n2) + u32(2) + u32(0x48) + u32(0x2c)
write('ssh1_stream', 'public-key', ssh1_packet(2, pubkey))
# Past the session key the rest comes encrypted under a key the seed cannot
# know: the attack detector and the cipher see it first.
write('ssh1_stream', 'public-key-then-encrypted', ssh1_packet(2, pubkey) + u32(20) + b'E' * 24 + u32(12) + b'F' * 16)
write('ssh1_stream', 'debug-disconnect', ssh1_packet(36, sstr('dbg')) + ssh1_packet(1, sstr('bye')))
write('ssh1_messages', 'public-key', msgs(0, (2, pubkey)))
write('ssh1_messages', 'login', msgs(1, (15, b''), (14, b''), (32, b'')))
write('ssh1_messages', 'session', msgs(2, (17, sstr('out')), (18, sstr('err')), (20, u32(0)), (32, b'')))


def sftp(t, body):
    return u32(len(body) + 1) + bytes([t]) + body


attrs = u32(0x0f) + struct.pack('>Q', 42) + u32(1000) + u32(1000) + u32(0o100644) + u32(1) + u32(2)
version = sftp(2, u32(3) + sstr('posix-rename@openssh.com') + sstr('1') + sstr('limits@openssh.com') + sstr('1') +
               sstr('statvfs@openssh.com') + sstr('2'))
limits = sftp(201, u32(256) + struct.pack('>QQQQ', 262144, 261120, 261120, 64))
entry = lambda n: sstr(n) + sstr('-rw-r--r-- 1 u u 42 Jan 1 ' + n) + attrs
# The harness's requests from 257: open, opendir, read, readdir, stat, fstat,
# realpath, write, remove, readlink, statvfs, lstat.
replies = [sftp(102, u32(257) + sstr('H1')), sftp(102, u32(258) + sstr('D1')), sftp(103, u32(259) + sstr('data')),
           sftp(104, u32(260) + u32(2) + entry('a') + entry('b')), sftp(105, u32(261) + attrs),
           sftp(105, u32(262) + u32(0)), sftp(104, u32(263) + u32(1) + entry('/home/u')),
           sftp(101, u32(264) + u32(0) + sstr('ok') + sstr('')), sftp(101, u32(265) + u32(2) + sstr('no') + sstr('')),
           sftp(104, u32(266) + u32(1) + entry('target')), sftp(201, u32(267) + struct.pack('>11Q', *range(1, 12))),
           sftp(105, u32(268) + attrs)]
write('sftp_replies', 'in-order', version + limits + b''.join(replies))
write('sftp_replies', 'reversed', version + limits + b''.join(reversed(replies)))
write('sftp_replies', 'eof-and-unknown', version + limits + sftp(101, u32(260) + u32(1)) + sftp(200, u32(999)) +
      replies[0] + replies[0] + sftp(103, u32(261) + sstr('x')))

payload = b'The quick brown fox ' * 40
for level, name in ((0, 'stored'), (1, 'fixed'), (9, 'dynamic')):
    c = zlib.compressobj(level, zlib.DEFLATED, 15, 9, zlib.Z_FIXED if name == 'fixed' else zlib.Z_DEFAULT_STRATEGY)
    data = c.compress(payload[:300]) + c.flush(zlib.Z_SYNC_FLUSH) + c.compress(payload[300:]) + c.flush(zlib.Z_SYNC_FLUSH)
    write('zlib_inflate', name, bytes([64]) + data)


def yes_no(title, message):
    t, m = title.encode() + b'\0', message.encode() + b'\0'
    return bytes([0, 0]) + u16le(len(t)) + u16le(8) + u16le(len(m)) + u16le(8 + len(t)) + t + m


def get_string(name, instruction, prompt, title, echo, max_answer):
    f = [s.encode() + b'\0' for s in (name, instruction, prompt, title)]
    off, offsets = 19, []
    for x in f:
        offsets.append(off)
        off += len(x)
    head = bytes([1, 0]) + u16le(len(f[3])) + u16le(offsets[3])
    for i in range(3):
        head += u16le(len(f[i])) + u16le(offsets[i])
    return head + bytes([1 if echo else 0]) + u16le(max_answer) + b''.join(f)


write('kvauth_request', 'yes-no', yes_no('Host key', 'Trust this host?'))
write('kvauth_request', 'get-string', get_string('n', 'instr', 'Password: ', 'Login', 0, 128))
write('kvauth_request', 'quit', bytes([2, 0]))
write('popup_replies', 'yes-no-reply', bytes([0, 1, ord('Y')]))
write('popup_replies', 'get-string-reply', bytes([1, 1]) + u16le(4) + u16le(4) + b'abc\0')
write('popup_replies', 'request', get_string('n', 'i', 'p', 't', 1, 64))

# Key files: the file, then one byte the harness takes off. Its low two bits
# pick the passphrase (none, "pass", "passphrase", a wrong one), the rest a
# format to try besides the recognised one (past the table's end: none); the
# seeds take turns over the table.
key_seeds = 0


def key_seed(name, path, passphrase):
    global key_seeds
    with open(path, 'rb') as f:
        data = f.read()
    write('key_files', name, data + bytes([(key_seeds % 7) << 2 | (0, 'pass', 'passphrase').index(passphrase)]))
    key_seeds += 1


keys = os.path.join(HERE, '..', 'data', 'keys')
for f in sorted(os.listdir(keys)):
    key_seed(f, os.path.join(keys, f), 'pass' if 'ppk' in f else 0)
with tempfile.TemporaryDirectory() as tmp:
    for t, extra in (('rsa', ['-b', '1024', '-m', 'PEM']), ('dsa', ['-m', 'PEM']), ('rsa', ['-b', '1024']),
                     ('ed25519', []), ('ecdsa', ['-b', '256']), ('ecdsa', ['-m', 'PKCS8'])):
        path = os.path.join(tmp, 'k')
        for p in (path, path + '.pub'):
            if os.path.exists(p):
                os.remove(p)
        for pw in ('', 'passphrase'):
            subprocess.run(['ssh-keygen', '-q', '-t', t, '-N', pw, '-a', '2', '-f', path, '-C', 'seed'] + extra,
                           check=True, stdin=subprocess.DEVNULL)
            name = t + '-' + ('-'.join(extra).replace('-', '') or 'openssh') + ('-enc' if pw else '')
            key_seed(name, path, pw or 0)
            key_seed(name + '.pub', path + '.pub', 0)
            os.remove(path)
            os.remove(path + '.pub')

    # The formats only our key tool writes here (PuTTY's, SSH-1, ssh.com) and
    # the OpenSSH ciphers ssh-keygen does not choose. Argon2 and bcrypt at
    # their cheapest, so the fuzzer decrypts them at full speed.
    kvkey = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, '..', '..', 'build', 'bin', 'kvkey')
    if not os.access(kvkey, os.X_OK):
        sys.exit('make_seeds.py: no key tool at %s (build first, or give its path)' % kvkey)

    def kv(args, answers):
        subprocess.run([kvkey, '-q'] + args, input=''.join(a + '\n' for a in answers).encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def made(name, args, answers, passphrase):
        path = os.path.join(tmp, name)
        kv(args + ['-o', path], answers)
        key_seed(name, path, passphrase)
        return path

    pw = ['passphrase', 'passphrase']
    v3 = ['--ppk-version=3', '--kdf-memory=8', '--kdf-passes=1']
    rsa = made('rsa-ppk2-enc', ['-t', 'rsa', '-b', '1024', '-C', 'seed', '-P'], pw, 'passphrase')
    dsa = made('dsa-ppk2', ['-t', 'dsa', '-C', 'seed'], ['', ''], 0)
    made('ecdsa-ppk3-enc', ['-t', 'ecdsa', '-b', '384', '-C', 'seed', '-P', '--kdf=argon2i'] + v3, pw, 'passphrase')
    made('ed25519-ppk3-enc', ['-t', 'ed25519', '-C', 'seed', '-P', '--kdf=argon2d'] + v3, pw, 'passphrase')
    made('ed25519-ppk3', ['-t', 'ed25519', '-C', 'seed'] + v3, ['', ''], 0)
    made('rsa1-enc', ['-t', 'rsa1', '-b', '1024', '-C', 'seed', '-P'], pw, 'passphrase')
    made('rsa1', ['-t', 'rsa1', '-b', '1024', '-C', 'seed'], ['', ''], 0)
    made('rsa-sshcom-enc', [rsa, '-O', 'private-sshcom'], ['passphrase'], 'passphrase')
    made('dsa-sshcom', [dsa, '-O', 'private-sshcom'], [], 0)
    made('dsa-pkcs8', [dsa, '-O', 'private-pkcs8'], [], 0)
    ed = os.path.join(tmp, 'ed25519-ppk3')
    made('ed25519-pkcs8', [ed, '-O', 'private-pkcs8'], [], 0)
    for cipher in ('chacha20-poly1305@openssh.com', 'aes128-gcm@openssh.com', '3des-cbc'):
        made('rsa-openssh-' + cipher.split('@')[0] + '-enc',
             [rsa, '-O', 'private-openssh-new', '-Z', cipher, '-a', '1', '-P'], ['passphrase'] + pw, 'passphrase')
