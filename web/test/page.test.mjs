// The page in headless Chromium, served from 127.0.0.1: opened with ?src= on archives made by
// the native build (a .tpz frame and a bare archive of the bundled sample) and on pictures (a
// PNG written here from the sample, the sample pixmap itself), it must write the expected line
// into #status, show exactly the pixels, and offer an archive that holds the native archive.
//   node --test web/test/page.test.mjs
// TILEPRESS_WEB_DIR, TILEPRESS_NATIVE_DIR: as for module.test.mjs; CHROMIUM: the browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { findChromium, launch, serve } from './browser.mjs';
import { PICTURE_KINDS, kindRgba, kindSamples, parsePixmap, pictureTable, toRgba } from './pictures.mjs';
import { pngBytes, pngSamples } from './png.mjs';

const sourceDir = new URL('../../', import.meta.url);
const webDir = resolve(process.env.TILEPRESS_WEB_DIR ?? new URL('build/wasm/web', sourceDir).pathname);
const nativeDir = resolve(process.env.TILEPRESS_NATIVE_DIR ?? new URL('build/release', sourceDir).pathname);
const samplePath = new URL('samples/sample.ppm', sourceDir).pathname;
const tilepress = await import(pathToFileURL(join(webDir, 'tilepress.mjs')).href);

const fixtures = mkdtempSync(join(tmpdir(), 'tilepress-page-'));
const sample = parsePixmap(readFileSync(samplePath));
const sampleRgba = toRgba(sample);

// The fixtures: name -> bytes, made from the bundled sample.
async function makeFixtures() {
    execFileSync(join(nativeDir, 'tilepress'), ['c', 'i', join(fixtures, 'sample.tp'), samplePath]);
    const archive = readFileSync(join(fixtures, 'sample.tp'));
    writeFileSync(join(fixtures, 'sample.tpz'), await nativeFrame(archive));
    writeFileSync(join(fixtures, 'cut.tp'), archive.subarray(0, archive.length >> 1));
    writeFileSync(join(fixtures, 'sample.png'), pngBytes(sample.width, sample.height, sampleRgba));
    const glass = Uint8Array.from(sampleRgba);
    glass[4 * 1000 + 3] = 128;
    writeFileSync(join(fixtures, 'glass.png'), pngBytes(sample.width, sample.height, glass));
    writeFileSync(join(fixtures, 'deep.png'), pngBytes(sample.width, sample.height, sampleRgba, 16));
    writeFileSync(join(fixtures, 'sample.ppm'), readFileSync(samplePath));
    // tpz's frames of the other picture kinds, of a text file, and of a PNG of noise that it keeps
    // as it was (its picture's archive would not be smaller).
    // (--image for the kinds: Node's zlib is not the system's, so tpz would keep some of these PNGs
    // as they are, no zlib setting here giving their image data.)
    const tpz = (name, bytes, image = false, effort = []) => {
        writeFileSync(join(fixtures, name), bytes);
        execFileSync(join(nativeDir, 'tpz'), ['-q', '-f', '-k', ...effort, ...(image ? ['--image'] : []),
            join(fixtures, name)]);
    };
    for (const [, channels, depth] of PICTURE_KINDS) {
        // (effort 1: from 2 tpz may code layers with zstd, which the page has not)
        tpz(`kind-${channels}-${depth}.png`, pngSamples(48, 32, channels, depth, kindSamples(48, 32, channels, depth)), true,
            ['-e1']);
    }
    // The text as the byte archive (effort 1), and as tpz codes it by default: with zstd, which
    // the page cannot restore.
    tpz('notes.txt', Buffer.from('any file at all, kept as bytes\n'.repeat(200)), false, ['-e1']);
    tpz('zstd.txt', Buffer.from('any file at all, coded with zstd\n'.repeat(200)));
    const noise = pictureTable(sourceDir).find(([name]) => name.includes('noise'))[1].rgb.subarray(0, 768);
    tpz('noise.png', pngSamples(16, 16, 3, 8, noise));
    return { archive, atDefault: await defaultArchive() };
}

