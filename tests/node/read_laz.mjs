// Decodes a LAZ file with an outside decoder (laz-perf) and writes its point
// records, exactly as an uncompressed file holds them, to the second file;
// prints "points N format F length L".
import {readFileSync, writeFileSync} from 'node:fs';
import {createLazPerf} from 'laz-perf';

const [input, output] = process.argv.slice(2);
const bytes = readFileSync(input);
const lp = await createLazPerf();
const file = lp._malloc(bytes.length);
lp.HEAPU8.set(bytes, file);
const laz = new lp.LASZip();
laz.open(file, bytes.length);
const n = laz.getCount(), length = laz.getPointLength(), format = laz.getPointFormat();
const point = lp._malloc(length);
const records = Buffer.alloc(n * length);
for (let i = 0; i < n; i++) {
  laz.getPoint(point);
  records.set(lp.HEAPU8.subarray(point, point + length), i * length);
}
writeFileSync(output, records);
console.log(`points ${n} format ${format} length ${length}`);
laz.delete();
lp._free(point);
lp._free(file);
