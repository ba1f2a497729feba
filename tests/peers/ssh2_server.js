// Test peer: an SSH server on 127.0.0.1 built on the npm ssh2 package.
// Usage: node --openssl-legacy-provider ssh2_server.js PORT CONFIG.json HOSTKEY
// CONFIG: { "algorithms": {...ssh2 algorithm lists...},
//           "auth": "password" | "kbd1" | "kbd2" | "kbd0" | "change",
//           "password": "...", "mode": "normal" | "oversized" }
// The sftp subsystem is refused, so the client falls back to its shell
// command; any exec request runs the local sftp-server on the channel.
'use strict';
const fs = require('fs');
const { spawn } = require('child_process');
const { Server } = require('ssh2');

const [port, configPath, hostKeyPath] = process.argv.slice(2);
const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
const password = config.password || 'secret';

function log(...args) { console.log(new Date().toISOString(), ...args); }

function authenticate(ctx) {
  log('auth', ctx.method, ctx.username);
  const auth = config.auth || 'password';
  if (auth === 'password' || auth === 'change') {
    if (ctx.method !== 'password') return ctx.reject(['password']);
    if (auth === 'change' && ctx.password === password) {
      return ctx.requestChange('Password expired, choose another', (newPassword) => {
        log('new password', newPassword === config.newPassword ? 'as expected' : 'unexpected');
        if (newPassword === config.newPassword) ctx.accept(); else ctx.reject(['password']);
      });
    }
    return ctx.password === password ? ctx.accept() : ctx.reject(['password']);
  }
  if (ctx.method !== 'keyboard-interactive') return ctx.reject(['keyboard-interactive', 'password']);
  const prompts = auth === 'kbd0' ? [] :
    auth === 'kbd2' ? [{ prompt: 'Password: ', echo: false }, { prompt: 'Token: ', echo: true }] :
    [{ prompt: 'Password: ', echo: false }];
  ctx.prompt(prompts, 'Test login', 'Answer the questions', (answers) => {
    log('answers', answers.length);
    if (auth === 'kbd0' || (answers.length === 1 && answers[0] === password)) ctx.accept();
    else ctx.reject(['keyboard-interactive']);
  });
}

function serveSftp(stream) {
  if (config.mode === 'oversized') {
    // A reply whose length field claims far more than any real reply.
    stream.once('data', () => {
      const buf = Buffer.alloc(13);
      buf.writeUInt32BE(0x7ffffff0, 0);
      buf[4] = 2;
      buf.writeUInt32BE(3, 5);
      stream.write(buf);
    });
    return;
  }
  const child = spawn('/usr/lib/openssh/sftp-server', [], { stdio: ['pipe', 'pipe', 'ignore'] });
  stream.pipe(child.stdin);
  child.stdout.pipe(stream);
  child.on('exit', (code) => { stream.exit(code || 0); stream.end(); });
  stream.on('close', () => child.kill());
}

// The package offers group exchange but cannot serve it: offer fixed groups.
const algorithms = Object.assign({ kex: ['diffie-hellman-group16-sha512', 'diffie-hellman-group14-sha256',
                                         'diffie-hellman-group14-sha1'] }, config.algorithms || {});

new Server({ hostKeys: [fs.readFileSync(hostKeyPath)], algorithms }, (client) => {
  log('client connected');
  client.on('authentication', authenticate).on('ready', () => {
    log('ready');
    client.on('session', (accept) => {
      const session = accept();
      session.on('sftp', (accept, reject) => reject());
      session.on('subsystem', (accept, reject) => reject());
      session.on('exec', (accept, reject, info) => {
        log('exec', JSON.stringify(info.command));
        serveSftp(accept());
      });
    });
  }).on('error', (err) => log('client error', err.message)).on('close', () => log('client closed'));
}).listen(Number(port), '127.0.0.1', () => log('listening', port));

// A server the test forgot to stop ends by itself.
setTimeout(() => { log('lifetime over'); process.exit(0); }, 10 * 60 * 1000).unref();
