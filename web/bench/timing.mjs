// The timing loop shared by the Node and the Chromium benchmarks (this file runs in both): each
// step is run `runs` times after one warm-up run, and the median and the fastest run are kept.
export async function timeSteps(tilepress, picture, runs) {
    const { width, height, rgb } = picture;
    const bytes = 3 * width * height;
    const rgba = new Uint8Array(4 * width * height);
    for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
        rgba[j] = rgb[i]; rgba[j + 1] = rgb[i + 1]; rgba[j + 2] = rgb[i + 2]; rgba[j + 3] = 255;
    }
    const raw = await tilepress.encode({ width, height, data: rgb }, { raw: true });
    const framed = await tilepress.encode({ width, height, data: rgba });
    const steps = [
        ['encode RGB to bare archive', () => tilepress.encode({ width, height, data: rgb }, { raw: true })],
        ['encode RGBA to .tpz', () => tilepress.encode({ width, height, data: rgba })],
        ['decode bare archive to RGBA', () => tilepress.decode(raw)],
        ['decode .tpz to RGBA (checksum)', () => tilepress.decode(framed)],
    ];
    const rows = [];
    for (const [name, step] of steps) {
        await step();
        const times = [];
        for (let i = 0; i < runs; ++i) {
            const start = performance.now();
            await step();
            times.push(performance.now() - start);
        }
        times.sort((a, b) => a - b);
        const median = times[times.length >> 1];
        rows.push({ step: name, median_ms: +median.toFixed(1), min_ms: +times[0].toFixed(1),
            median_MBps: +(bytes / 1e3 / median).toFixed(1) });
    }
    return { width, height, archiveBytes: raw.length, rows };
}
