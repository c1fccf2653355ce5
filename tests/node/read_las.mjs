// Reads a LAS file with an outside reader (@loaders.gl/las) and prints what
// it sees, one line each: the point count, then every point as
// "x y z intensity classification red green blue".
import {readFileSync} from 'node:fs';
import {parse} from '@loaders.gl/core';
import {LASLoader} from '@loaders.gl/las';

const bytes = readFileSync(process.argv[2]);
const data = await parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength), LASLoader,
                         {worker: false, las: {shape: 'mesh', colorDepth: 16}});
const a = data.attributes;
const n = data.header.vertexCount;
console.log(`points ${n}`);
for (let i = 0; i < n; i++) {
  const c = a.COLOR_0 ? Array.from(a.COLOR_0.value.slice(i * a.COLOR_0.size, i * a.COLOR_0.size + 3)) : [0, 0, 0];
  console.log([a.POSITION.value[3 * i], a.POSITION.value[3 * i + 1], a.POSITION.value[3 * i + 2],
               a.intensity ? a.intensity.value[i] : 0, a.classification ? a.classification.value[i] : 0, ...c]
                  .join(' '));
}
