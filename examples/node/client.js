#!/usr/bin/env node
// A minimal service-daemon client, Node.js standard library only.
//
//   node client.js --vectors docs/protocol-vectors.json     check this client against the published vectors
//   node client.js [--connect unix:/PATH|tcp:HOST:PORT] [--token-file F] CMD [PAYLOAD-JSON]
//                                                          send one request; print the events before it and the reply
//   node client.js [--connect ...] [--token-file F] demo CONFIG
//                                                          ping, start the core, wait for its first line, stop
// The defaults are those of scripts/run.sh.
'use strict';
const crypto = require('crypto'), fs = require('fs'), net = require('net'), path = require('path');
const readline = require('readline'), childProcess = require('child_process');

// A JSON number kept as the text it was written with: signatures cover that text. JSON.parse shows the text
// to a reviver on Node.js 21 and later, and on Node.js 20 with this flag.
class Num { constructor(text) { this.text = text; } }
const SOURCE_FLAG = '--harmony-json-parse-with-source';
const seesSource = JSON.parse('[1.0]', (k, v, c) => (k === '0' ? c && c.source : v))[0] === '1.0';

// The first JSON value of text (an object or array; what follows it is ignored, as the daemon does).
function load(text) {
  text = text.trim();
  for (let i = 0, depth = 0, inString = false; i < text.length; i++) {
    const c = text[i];
    if (inString) { if (c === '\\') i++; else if (c === '"') inString = false; }
    else if (c === '"') inString = true;
    else if (c === '{' || c === '[') depth++;
    else if ((c === '}' || c === ']') && --depth === 0) { text = text.slice(0, i + 1); break; }
  }
  return JSON.parse(text, (k, v, c) => (typeof v === 'number' ? new Num(c && c.source ? c.source : String(v)) : v));
}

// The canonical text a signature covers: keys in UTF-8 byte order (not JavaScript's UTF-16 order), no white
// space, numbers as written, strings with only quote, backslash and control characters escaped. A lone
// surrogate is signed as U+FFFD.
function canonical(v) {
  if (v === null || typeof v === 'boolean' || typeof v === 'number') return String(v);
  if (v instanceof Num) return v.text;
  if (typeof v === 'string') return JSON.stringify(v.toWellFormed());
  if (Array.isArray(v)) return '[' + v.map(canonical).join(',') + ']';
  const keys = Object.keys(v).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  return '{' + keys.map((k) => canonical(k) + ':' + canonical(v[k])).join(',') + '}';
}

const signingString = (v, ts, cmd, payload) => canonical({ v, ts, cmd, payload: payload ?? {} });
const sign = (key, text) => crypto.createHmac('sha256', key).update(Buffer.from(text)).digest('hex');

function requestLine(token, cmd, payload) {
  const msg = { v: 2, ts: Math.floor(Date.now() / 1000), cmd };
  if (payload !== undefined) msg.payload = payload;
  msg.sig = sign(token, signingString(msg.v, msg.ts, cmd, payload));
  return canonical(msg) + '\n'; // canonical text is valid JSON, and numbers keep their text
}

function checkVectors(file) {
  const vec = JSON.parse(fs.readFileSync(file, 'utf8')), key = Buffer.from(vec.key), failed = [];
  let total = 0;
  const check = (name, ok) => { total++; if (!ok) failed.push(name); };
  for (const c of vec.requests.filter((r) => 'signing' in r)) { // the others fail before the signature
    const r = load(c.line), text = signingString(r.v ?? null, r.ts ?? null, r.cmd ?? null, r.payload);
    check(c.name, text === c.signing && sign(key, text) === c.sig);
  }
  for (const c of vec.canonical) check(c.name, canonical(load(c.input)) === c.canonical);
  for (const c of vec.strings) {
    let s;
    try { s = new TextDecoder('utf-8', { fatal: true }).decode(Buffer.from(c.hex, 'hex')); }
    catch { continue; } // a client's own strings are never invalid UTF-8
    check(c.name, canonical(s) === c.canonical);
  }
  // What the daemon sends decodes to the message it meant.
  for (const c of vec.encoding) {
    check(c.name, JSON.stringify(JSON.parse(c.line)) === JSON.stringify(sorted(c.message)));
  }
  console.log(`vectors: ${total - failed.length} passed, ${failed.length} failed`);
  for (const name of failed) console.log('  failed:', name);
  return failed.length ? 1 : 0;
}
const sorted = (m) =>
  m && typeof m === 'object' ? Object.fromEntries(Object.keys(m).sort().map((k) => [k, sorted(m[k])])) : m;

