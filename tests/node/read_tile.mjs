// Decodes one Mapbox vector tile (raw bytes on standard input) with
// @mapbox/vector-tile and prints its layers as JSON: per layer its name,
// version and extent, and per feature its id, type, properties, the rings
// or lines of its geometry in tile units, and the signed area of each ring
// (surveyor's formula in tile coordinates).
import { VectorTile } from '@mapbox/vector-tile';
import { PbfReader } from 'pbf';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const tile = new VectorTile(new PbfReader(Buffer.concat(chunks)));

function area(ring) {
  let sum = 0;
  for (let i = 0; i + 1 < ring.length; i++) sum += ring[i].x * ring[i + 1].y - ring[i + 1].x * ring[i].y;
  return sum / 2;
}

const out = {};
for (const [name, layer] of Object.entries(tile.layers)) {
  const features = [];
  for (let i = 0; i < layer.length; i++) {
    const f = layer.feature(i);
    const geometry = f.loadGeometry().map((ring) => ring.map((p) => [p.x, p.y]));
    features.push({
      id: f.id === undefined ? null : f.id,
      type: ['Unknown', 'Point', 'LineString', 'Polygon'][f.type],
      properties: f.properties,
      geometry,
      areas: f.type === 3 ? f.loadGeometry().map(area) : [],
    });
  }
  out[name] = { version: layer.version, extent: layer.extent, features };
}
process.stdout.write(JSON.stringify(out));
