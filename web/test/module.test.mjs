// The JavaScript module in Node against the native build: the same archives (bare, and inside
// the .tpz frame) from the same pictures, native archives restored exactly, damage caught, and
// the command's messages for failures.
//   node --test web/test/module.test.mjs
// TILEPRESS_WEB_DIR: the built site (default build/wasm/web); TILEPRESS_NATIVE_DIR: a native
// build folder holding the tilepress executable (default build/release); TILEPRESS_WASM: plain
// or simd, the module build to test (default: the SIMD one, as Node has SIMD).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

import { PICTURE_KINDS, kindRgba, kindSamples, pictureTable, pixmapBytes, toRgba } from './pictures.mjs';
import { pngSamples } from './png.mjs';

const sourceDir = new URL('../../', import.meta.url);
const webDir = resolve(process.env.TILEPRESS_WEB_DIR ?? new URL('build/wasm/web', sourceDir).pathname);
const nativeDir = resolve(process.env.TILEPRESS_NATIVE_DIR ?? new URL('build/release', sourceDir).pathname);
const tilepress = await import(pathToFileURL(join(webDir, 'tilepress.mjs')).href);
const nativeTool = join(nativeDir, 'tilepress');
const nativeTpz = join(nativeDir, 'tpz');

const scratch = mkdtempSync(join(tmpdir(), 'tilepress-web-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

function nativeCompress(picture, name) {
    const pixmap = join(scratch, `${name}.ppm`);
    const archive = join(scratch, `${name}.tp`);
    writeFileSync(pixmap, pixmapBytes(picture));
    execFileSync(nativeTool, ['c', 'i', archive, pixmap]);
    return new Uint8Array(readFileSync(archive));
}

function nativeDecompress(archiveBytes, name) {
    const archive = join(scratch, `${name}.wasm.tp`);
    const pixmap = join(scratch, `${name}.back.ppm`);
    writeFileSync(archive, archiveBytes);
    execFileSync(nativeTool, ['d', 'i', archive, pixmap]);
    return new Uint8Array(readFileSync(pixmap));
}

const pictures = pictureTable(sourceDir);

for (const [index, [name, picture]] of pictures.entries()) {
    test(`${name}: the same archive as the native build, restored exactly both ways`, async () => {
        const file = `picture-${index}`;
        const native = nativeCompress(picture, file);
        const fromRgb = await tilepress.encode({ width: picture.width, height: picture.height, data: picture.rgb },
            { raw: true, effort: 1 });
        assert.deepEqual(fromRgb, native, 'archive from RGB pixels');
        const rgba = toRgba(picture);
        const fromRgba = await tilepress.encode({ width: picture.width, height: picture.height, data: rgba },
            { raw: true, effort: 1 });
        assert.deepEqual(fromRgba, native, 'archive from RGBA pixels');

        const decoded = await tilepress.decode(native);
        assert.equal(decoded.width, picture.width);
        assert.equal(decoded.height, picture.height);
        assert.ok(decoded.rgba instanceof Uint8ClampedArray);
        assert.deepEqual(new Uint8Array(decoded.rgba.buffer), rgba, 'pixels restored from the native archive');
        assert.equal(decoded.framed, false);
        assert.equal(decoded.checksum, 'none');

        assert.deepEqual(nativeDecompress(fromRgb, file), pixmapBytes(picture), 'the native command restores it');

        const about = await tilepress.info(native);
        assert.equal(about.width, picture.width);
        assert.equal(about.height, picture.height);
        assert.equal(about.archiveBytes, native.length);
        assert.equal(about.codedPlanes + about.runPlanes + about.storedPlanes, 3 * about.tiles);
        assert.equal(about.framed, false);

        // The frame holds the same archive at its end and restores the pixels with their checksum.
        const framed = await tilepress.encode({ width: picture.width, height: picture.height, data: rgba }, { effort: 1 });
        assert.deepEqual(framed.subarray(framed.length - native.length), native, 'the archive inside the frame');
        const unframed = await tilepress.decode(framed);
        assert.equal(unframed.framed, true);
        assert.equal(unframed.checksum, 'ok');
        assert.equal(unframed.source, 'pixmap');
        assert.equal(unframed.originalSize, pixmapBytes(picture).length);
        assert.deepEqual(new Uint8Array(unframed.rgba.buffer), rgba, 'pixels restored from the frame');
        const framedAbout = await tilepress.info(framed);
        assert.deepEqual({ ...framedAbout, framed: false, source: null, originalSize: null }, about);
        assert.equal(framedAbout.source, 'pixmap');
    });
}

test('frames are the native tpz command\'s, byte for byte, and tpz restores them', async (t) => {
    if (!existsSync(nativeTpz)) {
        t.skip(`no native tpz in ${nativeDir}`);
        return;
    }
    for (const effort of [1, 2])
    for (const [index, [name, picture]] of pictures.entries()) {
        await t.test(`${name}, effort ${effort}`, async () => {
            const pixmap = join(scratch, `frame-${index}.ppm`);
            const frame = join(scratch, `frame-${index}.tpz`);
            writeFileSync(pixmap, pixmapBytes(picture));
            execFileSync(nativeTpz, ['-q', '-f', `-e${effort}`, '-o', frame, pixmap]);
            const native = new Uint8Array(readFileSync(frame));
            // Given the file, the module makes tpz's choice: the picture's frame, or the file kept as it
            // is when that frame would not be smaller (one pixel, noise). From effort 2 tpz may keep
            // the file coded with zstd (kind 3), which this build has not: it keeps the next best.
            const made = await tilepress.encode({ width: picture.width, height: picture.height, data: picture.rgb },
                { original: pixmapBytes(picture), effort });
            if (native[5] === 3) {
                assert.ok(made.length >= native.length, 'zstd was the smallest');
            } else if (picture.width * picture.height > 0) {
                assert.deepEqual(made, native);
                const restored = await tilepress.decode(native);
                if (restored.kind === 'bytes') assert.deepEqual(restored.bytes, pixmapBytes(picture));
                else assert.deepEqual(new Uint8Array(restored.rgba.buffer), toRgba(picture));
            } else {
                // tpz frames a pixmap without pixels as a plain file (kind byte 2); the module's
                // image frame of it is restored by tpz below all the same.
                assert.equal(native[5], 2);
            }
            const back = join(scratch, `frame-${index}.back.ppm`);
            writeFileSync(join(scratch, `frame-${index}.module.tpz`), made);
            execFileSync(nativeTpz, ['-q', '-d', '-f', '-o', back, join(scratch, `frame-${index}.module.tpz`)]);
            assert.deepEqual(new Uint8Array(readFileSync(back)), pixmapBytes(picture), 'tpz -d restores the module\'s frame');
        });
    }
});

test('tpz\'s frames of every picture kind, and its byte frames, are restored', async (t) => {
    if (!existsSync(nativeTpz)) {
        t.skip(`no native tpz in ${nativeDir}`);
        return;
    }
    // (--image for the pictures: Node's zlib is not the system's, so tpz would keep some of these
    // PNGs as they are, no zlib setting here giving their image data.)
    const framed = (name, bytes, image = false, effort = []) => {
        writeFileSync(join(scratch, name), bytes);
        execFileSync(nativeTpz, ['-q', '-f', '-k', ...effort, ...(image ? ['--image'] : []), join(scratch, name)]);
        return new Uint8Array(readFileSync(join(scratch, `${name}.tpz`)));
    };
    for (const [kind, channels, depth] of PICTURE_KINDS) {
        await t.test(kind, async () => {
            const samples = kindSamples(40, 24, channels, depth);
            const png = pngSamples(40, 24, channels, depth, samples);
            // Effort 1: tpz codes some layers with zstd from effort 2, which this build has not.
            const frame = framed(`kind-${channels}-${depth}.png`, png, true, ['-e1']);
            assert.equal(frame[5], 1, 'tpz coded the picture');
            const restored = await tilepress.decode(frame, { name: 'kind.tpz' });
            assert.deepEqual([restored.kind, restored.width, restored.height, restored.channels, restored.depth,
                restored.checksum, restored.source, restored.originalSize], ['image', 40, 24, channels, depth, 'ok', 'png',
                png.length]);
            // Exactly, also the colour under the transparent pixels.
            assert.deepEqual(new Uint8Array(restored.rgba.buffer), kindRgba(samples, channels, depth));
            // tpz's default frame: restored, or, where a layer is coded with zstd, refused as such.
            const coded = framed(`kind-${channels}-${depth}.default.png`, png, true);
            await tilepress.decode(coded, { name: 'kind.tpz' }).then(
                (picture) => assert.deepEqual(new Uint8Array(picture.rgba.buffer), kindRgba(samples, channels, depth)),
                (error) => assert.match(error.message, /^'kind\.tpz' needs zstd, which this build lacks$/));
            const damaged = Uint8Array.from(frame);
            damaged[damaged.length - 3] ^= 0x10;
            // The small header's one checksum: damage that still decodes is a mismatch.
            await assert.rejects(tilepress.decode(damaged, { name: 'kind.tpz' }),
                { message: /^(Damaged frame|Checksum mismatch) in 'kind\.tpz'$/ });
        });
    }
    // A file of any kind, and a PNG that its picture's archive would not make smaller (noise),
    // which the frame keeps as it was.
    const text = new TextEncoder().encode('tilepress keeps any file as bytes\n'.repeat(300));
    const noise = pngSamples(16, 16, 3, 8, pictures.find(([name]) => name.includes('noise'))[1].rgb.subarray(0, 768));
    for (const [what, name, bytes, source, effort] of [['a text file', 'notes.txt', text, 'file', ['-e1']],
        ['a PNG kept as it was', 'noise.png', noise, 'png', []]]) {
        await t.test(what, async () => {
            const frame = framed(name, bytes, false, effort);
            const restored = await tilepress.decode(frame, { name: `${name}.tpz` });
            assert.deepEqual([restored.kind, restored.source, restored.originalSize, restored.checksum, restored.rgba],
                ['bytes', source, bytes.length, 'ok', null]);
            assert.deepEqual(restored.bytes, new Uint8Array(bytes));
            const damaged = Uint8Array.from(frame);
            damaged[damaged.length - 1] ^= 1;
            await assert.rejects(tilepress.decode(damaged, { name: `${name}.tpz` }));
        });
    }
    // tpz's default codes the text with zstd, which cannot be built for this module: it says so.
    await t.test('a text file coded with zstd', async () => {
        const frame = framed('notes.txt', text);
        assert.equal(frame[5], 3, 'tpz coded it with zstd');
        const about = await tilepress.info(frame);
        assert.deepEqual([about.kind, about.originalSize], ['bytes', text.length]);
        await assert.rejects(tilepress.decode(frame, { name: 'notes.txt.tpz' }),
            { code: 35, message: /^'notes\.txt\.tpz' needs zstd, which this build lacks$/ });
    });
});

test('options.alpha frames transparent pixels as RGBA, their colour kept', async () => {
    const samples = kindSamples(40, 24, 4, 8);
    const rgba = Uint8Array.from(samples);
    const framed = await tilepress.encode({ width: 40, height: 24, data: rgba }, { alpha: true, source: 'png' });
    const restored = await tilepress.decode(framed);
    assert.deepEqual([restored.kind, restored.channels, restored.depth, restored.source, restored.originalSize],
        ['image', 4, 8, 'png', rgba.length]);
    assert.deepEqual(new Uint8Array(restored.rgba.buffer), rgba);
    // Opaque RGBA stays an 8-bit RGB frame, the same as without the option.
    const opaque = Uint8Array.from(rgba, (v, i) => (i % 4 === 3 ? 255 : v));
    assert.deepEqual(await tilepress.encode({ width: 40, height: 24, data: opaque }, { alpha: true }),
        await tilepress.encode({ width: 40, height: 24, data: opaque }));
    await assert.rejects(tilepress.encode({ width: 40, height: 24, data: rgba }), { message: /has transparent pixels/ });
});

test('every effort level gives the native archive', async (t) => {
    if (!existsSync(nativeTpz)) {
        t.skip(`no native tpz in ${nativeDir}`);
        return;
    }
    // (tpz codes a pixmap without pixels as a plain file, so the empty picture is left out here.)
    for (const [index, [name, picture]] of pictures.entries()) {
        if (picture.width * picture.height === 0) continue;
        await t.test(name, async () => {
            const pixmap = join(scratch, `effort-${index}.ppm`);
            writeFileSync(pixmap, pixmapBytes(picture));
            for (let effort = 2; effort <= 4; ++effort) {
                const archive = join(scratch, `effort-${index}-${effort}.tp`);
                execFileSync(nativeTpz, ['-q', '-f', '--raw', '-T1', '-e', String(effort), '-o', archive, pixmap]);
                const made = await tilepress.encode({ width: picture.width, height: picture.height, data: picture.rgb },
                    { raw: true, effort });
                assert.deepEqual(made, new Uint8Array(readFileSync(archive)), `effort ${effort}`);
                const restored = await tilepress.decode(made);
                assert.deepEqual(new Uint8Array(restored.rgba.buffer), toRgba(picture), `effort ${effort}`);
            }
        });
    }
});

test('a damaged frame is refused, never restored', async (t) => {
    const gradient = pictures.find(([name]) => name.startsWith('gradient'))[1];
    // Effort 1's frame: the 44-byte header, its fields at fixed places.
    const framed = await tilepress.encode({ width: gradient.width, height: gradient.height, data: gradient.rgb },
        { effort: 1 });
    const flipped = (at, bit = 0) => {
        const copy = Uint8Array.from(framed);
        copy[at] ^= 1 << bit;
        return copy;
    };
    const name = { name: 'g.tpz' };
    // what, damaged bytes, the message
    const cases = [
        ['the magic number', flipped(1), /^Error loading image 'g\.tpz'$/],  // no longer a frame: a bare archive
        ['the version', flipped(4), /^'g\.tpz' has an unknown tpz version$/],
        ['the original size', flipped(8, 3), /^Damaged frame in 'g\.tpz'$/],
        ['the content checksum', flipped(30, 5), /^Damaged frame in 'g\.tpz'$/],
        ['the middle of the archive', flipped(framed.length >> 1, 6), /^Damaged frame in 'g\.tpz'$/],
        ['the last byte', flipped(framed.length - 1, 7), /^Damaged frame in 'g\.tpz'$/],
        ['cut short', framed.subarray(0, framed.length - 1), /^'g\.tpz' is cut short$/],
        // the frame's sizes or its checksum catch it, whichever the reader checks first
        ['one byte too many', Uint8Array.from([...framed, 0]), /^('g\.tpz' is cut short|Damaged frame in 'g\.tpz')$/],
    ];
    // The small header (the default effort): one checksum, of the header, the archive and the
    // restored pixels, so damage that still decodes is a mismatch.
    const small = await tilepress.encode({ width: gradient.width, height: gradient.height, data: gradient.rgb });
    const smallFlipped = (at, bit = 0) => {
        const copy = Uint8Array.from(small);
        copy[at] ^= 1 << bit;
        return copy;
    };
    const refused = /^(Damaged frame|Checksum mismatch) in 'g\.tpz'$/;
    cases.push(
        ['small header: the version', smallFlipped(4, 2), /^'g\.tpz' has an unknown tpz version$/],
        ['small header: the original size', smallFlipped(8, 3), refused],
        ['small header: the checksum', smallFlipped(14, 5), /^Checksum mismatch in 'g\.tpz'$/],
        ['small header: the middle of the archive', smallFlipped(small.length >> 1, 6), refused],
        ['small header: cut short', small.subarray(0, small.length - 1), /^'g\.tpz' is cut short$/]);
    for (const [what, bytes, message] of cases) {
        await t.test(what, async () => {
            await assert.rejects(tilepress.decode(bytes, name), (error) => {
                assert.match(error.message, message);
                return true;
            });
        });
    }
});

test('failures reject with the command\'s message and the library\'s code', async (t) => {
    const gradient = pictures.find(([name]) => name.startsWith('gradient'))[1];
    const archive = await tilepress.encode({ width: gradient.width, height: gradient.height, data: gradient.rgb },
        { raw: true });
    const transparent = toRgba(gradient);
    transparent[4 * 100 + 3] = 254;
    const cases = [
        ['a cut archive', () => tilepress.decode(archive.subarray(0, archive.length - 9), { name: 'cut.tp' }),
            /^Error loading image 'cut\.tp'$/],
        ['a cut header, for info', () => tilepress.info(archive.subarray(0, 12), { name: 'head.tp' }),
            /^Error loading image 'head\.tp'$/],
        ['one transparent pixel', () => tilepress.encode({ width: gradient.width, height: gradient.height,
            data: transparent }, { name: 'glass.png' }), /^'glass\.png' has transparent pixels \(8-bit RGB only\)$/],
        ['data of the wrong size', () => tilepress.encode({ width: 4, height: 4, data: new Uint8Array(47) }),
            /^Invalid argument \(data holds 47 bytes, not 4 or 3 x 4 x 4\)$/],
        ['a negative width', () => tilepress.encode({ width: -1, height: 5, data: new Uint8Array(0) }),
            /^Invalid image size \(error loading 'memory'\)$/],
        ['a width over 65535', () => tilepress.encode({ width: 65536, height: 0, data: new Uint8Array(0) }),
            /^Image too large \(error loading 'memory'\)$/],
        ['an effort level that does not exist', () => tilepress.encode({ width: 1, height: 1, data: new Uint8Array(3) },
            { effort: 5 }), /^Invalid argument \(effort\)$/],
        ['not bytes', () => tilepress.decode('P6 3 3 255'), /^Invalid argument \(bytes must be/],
    ];
    for (const [what, call, message] of cases) {
        await t.test(what, async () => {
            await assert.rejects(call(), (error) => {
                assert.ok(error instanceof Error);
                assert.match(error.message, message);
                assert.equal(typeof error.code, 'number');
                assert.notEqual(error.code, 0);
                return true;
            });
        });
    }
});

test('a call that makes the memory grow gives it back afterwards', async () => {
    const side = 1500;  // 6.75 MB of RGB, 9 MB of RGBA: the module's 16 MB must grow
    const rgba = new Uint8Array(4 * side * side);
    for (let i = 0; i < rgba.length; ++i) rgba[i] = (i & 3) === 3 ? 255 : (i * 2654435761) >>> 24;
    const archive = await tilepress.encode({ width: side, height: side, data: rgba }, { raw: true });
    assert.equal(tilepress.memoryInUse(), 0, 'the grown module is dropped after encode');
    const decoded = await tilepress.decode(archive);
    assert.equal(tilepress.memoryInUse(), 0, 'the grown module is dropped after decode');
    assert.deepEqual(new Uint8Array(decoded.rgba.buffer), rgba);
    const small = await tilepress.encode({ width: 2, height: 2, data: new Uint8Array(12) }, { raw: true });
    assert.ok(small.length > 0);
    assert.ok(tilepress.memoryInUse() > 0, 'a small call keeps its module for the next one');
});

for (const build of ['tilepress_wasm', 'tilepress_wasm_simd']) {
    test(`${build} exports the C interface for direct use`, async () => {
        const { default: createTilepressWasm } = await import(pathToFileURL(join(webDir, `${build}.mjs`)).href);
        const m = await createTilepressWasm({ wasmBinary: readFileSync(join(webDir, `${build}.wasm`)) });
        const text = (at) => {
            let end = at;
            while (m.HEAPU8[end] !== 0) ++end;
            return new TextDecoder().decode(m.HEAPU8.subarray(at, end));
        };
        const project = /project\(tilepress VERSION (\d+\.\d+\.\d+)/.exec(readFileSync(new URL('CMakeLists.txt', sourceDir),
            'utf8'))[1];
        assert.equal(text(m._tilepress_version()), project);
        assert.equal(text(m._tilepress_error_format(34)), "Checksum mismatch in '%s'\n");

        const gradient = pictures.find(([name]) => name.startsWith('gradient'))[1];
        const framed = await tilepress.encode({ width: gradient.width, height: gradient.height, data: gradient.rgb });
        const at = m._malloc(framed.length) >>> 0;
        m.HEAPU8.set(framed, at);
        assert.equal(m._tilepress_has_frame_magic(at, framed.length), 1);
        assert.equal(m._tilepress_verify_frame(at, framed.length, 0, 0), 0);
        m.HEAPU8[at + framed.length - 1] ^= 1;
        assert.equal(m._tilepress_verify_frame(at, framed.length, 0, 0), 33);  // TILEPRESS_ERROR_FRAME_DAMAGED
        m._free(at);
    });
}

test('the build in use is the one asked for, else the SIMD one where the engine has SIMD', () => {
    assert.equal(tilepress.variant(), process.env.TILEPRESS_WASM ?? 'simd');  // Node has had SIMD since 16.4
});

test('calls free what they allocate, failed calls too', async () => {
    const picture = pictures.find(([name]) => name === 'bundled sample')[1];
    const rgba = toRgba(picture);
    const archive = await tilepress.encode({ width: picture.width, height: picture.height, data: rgba });
    const memory = tilepress.memoryInUse();
    const start = tilepress.allocatedBytes();
    assert.ok(memory > 0);
    const transparent = Uint8Array.from(rgba);
    transparent[3] = 0;
    for (let round = 0; round < 3; ++round) {
        await tilepress.encode({ width: picture.width, height: picture.height, data: rgba });
        await tilepress.decode(archive);
        await tilepress.info(archive);
        await assert.rejects(tilepress.decode(archive.subarray(0, archive.length - 1)));
        await assert.rejects(tilepress.encode({ width: picture.width, height: picture.height, data: transparent }));
        assert.equal(tilepress.allocatedBytes(), start, `round ${round}: bytes still allocated`);
        assert.equal(tilepress.memoryInUse(), memory, `round ${round}: the same module, not grown`);
    }
});