// Unicode white space, as UTF-8 bytes seen through latin1: the daemon trims it from both ends of the token file.
const WS = '(?:[\\t\\n\\v\\f\\r ]|\xc2[\x85\xa0]|\xe1\x9a\x80|\xe2\x80[\x80-\x8a\xa8\xa9\xaf]|\xe2\x81\x9f|\xe3\x80\x80)';
const readToken = (file) =>
  Buffer.from(fs.readFileSync(file).toString('latin1').replace(new RegExp(`^${WS}+|${WS}+$`, 'g'), ''), 'latin1');

class Client {
  constructor(address, token) {
    const m = /^(?:unix:(.+)|tcp:\[?(.*?)\]?:(\d+))$/.exec(address);
    if (!m) throw new Error('want unix:/path or tcp:host:port: ' + address);
    this.sock = m[1] ? net.createConnection({ path: m[1] }) : net.createConnection({ host: m[2], port: +m[3] });
    this.token = token;
    this.waiting = []; // one resolver per request sent; replies come in request order
    this.onEvent = (line) => console.log(line);
    this.sock.on('error', (e) => { console.error(e.message); process.exit(3); });
    this.sock.on('close', () => { if (this.waiting.length) { console.error('connection closed'); process.exit(3); } });
    readline.createInterface({ input: this.sock, crlfDelay: Infinity }).on('line', (line) => {
      const type = JSON.parse(line).type; // "ok" and "error" are replies, "status" and "log" events
      if (type === 'ok' || type === 'error') this.waiting.shift()(line);
      else this.onEvent(line);
    });
  }

  // Sends one request; resolves to its reply line. The connection is subscribed from its first valid
  // request, and the started event of a start comes before its reply.
  request(cmd, payload) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.sock.write(requestLine(this.token, cmd, payload));
    });
  }
}

async function main(args) {
  const state = process.env.XDG_RUNTIME_DIR || `/tmp/service-daemon-${process.getuid()}`;
  let address = `unix:${state}/service-daemon.sock`;
  let tokenFile = process.env.SERVICE_DAEMON_TOKEN_FILE || `${state}/token`;
  while (args.length && args[0].startsWith('--')) {
    const [opt, value] = args.splice(0, 2);
    if (opt === '--vectors') return checkVectors(value);
    if (opt === '--connect') address = value;
    else if (opt === '--token-file') tokenFile = value;
    else throw new Error('unknown option ' + opt);
  }
  const client = new Client(address, readToken(tokenFile)), seen = [];
  let sawLog;
  const firstLog = new Promise((resolve) => { sawLog = resolve; });
  const show = (line) => { console.log(line); seen.push(JSON.parse(line).type); };
  client.onEvent = (line) => { show(line); if (seen.at(-1) === 'log') sawLog(); };
  if (args[0] === 'demo') { // the core's lines may come before the reply to start, or after it
    show(await client.request('ping'));
    show(await client.request('start', { configPath: path.resolve(args[1]), mode: 'demo' }));
    await firstLog;
    show(await client.request('stop'));
  } else {
    show(await client.request(args[0], args[1] === undefined ? undefined : load(args[1])));
  }
  client.sock.end();
  return seen.at(-1) === 'ok' && !seen.includes('error') ? 0 : 1;
}

if (process.argv[2] === '--vectors' && !seesSource && !process.execArgv.includes(SOURCE_FLAG)) {
  const r = childProcess.spawnSync(process.execPath, [SOURCE_FLAG, ...process.argv.slice(1)], { stdio: 'inherit' });
  process.exit(r.status ?? 1);
}
main(process.argv.slice(2)).then((code) => process.exit(code), (e) => { console.error(e.message); process.exit(2); });
