// Outside reference for the RFC 8785 tests: the npm canonicalize package
// (the RFC's reference implementation) and Node's own number form.
//
//   node peer.js numbers <count> <seed>   lines "<64-bit pattern in hex> <JSON.stringify>"
//   node peer.js objects <count> <seed>   lines "<hex of a JSON text> <hex of its canonical form>"
//
// Inputs come from a seeded generator, so a failing line can be made again.
'use strict';
const canonicalize = require('canonicalize');

function generator(seed) {
  let a = seed >>> 0;
  return function next() {  // mulberry32
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0);
  };
}

const view = new DataView(new ArrayBuffer(8));

function bitsOf(d) {
  view.setFloat64(0, d);
  let hex = '';
  for (let i = 0; i < 8; i++) hex += view.getUint8(i).toString(16).padStart(2, '0');
  return hex;
}

function randomDouble(next) {
  for (;;) {
    const mode = next() % 4;
    let d;
    if (mode <= 1) {  // any bit pattern
      view.setUint32(0, next());
      view.setUint32(4, next());
      d = view.getFloat64(0);
    } else if (mode === 2) {  // short decimals across the whole range
      const digits = String(next() % 100000000);
      d = Number(`${next() % 2 ? '-' : ''}${digits}e${(next() % 640) - 330}`);
    } else {  // a few ulps around the powers of ten where the form changes
      const power = Number(`1e${(next() % 50) - 25}`);
      view.setFloat64(0, power);
      const low = view.getUint32(4);
      view.setUint32(4, (low + (next() % 9) - 4) >>> 0);
      d = view.getFloat64(0);
    }
    if (Number.isFinite(d)) return d;
  }
}

// Code points around the places where UTF-16 and UTF-8 orders part.
const ranges = [
  [0x00, 0x1f], [0x20, 0x7e], [0x20, 0x7e], [0x7f, 0x7ff], [0xd7f0, 0xd7ff], [0xe000, 0xe00f],
  [0xff50, 0xffff], [0x10000, 0x1000f], [0x1f600, 0x1f64f], [0x10fff0, 0x10ffff],
];

function randomText(next, maxLength) {
  const length = next() % (maxLength + 1);
  let s = '';
  for (let i = 0; i < length; i++) {
    const [lo, hi] = ranges[next() % ranges.length];
    s += String.fromCodePoint(lo + (next() % (hi - lo + 1)));
  }
  return s;
}

function randomValue(next, depth) {
  // Containers thin out with depth, so a tree stays a few kilobytes.
  const choice = next() % (depth >= 14 ? 5 : depth >= 4 ? 6 : 7);
  switch (choice) {
    case 0: return null;
    case 1: return next() % 2 === 0;
    case 2: case 3: return randomDouble(next);
    case 4: return randomText(next, 8);
    case 5: {
      const n = next() % 8;
      const out = [];
      for (let i = 0; i < n; i++) out.push(randomValue(next, depth + 1));
      return out;
    }
    default: return randomObject(next, depth + 1, 10);
  }
}

function randomObject(next, depth, width) {
  const n = next() % (width + 1);
  const out = {};
  for (let i = 0; i < n; i++) out[randomText(next, 5)] = randomValue(next, depth);
  return out;
}

function objectCase(next, i) {
  switch (i % 10) {
    case 0: {  // deep: a chain of 15 nested objects and arrays
      let v = randomValue(next, 15);
      for (let d = 14; d >= 1; d--) v = d % 2 ? { [randomText(next, 3)]: v } : [v];
      return { [randomText(next, 3)]: v };
    }
    case 1: {  // wide, scalar members
      const out = {};
      for (let n = 0; n < 128; n++) out[randomText(next, 5)] = randomValue(next, 14);
      return out;
    }
    default: return randomObject(next, 0, 12);
  }
}

function hex(text) { return Buffer.from(text, 'utf8').toString('hex'); }

const [mode, countText, seedText] = process.argv.slice(2);
const count = Number(countText);
const next = generator(Number(seedText));
const lines = [];
if (mode === 'numbers') {
  for (let i = 0; i < count; i++) {
    const d = randomDouble(next);
    lines.push(`${bitsOf(d)} ${JSON.stringify(d)}`);
  }
} else if (mode === 'objects') {
  for (let i = 0; i < count;) {
    const value = objectCase(next, i);
    const text = JSON.stringify(value, null, next() % 3);
    if (Buffer.byteLength(text) > 60000) continue;
    lines.push(`${hex(text)} ${hex(canonicalize(value))}`);
    i++;
  }
} else {
  process.stderr.write('usage: peer.js numbers|objects <count> <seed>\n');
  process.exit(2);
}
process.stdout.write(lines.join('\n') + '\n');
