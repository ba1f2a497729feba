// Reads an SSH-2 key file with two independent readers (npm ssh2 and sshpk)
// and prints, per reader, "<reader> <key type> <base64 public blob>" or
// "<reader> error <message>".
'use strict';
const fs = require('fs');
const { utils } = require('ssh2');
const sshpk = require('sshpk');

const [file, passphrase] = process.argv.slice(2);
const data = fs.readFileSync(file);

try {
  let key = utils.parseKey(data, passphrase);
  if (Array.isArray(key)) key = key[0];
  if (key instanceof Error) throw key;
  console.log(`ssh2 ${key.type} ${key.getPublicSSH().toString('base64')}`);
} catch (e) {
  console.log(`ssh2 error ${e.message}`);
}

try {
  const key = sshpk.parsePrivateKey(data, 'putty', { passphrase });
  console.log(`sshpk ${key.type} ${key.toPublic().toBuffer('rfc4253').toString('base64')}`);
} catch (e) {
  console.log(`sshpk error ${e.message}`);
}
