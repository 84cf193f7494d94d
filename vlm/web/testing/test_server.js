// What the Node.js tests of the real server share: a gradient PNG to ask
// about, a free loopback port, and the server itself started on a model home
// in a private mount namespace (fresh tmpfs over /run and the image
// directory's parent, which vanish with the server).
'use strict';

const { spawn } = require('node:child_process');
const net = require('node:net');
const zlib = require('node:zlib');

const kNamespaceScript =
    'mount -t tmpfs -o mode=0755 tmpfs /run && ' +
    'mkdir /run/qx40-mimic-vlm && ' +
    'mount -t tmpfs -o mode=0755 tmpfs /run/qx40-mimic-vlm && ' +
    'exec "$@"';

// How long a server on a synthetic model may take to start.
const kStartupMs = 240000;

// ---------- a test image: an RGB gradient PNG ----------

const kCrcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function Crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = kCrcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function PngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(Crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// An RGB gradient, so the vision encoder sees a real picture.
function GradientPng(width, height) {
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      row[1 + x * 3] = (x * 255) / (width - 1);
      row[2 + x * 3] = (y * 255) / (height - 1);
      row[3 + x * 3] = 128;
    }
    rows.push(row);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;  // bit depth
  ihdr[9] = 2;  // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    PngChunk('IHDR', ihdr),
    PngChunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    PngChunk('IEND', Buffer.alloc(0)),
  ]);
}

function FreePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One server process: `serverPath` on `modelHome` at `port`, with `extraArgs`.
class Server {
  constructor(serverPath, modelHome, port, extraArgs = [], extraEnv = {}) {
    this.out = '';
    this.err = '';
    this.exited = new Promise((resolve) => { this.onExit = resolve; });
    // setpriv: the server is killed when this test process dies, whatever
    // kills it (a ctest timeout included).
    this.child = spawn('setpriv', [
      '--pdeathsig', 'KILL', 'unshare', '-m', '--propagation', 'private',
      'sh', '-c', kNamespaceScript, 'sh', serverPath, `--port=${port}`, ...extraArgs,
    ], { env: { ...process.env, ...extraEnv, GEMMA4_HOME: modelHome }, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.setEncoding('utf8');
    this.child.stderr.setEncoding('utf8');
    this.child.stdout.on('data', (t) => { this.out += t; });
    this.child.stderr.on('data', (t) => { this.err += t; });
    this.child.on('exit', (code, signal) => this.onExit({ code, signal }));
  }

  async WaitListening(timeoutMs = kStartupMs) {
    const deadline = Date.now() + timeoutMs;
    let exit = null;
    this.exited.then((e) => { exit = e; });
    while (!this.out.includes('Listening on http://')) {
      if (exit) throw new Error(`server ended before listening: ${JSON.stringify(exit)}\n${this.err}`);
      if (Date.now() > deadline) throw new Error('server did not start in time\n' + this.err);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // SIGTERM, then SIGKILL if it does not go within 10 s.
  async Stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return this.exited;
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

module.exports = { kStartupMs, GradientPng, FreePort, Server };