// The sample's archive at the default effort, which the page uses: native tpz's bare archive where
// it is built, else the module's (module.test.mjs checks that the two agree at every level).
async function defaultArchive() {
    const tpz = join(nativeDir, 'tpz');
    if (existsSync(tpz)) {
        execFileSync(tpz, ['-q', '-f', '--raw', '-o', join(fixtures, 'sample.default.tp'), samplePath]);
        return readFileSync(join(fixtures, 'sample.default.tp'));
    }
    return Buffer.from(await tilepress.encode({ width: sample.width, height: sample.height, data: sample.rgb }, { raw: true }));
}

// The sample's .tpz frame: from the native tpz command where it is built, else made by the
// module around the native archive (the module's own frames are checked in module.test.mjs).
async function nativeFrame(archive) {
    const tpz = join(nativeDir, 'tpz');
    if (existsSync(tpz)) {
        execFileSync(tpz, ['-q', '-f', '-o', join(fixtures, 'sample.tpz'), samplePath]);
        return readFileSync(join(fixtures, 'sample.tpz'));
    }
    const framed = await tilepress.encode({ width: sample.width, height: sample.height, data: sample.rgb },
        { originalSize: readFileSync(samplePath).length });
    assert.deepEqual(Buffer.from(framed.subarray(framed.length - archive.length)), archive);
    return framed;
}

let browser;
let server;
let made;

before(async () => {
    const chromium = findChromium();
    assert.ok(chromium, 'no Chromium: install Debian\'s chromium (bash .ci/deps) or set CHROMIUM');
    made = await makeFixtures();
    server = await serve({ '/': webDir, '/fixtures/': fixtures });
    browser = await launch(chromium);
});

after(async () => {
    await browser?.close();
    await server?.close();
    rmSync(fixtures, { recursive: true, force: true });
});

// Opens the page on `src` and waits until #status is done or an error; returns its text and state.
async function openPage(src, query = '') {
    const url = `${server.origin}/index.html?src=${encodeURIComponent(src)}${query}`;
    await browser.send('Page.navigate', { url });
    return waitForStatus(url);
}

// Waits for a result in #status of the document at `url` (not of the one before it).
async function waitForStatus(url) {
    const deadline = Date.now() + 60000;
    for (;;) {
        const status = await browser.evaluate(`(() => {
            const s = document.getElementById('status');
            return s && location.href === ${JSON.stringify(url)} && document.readyState === 'complete'
                ? { state: s.dataset.state, text: s.textContent } : null;
        })()`);
        if (status && (status.state === 'done' || status.state === 'error')) return status;
        if (Date.now() > deadline) throw new Error(`no result in #status: ${JSON.stringify(status)}; ${browser.events}`);
        await new Promise((r) => setTimeout(r, 50));
    }
}

// The pixels the page's canvas shows, as RGBA bytes.
async function shownPixels() {
    const shown = await browser.evaluate(`(() => {
        const c = document.getElementById('picture');
        const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let text = '';
        for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
        return { width: c.width, height: c.height, base64: btoa(text) };
    })()`);
    return { width: shown.width, height: shown.height, rgba: new Uint8Array(Buffer.from(shown.base64, 'base64')) };
}

// The archive that the page offers for download.
async function offeredArchive() {
    const base64 = await browser.evaluate(`(async () => {
        const link = document.getElementById('download-archive');
        const data = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
        let text = '';
        for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
        return btoa(text);
    })()`);
    return new Uint8Array(Buffer.from(base64, 'base64'));
}

// True when the restored PNG that the page offers decodes to the pixels its canvas shows.
async function offeredPngMatches() {
    return browser.evaluate(`(async () => {
        const link = document.getElementById('download-png');
        for (let i = 0; i < 400 && !link.href; ++i) await new Promise((r) => setTimeout(r, 25));
        const options = { colorSpaceConversion: 'none', premultiplyAlpha: 'none' };
        const bitmap = await createImageBitmap(await (await fetch(link.href)).blob(), options);
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        const png = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
        const shown = document.getElementById('picture');
        const pixels = shown.getContext('2d').getImageData(0, 0, shown.width, shown.height).data;
        return png.length === pixels.length && png.every((v, i) => v === pixels[i]);
    })()`);
}

const size = `${sample.width}×${sample.height}`;

