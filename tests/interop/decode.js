#!/usr/bin/env node
// Decodes Hprose 3 bytes with the npm reference implementation and writes the result as JSON, so
// that tests can check that what our writer produces is read as intended by an independent peer.
//
//   node decode.js value|request|reply <output file> <input file>...
//
// value: one value (nothing may follow it); request: through DefaultServiceCodec, as a service
// reads a call; reply: through DefaultClientCodec, as a client reads a reply. Long integers are
// read as BigInt. The output has one line of JSON per input file, in order; an input that fails
// to decode gives {"exception": message}. The exit status is 1 only for bad usage.
//
// JSON form of decoded values: numbers, strings, booleans and null as themselves; NaN and the
// infinities as {"double": "NaN" | "Infinity" | "-Infinity"}; BigInt as {"bigint": "digits"};
// Uint8Array as {"bytes": [n, ...]}; Error as {"error": message}; Date as {"date": ISO text};
// Guid as {"guid": text}; arrays as arrays; maps (Map or prototype-less dictionaries) as
// {"map": [[key, value], ...]}; objects of a class as {"object": {field: value, ...}}.
'use strict';

const fs = require('fs');
const io = require('@hprose/io');
const core = require('@hprose/rpc-core');

function toJson(v) {
  if (v === undefined || v === null) return null;
  switch (typeof v) {
    case 'bigint':
      return { bigint: v.toString() };
    case 'number':
      return Number.isFinite(v) ? v : { double: String(v) };
    case 'string':
    case 'boolean':
      return v;
    default:
      break;
  }
  if (v instanceof Uint8Array) return { bytes: Array.from(v) };
  if (v instanceof Error) return { error: v.message };
  if (v instanceof Date) return { date: v.toISOString() };
  if (Array.isArray(v)) return v.map(toJson);
  if (v instanceof Map) return { map: Array.from(v, ([k, val]) => [toJson(k), toJson(val)]) };
  if (Object.getPrototypeOf(v) === null) {
    return { map: Object.entries(v).map(([k, val]) => [k, toJson(val)]) };
  }
  if (v.constructor && v.constructor.name === 'Guid') return { guid: v.toString() };
  const fields = {};
  for (const [k, val] of Object.entries(v)) fields[k] = toJson(val);
  return { object: fields };
}

function headersJson(headers) {
  return Object.entries(headers).map(([k, val]) => [k, toJson(val)]);
}

function decodeValue(bytes) {
  const stream = new io.ByteStream(bytes);
  const reader = new io.Reader(stream);
  reader.longType = 'bigint';
  reader.dictType = 'map';
  const v = reader.deserialize();
  if (stream.position !== bytes.length) {
    throw new Error(`${bytes.length - stream.position} bytes left after the value`);
  }
  return toJson(v);
}

function decodeRequest(bytes) {
  const codec = new core.DefaultServiceCodec();
  codec.longType = 'bigint';
  // Every method exists and takes any arguments.
  const context = { service: { get: () => ({ missing: true }) }, requestHeaders: {} };
  const [method, args] = codec.decode(bytes, context);
  return { method, args: toJson(args), headers: headersJson(context.requestHeaders) };
}

// Whether the reply, after its optional headers, is an error reply (E), which the client codec
// reports by throwing the error text.
function isErrorReply(bytes) {
  const stream = new io.ByteStream(bytes);
  let tag = stream.readByte();
  if (tag === 0x48) {
    new io.Reader(stream).deserialize();
    tag = stream.readByte();
  }
  return tag === 0x45;
}

function decodeReply(bytes) {
  const codec = new core.DefaultClientCodec();
  codec.longType = 'bigint';
  const context = { responseHeaders: {} };
  if (!isErrorReply(bytes)) {
    const result = codec.decode(bytes, context);
    return { result: toJson(result), headers: headersJson(context.responseHeaders) };
  }
  try {
    codec.decode(bytes, context);
  } catch (e) {
    return { errorReply: e.message, headers: headersJson(context.responseHeaders) };
  }
  throw new Error('an error reply decoded without an error');
}

function main() {
  const [mode, output, ...inputs] = process.argv.slice(2);
  const decoders = { value: decodeValue, request: decodeRequest, reply: decodeReply };
  const decode = decoders[mode];
  if (!decode || !output || inputs.length === 0) {
    console.error('usage: decode.js value|request|reply <output file> <input file>...');
    process.exitCode = 1;
    return;
  }
  const lines = inputs.map((input) => {
    try {
      return JSON.stringify(decode(new Uint8Array(fs.readFileSync(input))));
    } catch (e) {
      return JSON.stringify({ exception: String(e && e.message) });
    }
  });
  fs.writeFileSync(output, lines.join('\n') + '\n');
}

main();
