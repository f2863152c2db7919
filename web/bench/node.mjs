// Speed of the WebAssembly module in Node on a P6 picture, in MB/s of RGB (3 bytes a pixel).
//   node web/bench/node.mjs PICTURE.ppm [RUNS] [SITE_DIR]   (SITE_DIR: default build/wasm/web)
import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { resolve, join } from 'node:path';
import { pathToFileURL } from 'node:url';

import { parsePixmap } from '../test/pictures.mjs';
import { timeSteps } from './timing.mjs';

const [file, runs = '5', site = new URL('../../build/wasm/web', import.meta.url).pathname] = process.argv.slice(2);
if (!file) {
    console.error('usage: node web/bench/node.mjs PICTURE.ppm [RUNS] [SITE_DIR]');
    process.exit(2);
}
const tilepress = await import(pathToFileURL(join(resolve(site), 'tilepress.mjs')).href);
const picture = parsePixmap(readFileSync(file));
const result = await timeSteps(tilepress, picture, Number(runs));
console.log(`node ${process.version}, ${availableParallelism()} cores, ${file}: ${result.width}x${result.height}, ` +
    `archive ${result.archiveBytes} bytes`);
console.table(result.rows);