test('the page restores and compresses, and says so in #status', { timeout: 300000 }, async (t) => {
    const pngSize = readFileSync(join(fixtures, 'sample.png')).length;
    const pixmapSize = readFileSync(samplePath).length;
    // name, src, the line in #status, what the frame it offers says of its source (null: the
    // offered archive is the input itself)
    const cases = [
        ['a native .tpz frame', 'fixtures/sample.tpz',
            (offered) => `decoded ${size} from ${offered.length} bytes, checksum ok`, null],
        ['a native bare archive', 'fixtures/sample.tp',
            () => `decoded ${size} from ${made.archive.length} bytes, bare archive, no checksum`, null],
        ['a PNG picture', 'fixtures/sample.png', (offered) => new RegExp(`^encoded ${size} from ${pngSize} bytes to ` +
            `${offered.length} bytes \\(ratio ${(pngSize / offered.length).toFixed(3)}, \\d+\\.\\d{3} bpp\\), restored exactly$`),
            { source: 'png', originalSize: pngSize }],
        ['a P6 pixmap', 'fixtures/sample.ppm', (offered) => new RegExp(`^encoded ${size} from ${pixmapSize} bytes to ` +
            `${offered.length} bytes .*, restored exactly$`), { source: 'pixmap', originalSize: pixmapSize }],
    ];
    for (const [what, src, line, frame] of cases) {
        await t.test(what, async () => {
            const status = await openPage(src);
            assert.equal(status.state, 'done', `${status.text}; ${browser.events}`);
            const offered = await offeredArchive();
            const expected = line(offered);
            if (typeof expected === 'string') assert.equal(status.text, expected);
            else assert.match(status.text, expected);
            const shown = await shownPixels();
            assert.equal(shown.width, sample.width);
            assert.equal(shown.height, sample.height);
            assert.ok(Buffer.compare(shown.rgba, sampleRgba) === 0, 'the canvas shows the sample\'s pixels');
            assert.ok(await offeredPngMatches(), 'the offered PNG holds the pixels shown');
            // The coding ran in the worker: the page's own thread never loaded a module.
            const loaded = await browser.evaluate(
                "performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.wasm'))");
            assert.deepEqual(loaded, []);
            if (!frame) {
                assert.deepEqual(offered, new Uint8Array(readFileSync(join(fixtures, src.replace('fixtures/', '')))));
                return;
            }
            // What the page made: a frame around the native archive of the default effort, restoring
            // the sample.
            assert.deepEqual(Buffer.from(offered.subarray(offered.length - made.atDefault.length)), made.atDefault);
            const restored = await tilepress.decode(offered);
            assert.equal(restored.checksum, 'ok');
            assert.equal(restored.source, frame.source);
            assert.equal(restored.originalSize, frame.originalSize);
            assert.ok(Buffer.compare(Buffer.from(restored.rgba.buffer), sampleRgba) === 0);
        });
    }
});

test('the page restores picture frames of every kind over a checkerboard', { timeout: 300000 }, async (t) => {
    let rebuiltKinds = 0;
    for (const [kind, channels, depth] of PICTURE_KINDS) {
        await t.test(kind, async () => {
            const src = `fixtures/kind-${channels}-${depth}.png.tpz`;
            const status = await openPage(src);
            assert.equal(status.state, 'done', `${status.text}; ${browser.events}`);
            const about = channels === 3 && depth === 8 ? '' : ` (${kind.replace(' 16-bit', '')}` +
                `${depth === 16 ? ', 16-bit shown at 8 bits' : ''})`;
            const frameSize = readFileSync(join(fixtures, src.replace('fixtures/', ''))).length;
            // tpz rebuilds such a PNG byte for byte (its zlib settings found); the page, without
            // zlib, says it gives only the pixels.
            const listed = execFileSync(join(nativeDir, 'tpz'), ['-l', join(fixtures, src.replace('fixtures/', ''))]);
            const rebuilt = listed.toString().includes('PNG rebuilt exactly');
            if (rebuilt) rebuiltKinds += 1;
            const original = rebuilt
                ? '; tpz -d gives back the original PNG byte for byte, this page only its pixels (the PNG it offers is not the original file)'
                : '';
            assert.equal(status.text, `decoded 48×32${about} from ${frameSize} bytes, checksum ok${original}`);
            // The canvas keeps its pixels premultiplied, so only the alpha everywhere and the colour
            // of opaque pixels read back exactly (the module's test checks the colour under
            // transparent pixels).
            const expected = kindRgba(kindSamples(48, 32, channels, depth), channels, depth);
            const shown = await shownPixels();
            assert.deepEqual([shown.width, shown.height], [48, 32]);
            for (let i = 0; i < expected.length; i += 4) {
                assert.equal(shown.rgba[i + 3], expected[i + 3], `alpha of pixel ${i / 4}`);
                if (expected[i + 3] === 255) {
                    assert.deepEqual(shown.rgba.subarray(i, i + 3), expected.subarray(i, i + 3), `pixel ${i / 4}`);
                }
            }
            const backdrop = await browser.evaluate("getComputedStyle(document.getElementById('picture')).backgroundImage");
            assert.match(backdrop, /conic-gradient/, 'a checkerboard behind the picture');
        });
    }
    assert.ok(rebuiltKinds > 0, 'no frame of a PNG that tpz rebuilds exactly');
});

