// Compares pairs of vector tiles decoded with @mapbox/vector-tile. Input on
// standard input: a JSON array of [name, base64 A, base64 B]. Features are
// matched by id; a pair differs when a feature is missing on one side, or its
// type or properties differ, or its vertex bounds differ by more than 1 unit,
// or its polygon area differs by more than 1% and more than 4 units².
// Prints {"compared": n, "differing": [{name, reason}, ...]}.
import { createRequire } from 'module';
import path from 'path';

const require = createRequire(path.join(process.env.VMR_NODE_DIR, 'package.json'));
const { VectorTile } = await import(require.resolve('@mapbox/vector-tile'));
const { PbfReader } = await import(require.resolve('pbf'));

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const pairs = JSON.parse(Buffer.concat(chunks).toString('utf8'));

function features(b64) {
  const out = new Map();
  if (!b64) return out;
  const tile = new VectorTile(new PbfReader(Buffer.from(b64, 'base64')));
  for (const layer of Object.values(tile.layers)) {
    for (let i = 0; i < layer.length; i++) {
      const f = layer.feature(i);
      const rings = f.loadGeometry();
      let minx = Infinity, miny = Infinity, maxx = -Infinity, maxy = -Infinity, area = 0;
      for (const ring of rings) {
        for (const p of ring) {
          minx = Math.min(minx, p.x); miny = Math.min(miny, p.y);
          maxx = Math.max(maxx, p.x); maxy = Math.max(maxy, p.y);
        }
        if (f.type === 3) {
          let s = 0;
          for (let k = 0; k + 1 < ring.length; k++) s += ring[k].x * ring[k + 1].y - ring[k + 1].x * ring[k].y;
          if (ring.length > 1) s += ring[ring.length - 1].x * ring[0].y - ring[0].x * ring[ring.length - 1].y;
          area += s / 2;
        }
      }
      out.set(f.id, { type: f.type, props: f.properties, bounds: [minx, miny, maxx, maxy], area });
    }
  }
  return out;
}

function sameProps(a, b) {
  const ka = Object.keys(a).sort(), kb = Object.keys(b).sort();
  if (ka.join('\u0000') !== kb.join('\u0000')) return false;
  return ka.every((k) => (typeof a[k] === 'number' && typeof b[k] === 'number'
    ? Math.abs(a[k] - b[k]) <= 1e-6 * Math.max(1, Math.abs(a[k])) : a[k] === b[k]));
}

const differing = [];
for (const [name, a, b] of pairs) {
  const fa = features(a), fb = features(b);
  let reason = null;
  for (const [id, x] of fa) {
    const y = fb.get(id);
    if (!y) { reason = `feature ${id} only in the first`; break; }
    if (x.type !== y.type) { reason = `feature ${id}: type ${x.type} vs ${y.type}`; break; }
    if (!sameProps(x.props, y.props)) { reason = `feature ${id}: properties differ`; break; }
    if (x.bounds.some((v, i) => Math.abs(v - y.bounds[i]) > 1)) { reason = `feature ${id}: bounds ${x.bounds} vs ${y.bounds}`; break; }
    const d = Math.abs(x.area - y.area);
    if (d > 4 && d > 0.01 * Math.abs(y.area)) { reason = `feature ${id}: area ${x.area} vs ${y.area}`; break; }
  }
  if (!reason) for (const id of fb.keys()) if (!fa.has(id)) { reason = `feature ${id} only in the second`; break; }
  if (reason) differing.push({ name, reason });
}
process.stdout.write(JSON.stringify({ compared: pairs.length, differing }));
