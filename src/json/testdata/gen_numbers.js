// Regenerates numbers.txt: `node gen_numbers.js > numbers.txt`.
// Each line: the double's 16 hex digits of bits, its JSON form, its table-cell form.
// The JSON form is ECMAScript's String(x), except that negative zero is -0.
// The cell form: integers below 2^63 in magnitude in full; other numbers in the
// shortest digits, with an exponent of at least two digits outside 1e-4 .. 1e6.
'use strict';

const buf = new DataView(new ArrayBuffer(8));
const fromBits = (b) => { buf.setBigUint64(0, b); return buf.getFloat64(0); };
const toBits = (x) => { buf.setFloat64(0, x); return buf.getBigUint64(0); };
const next = (x, dir) => {
  if (x === 0) return dir > 0 ? 5e-324 : -5e-324;
  const b = toBits(x);
  return fromBits((x > 0) === (dir > 0) ? b + 1n : b - 1n);
};

// A fixed seed, so the file only changes when this script does.
let state = 0x9E3779B97F4A7C15n;
const rand64 = () => {
  state ^= (state << 13n) & 0xFFFFFFFFFFFFFFFFn;
  state ^= state >> 7n;
  state ^= (state << 17n) & 0xFFFFFFFFFFFFFFFFn;
  return state;
};
const randInt = (n) => Number(rand64() % BigInt(n));

const values = [];
const seen = new Set();
const add = (x) => {
  if (!Number.isFinite(x) || seen.has(toBits(x))) return;
  seen.add(toBits(x));
  values.push(x);
};

for (const x of [0, -0, 1, -1, 0.5, 1.5, 2.5, 0.1, 0.2, 0.1 + 0.2, 1 / 3, 2 / 3, Math.PI, Math.E,
  5e-324, -5e-324, 1e-323, 2.225073858507201e-308, 2.2250738585072014e-308, Number.MAX_VALUE, -Number.MAX_VALUE,
  Number.EPSILON, Number.MAX_SAFE_INTEGER, Number.MAX_SAFE_INTEGER + 1, Number.MAX_SAFE_INTEGER + 3,
  2 ** 63, -(2 ** 63), 2 ** 64, 12345678901234567890, 1e21, 1e-6, 1e-7, 1.5e-7, 0.000001, 0.0001, 0.00001,
  123456.5, 1234567.5, 1e19, 1e18, 999999999999999999999, 123e-20, 1.7976931348623157e308]) {
  add(x); add(next(x, 1)); add(next(x, -1));
}
for (let e = -324; e <= 308; e++) {
  const x = Number(`1e${e}`);
  add(x); add(next(x, 1)); add(next(x, -1));
}
for (let e = -1074; e <= 1023; e += 7) add(2 ** e);
for (let i = 0; i < 1500; i++) {
  const x = fromBits(rand64());
  add(x);
}
for (let i = 0; i < 200; i++) add(fromBits(rand64() & 0x800FFFFFFFFFFFFFn));  // subnormals
for (let i = 0; i < 300; i++) add((randInt(2000001) - 1000000) / [10, 100, 1000, 1e4, 1e5, 1e6, 1e7][randInt(7)]);
for (let i = 0; i < 200; i++) add(Number(rand64() >> BigInt(randInt(64))) * (randInt(2) ? 1 : -1));

const cell = (x) => {
  if (Number.isInteger(x) && x >= -(2 ** 63) && x < 2 ** 63) return BigInt(x).toString();
  const [mant, expText] = x.toExponential().split('e');
  const exp = Number(expText);
  const neg = mant.startsWith('-');
  const digits = mant.replace('-', '').replace('.', '');
  let s;
  if (exp < -4 || exp >= 6) {
    const a = Math.abs(exp);
    s = mant.replace('-', '') + 'e' + (exp < 0 ? '-' : '+') + (a < 10 ? '0' : '') + a;
  } else if (exp < 0) {
    s = '0.' + '0'.repeat(-exp - 1) + digits;
  } else {
    s = digits.slice(0, exp + 1).padEnd(exp + 1, '0');
    if (digits.length > exp + 1) s += '.' + digits.slice(exp + 1);
  }
  return (neg ? '-' : '') + s;
};

const lines = values.map((x) => {
  const json = Object.is(x, -0) ? '-0' : String(x);
  return `${toBits(x).toString(16).padStart(16, '0')} ${json} ${cell(x)}`;
});
process.stdout.write(lines.join('\n') + '\n');