// The file that the page offers as the restored one, or null when that link is hidden.
async function offeredFile() {
    const file = await browser.evaluate(`(async () => {
        const link = document.getElementById('download-file');
        if (link.hidden || !link.href) return null;
        const data = new Uint8Array(await (await fetch(link.href)).arrayBuffer());
        let text = '';
        for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
        return { name: link.download, base64: btoa(text), archiveHidden: document.getElementById('download-archive').hidden };
    })()`);
    return file && { ...file, bytes: new Uint8Array(Buffer.from(file.base64, 'base64')) };
}

test('the page restores a byte frame as a download of the file it holds', { timeout: 300000 }, async (t) => {
    for (const [what, name, picture] of [['a text file', 'notes.txt', null], ['a PNG kept as it was', 'noise.png', 16]]) {
        await t.test(what, async () => {
            const original = new Uint8Array(readFileSync(join(fixtures, name)));
            const frameSize = readFileSync(join(fixtures, `${name}.tpz`)).length;
            const status = await openPage(`fixtures/${name}.tpz`);
            assert.equal(status.state, 'done', `${status.text}; ${browser.events}`);
            assert.equal(status.text, `restored ${name}, ${original.length} bytes from ${frameSize} bytes, checksum ok`);
            const file = await offeredFile();
            assert.ok(file, 'a restored file is offered');
            assert.equal(file.name, name);
            assert.deepEqual(file.bytes, original);
            assert.equal(file.archiveHidden, true, 'no archive offered for an archive opened');
            const shown = await browser.evaluate(
                "(({ width, height, hidden }) => ({ width, height, hidden }))(document.getElementById('picture'))");
            assert.deepEqual(shown, picture ? { width: picture, height: picture, hidden: false }
                : { width: 0, height: 0, hidden: true });
        });
    }
    await t.test('a text file coded with zstd', async () => {
        const status = await openPage('fixtures/zstd.txt.tpz');
        assert.equal(status.state, 'error', status.text);
        assert.match(status.text, /'zstd\.txt\.tpz' needs zstd, which this build lacks/);
        assert.equal(await offeredFile(), null);
    });
    // A picture opened after a byte frame offers its archive again, not the old file.
    await openPage('fixtures/sample.png');
    assert.equal(await offeredFile(), null);
    // The page's own never-bigger choice: the PNG of noise compressed is kept as it is.
    const status = await openPage('fixtures/noise.png');
    assert.equal(status.state, 'done', status.text);
    assert.match(status.text, /^encoded 16×16 from \d+ bytes to \d+ bytes .*, the file kept as it is, restored exactly$/);
    const restored = await tilepress.decode(await offeredArchive());
    assert.deepEqual([restored.kind, restored.source], ['bytes', 'png']);
    assert.deepEqual(restored.bytes, new Uint8Array(readFileSync(join(fixtures, 'noise.png'))));
});

test('a transparent PNG is taken exactly, the colour under its transparent pixels too', { timeout: 300000 }, async (t) => {
    const glass = Uint8Array.from(sampleRgba);
    glass[4 * 1000 + 3] = 128;
    for (const [what, name, width, height, rgba] of [
        ['RGBA with transparent columns', 'kind-4-8.png', 48, 32, kindRgba(kindSamples(48, 32, 4, 8), 4, 8)],
        ['grey and alpha', 'kind-2-8.png', 48, 32, kindRgba(kindSamples(48, 32, 2, 8), 2, 8)],
        ['one pixel half transparent', 'glass.png', sample.width, sample.height, glass]]) {
        await t.test(what, async () => {
            const status = await openPage(`fixtures/${name}`);
            assert.equal(status.state, 'done', `${status.text}; ${browser.events}`);
            assert.match(status.text, new RegExp(`^encoded ${width}×${height} from \\d+ bytes .*, restored exactly$`));
            // The frame offered restores every sample as the file has it (the test's own writer made it).
            const restored = await tilepress.decode(await offeredArchive());
            assert.deepEqual([restored.kind, restored.channels, restored.depth, restored.width, restored.height],
                ['image', 4, 8, width, height]);
            assert.ok(Buffer.compare(Buffer.from(restored.rgba.buffer), Buffer.from(rgba)) === 0, 'exact RGBA');
        });
    }
});

