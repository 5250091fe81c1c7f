#!/usr/bin/env node
// Calls a Hprose 3 WebSocket service with the npm reference client and reports what it saw.
//
//   node hprose_ws_client.js <ws:// URL> <output file> <oversized byte count>
//
// The service must offer Echo(x) -> x, Wait() -> "slow" (returns only once Open was called),
// Open() -> "opened", Deny() (fails with "1101:Permission denied") and Session(sid, uid) -> an
// object of class Session {Sid, Uid}.
//
// Several calls are put in flight at once, Wait first; the others complete while Wait is still
// blocked, then Open releases it, so the replies arrive out of the order of the calls. Last, a
// call whose request passes the service's limit (a byte argument of the given size) must be
// rejected. The output file gets one line per call, "name=<JSON>", sorted by name, plus a line
// saying whether Wait settled after the calls sent behind it; BigInt values are written as
// {"bigint": "digits"}, Uint8Array as {"bytes": [...]}, objects of class Session as
// {"Session": {...}}, rejected calls as {"error": message}. Every call is raced against a
// time-out, since the client never settles a call whose handshake it rejected; on a time-out the
// output is the single line "failure=<message>" and the exit status 1 (also for bad usage).
'use strict';

const fs = require('fs');
const io = require('@hprose/io');
const core = require('@hprose/rpc-core');
require('@hprose/rpc-node');

const kTimeoutMs = 20000;

class Session {
  constructor(sid = '', uid = '') {
    this.Sid = sid;
    this.Uid = uid;
  }
}
io.TypeManager.register(Session, 'Session');

function toJson(v) {
  if (typeof v === 'bigint') return { bigint: v.toString() };
  if (v instanceof Uint8Array) return { bytes: Array.from(v) };
  if (Array.isArray(v)) return v.map(toJson);
  if (v instanceof Session) return { Session: { Sid: v.Sid, Uid: v.Uid } };
  return v === undefined ? null : v;
}

function withTimeout(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`time-out: ${what}`)), kTimeoutMs);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

const [url, output, oversized] = process.argv.slice(2);

async function main() {
  const client = new core.Client(url);
  client.codec.longType = 'bigint';
  const settled = [];
  const results = {};
  // Starts a call; records its outcome and when it settled.
  const start = (name, method, args) =>
    withTimeout(client.invoke(method, args), name).then(
      (value) => {
        settled.push(name);
        results[name] = toJson(value);
      },
      (error) => {
        if (error.message.startsWith('time-out')) throw error;
        settled.push(name);
        results[name] = { error: error.message };
      });

  const slow = start('slow', 'Wait', []);
  const fast = [
    start('bytes', 'Echo', [new Uint8Array([0, 1, 127, 128, 255])]),
    start('int64 max', 'Echo', [9223372036854775807n]),
    start('int64 min', 'Echo', [-9223372036854775808n]),
    start('list', 'Echo', [[1, 'x', null, true, 1.5, 'x']]),
    start('session', 'Session', ['s-1', 'u-1']),
    start('unknown method', 'NoSuch', [1]),
    start('method error', 'Deny', []),
  ];
  await Promise.all(fast);
  const fastSettled = settled.length;
  const slowPending = !settled.includes('slow');
  await start('open', 'Open', []);
  await slow;
  await start('oversized', 'Echo', [new Uint8Array(Number(oversized))]);

  const lines = [];
  for (const name of Object.keys(results).sort()) {
    lines.push(`${name}=${JSON.stringify(results[name])}`);
  }
  lines.push(`slow settled last=${slowPending && fastSettled === fast.length}`);
  fs.writeFileSync(output, lines.join('\n') + '\n');
}

if (!url || !output || !oversized) {
  console.error('usage: hprose_ws_client.js <ws:// URL> <output file> <oversized byte count>');
  process.exit(1);
}
main().then(
  () => process.exit(0),
  (error) => {
    fs.writeFileSync(output, `failure=${String(error && error.message)}\n`);
    process.exit(1);
  });
