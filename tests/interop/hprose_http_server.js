#!/usr/bin/env node
// A Hprose 3 HTTP server of the npm reference implementation, for our HTTP client to call.
//
//   node hprose_http_server.js
//
// Listens on a free loopback port, prints that port on a line of its own, and exits when its
// standard input ends. Long integers are read and written as BigInt.
//
// Methods:
//   Session(sid, uid)  an object of the registered class Session {Sid, Uid}
//   Sessions()         a list of Session objects in which the first object appears twice, so that
//                      the writer refers back to it
//   Extremes()         [int64 max, int64 min, -5, 5]
//   Bytes()            the bytes 00 01 ff as a Uint8Array
//   Echo(x)            x as it was read
//   Deny()             fails with "1101:Permission denied"
'use strict';

const http = require('http');
const io = require('@hprose/io');
const core = require('@hprose/rpc-core');
require('@hprose/rpc-node');

class Session {
  constructor(sid = '', uid = '') {
    this.Sid = sid;
    this.Uid = uid;
  }
}
io.TypeManager.register(Session, 'Session');

const service = new core.Service();
service.codec.longType = 'bigint';
service.addFunction((sid, uid) => new Session(sid, uid), 'Session');
service.addFunction(() => {
  const first = new Session('s-1', 'u-1');
  return [first, new Session('s-2', 'u-1'), first];
}, 'Sessions');
service.addFunction(() => [9223372036854775807n, -9223372036854775808n, -5, 5], 'Extremes');
service.addFunction(() => new Uint8Array([0, 1, 255]), 'Bytes');
service.addFunction((x) => x, 'Echo');
service.addFunction(() => {
  throw new Error('1101:Permission denied');
}, 'Deny');

const server = http.createServer();
service.bind(server);
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