test('a JPEG is compressed as the browser decodes it, and a picked file is opened', { timeout: 300000 }, async () => {
    // The JPEG is made by the browser from the sample; its pixels are whatever the browser then
    // decodes from it, so the page must show, and its archive hold, exactly those.
    await openPage('fixtures/sample.png');
    const jpeg = await browser.evaluate(`(async () => {
        const blob = await new Promise((r) => document.getElementById('picture').toBlob(r, 'image/jpeg', 0.8));
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        return btoa(text);
    })()`);
    const jpegBytes = Buffer.from(jpeg, 'base64');
    writeFileSync(join(fixtures, 'sample.jpg'), jpegBytes);
    const status = await openPage('fixtures/sample.jpg');
    assert.equal(status.state, 'done', status.text);
    const offered = await offeredArchive();
    assert.match(status.text, new RegExp(`^encoded ${size} from ${jpegBytes.length} bytes to ${offered.length} bytes ` +
        '.*, restored exactly$'));
    const decodedByBrowser = await browser.evaluate(`(async () => {
        const bitmap = await createImageBitmap(await (await fetch('fixtures/sample.jpg')).blob(),
            { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        const data = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
        let text = '';
        for (let i = 0; i < data.length; i += 0x8000) text += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
        return btoa(text);
    })()`);
    const jpegPixels = Buffer.from(decodedByBrowser, 'base64');
    assert.notEqual(Buffer.compare(jpegPixels, sampleRgba), 0, 'a JPEG at quality 0.8 is not lossless');
    assert.equal(Buffer.compare((await shownPixels()).rgba, jpegPixels), 0);
    const restored = await tilepress.decode(offered);
    assert.equal(restored.source, 'png');
    assert.equal(restored.originalSize, jpegBytes.length);
    assert.equal(Buffer.compare(Buffer.from(restored.rgba.buffer), jpegPixels), 0);

    // Picking a file: the file input gets the native .tpz, as a user's choice would give it.
    const blank = `${server.origin}/index.html`;
    await browser.send('Page.navigate', { url: blank });
    // Once the new document (no query, unlike the one before) is complete, the page's module
    // (deferred) has run and listens to the input.
    let input = null;
    for (let i = 0; i < 400 && !input?.objectId; ++i) {
        await new Promise((r) => setTimeout(r, 25));
        const expression = "location.search === '' && document.readyState === 'complete' ? " +
            "document.getElementById('file') : null";
        input = (await browser.send('Runtime.evaluate', { expression })).result;
    }
    await browser.send('DOM.setFileInputFiles', { files: [join(fixtures, 'sample.tpz')], objectId: input.objectId });
    const picked = await waitForStatus(blank);
    assert.equal(picked.state, 'done', picked.text);
    assert.equal(picked.text, `decoded ${size} from ${readFileSync(join(fixtures, 'sample.tpz')).length} bytes, checksum ok`);
    assert.equal(Buffer.compare((await shownPixels()).rgba, sampleRgba), 0);
});

test('the page reports failures in #status with the command\'s message', { timeout: 300000 }, async (t) => {
    const cases = [
        ['a cut archive', 'fixtures/cut.tp', /^Error loading image 'cut\.tp'$/],
        ['a PNG of 16-bit samples', 'fixtures/deep.png', /^'deep\.png' has 16-bit components \(8-bit RGB only\)$/],
        ['a file that is not there', 'fixtures/missing.tpz', /^Unable to open file 'fixtures\/missing\.tpz' \(HTTP 404\)$/],
    ];
    for (const [what, src, message] of cases) {
        await t.test(what, async () => {
            const status = await openPage(src);
            assert.equal(status.state, 'error', status.text);
            assert.match(status.text, message);
        });
    }
});
