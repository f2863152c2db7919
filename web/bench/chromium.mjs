// Speed of the WebAssembly module in headless Chromium on a P6 picture, in MB/s of RGB: the page
// at 127.0.0.1 imports tilepress.mjs and times the calls on its own thread with each build, then
// through the worker (openWorker: what the page does, copies between the threads included).
//   node web/bench/chromium.mjs PICTURE.ppm [RUNS] [SITE_DIR]
import { readFileSync } from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, resolve, basename } from 'node:path';

import { findChromium, launch, serve } from '../test/browser.mjs';

const [file, runs = '5', site = new URL('../../build/wasm/web', import.meta.url).pathname] = process.argv.slice(2);
if (!file) {
    console.error('usage: node web/bench/chromium.mjs PICTURE.ppm [RUNS] [SITE_DIR]');
    process.exit(2);
}
const server = await serve({ '/': resolve(site), '/bench/': new URL('.', import.meta.url).pathname,
    '/test/': new URL('../test/', import.meta.url).pathname, '/pictures/': dirname(resolve(file)) });
const browser = await launch(findChromium());
try {
    await browser.send('Page.navigate', { url: `${server.origin}/index.html` });
    await new Promise((r) => setTimeout(r, 500));
    const expression = (client) => `(async () => {
        const tilepress = await import('/tilepress.mjs');
        const { timeSteps } = await import('/bench/timing.mjs');
        const bytes = new Uint8Array(await (await fetch('/pictures/${encodeURIComponent(basename(file))}')).arrayBuffer());
        const head = /^P6\\s+(\\d+)\\s+(\\d+)\\s+255\\s/.exec(new TextDecoder('latin1').decode(bytes.subarray(0, 64)));
        const width = Number(head[1]), height = Number(head[2]);
        const picture = { width, height, rgb: bytes.subarray(head[0].length, head[0].length + 3 * width * height) };
        const coder = ${client};
        const result = await timeSteps(coder, picture, ${Number(runs)});
        return { agent: navigator.userAgent, cores: navigator.hardwareConcurrency, ...result };
    })()`;
    for (const variant of ['plain', 'simd']) {
        const direct = await browser.evaluate(expression(`(tilepress.chooseVariant('${variant}'), tilepress)`));
        console.log(`${direct.agent}, ${direct.cores} cores (machine: ${availableParallelism()}), ${file}: ` +
            `${direct.width}x${direct.height}, archive ${direct.archiveBytes} bytes`);
        console.log(`on the page's thread, the ${variant} build`);
        console.table(direct.rows);
    }
    const worker = await browser.evaluate(expression('tilepress.openWorker()'));
    console.log('through the worker (the build it picks)');
    console.table(worker.rows);
} finally {
    await browser.close();
    await server.close();
}
