// Reads one Arrow IPC stream (base64 on standard input, or raw bytes with
// --raw) with apache-arrow and prints {"schema":[...],"rows":[...]} as JSON.
// Values are rendered so a test can compare them exactly: big integers and
// decimals as strings, binary as hex, dates and timestamps as numbers.
import { tableFromIPC } from 'apache-arrow';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
let bytes = Buffer.concat(chunks);
if (!process.argv.includes('--raw')) bytes = Buffer.from(bytes.toString('utf8').trim(), 'base64');

const table = tableFromIPC(bytes);

function plain(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'string') return v;
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex');
  if (typeof v === 'number') return Number.isFinite(v) ? v : String(v);
  if (Array.isArray(v)) return v.map(plain);
  if (v && typeof v[Symbol.iterator] === 'function' && typeof v.get === 'function' && 'length' in v) {
    return Array.from(v, plain);  // a Vector: its iterator keeps nulls
  }
  if (v && typeof v.toJSON === 'function') {
    const o = v.toJSON();
    if (o && typeof o === 'object' && !Array.isArray(o)) {
      const out = {};
      for (const k of Object.keys(o)) out[k] = plain(o[k]);
      return out;
    }
    return plain(o);
  }
  if (typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v)) out[k] = plain(v[k]);
    return out;
  }
  return v;
}

const schema = table.schema.fields.map((f) => ({ name: f.name, type: String(f.type), nullable: f.nullable }));
const rows = [];
for (const row of table) {
  const o = {};
  for (const f of table.schema.fields) {
    const v = row[f.name];
    // Decimals come back as their unscaled integer.
    o[f.name] = String(f.type).startsWith('Decimal') && v !== null ? JSON.parse(JSON.stringify(v)).replace(/"/g, '') : plain(v);
  }
  rows.push(o);
}
process.stdout.write(JSON.stringify({ schema, rows, numRows: table.numRows }));
