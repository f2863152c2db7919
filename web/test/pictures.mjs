// Pictures for the web tests, made in code so they are the same on every machine: each kind
// exercises a different part of the codec (stored, run and coded planes, escapes, tile edges).
import { readFileSync } from 'node:fs';

// A small deterministic generator (xorshift32), so "noise" is the same noise everywhere.
function generator(seed) {
    let s = seed >>> 0 || 1;
    return () => {
        s ^= s << 13; s >>>= 0;
        s ^= s >>> 17;
        s ^= s << 5; s >>>= 0;
        return s;
    };
}

function make(width, height, pixel) {
    const rgb = new Uint8Array(3 * width * height);
    for (let y = 0; y < height; ++y) {
        for (let x = 0; x < width; ++x) {
            const [r, g, b] = pixel(x, y);
            const i = 3 * (y * width + x);
            rgb[i] = r; rgb[i + 1] = g; rgb[i + 2] = b;
        }
    }
    return { width, height, rgb };
}

// A photograph-like picture: smooth shading with a little noise and a few hard edges.
function photo(width, height, seed) {
    const next = generator(seed);
    return make(width, height, (x, y) => {
        const n = (next() & 7) - 3;
        const edge = ((x >> 5) + (y >> 5)) & 1 ? 40 : 0;
        return [(x * 255 / width + n + edge) & 255, (y * 255 / height + n) & 255, ((x + y) * 2 + n) & 255];
    });
}

export function parsePixmap(bytes) {
    const text = new TextDecoder('latin1').decode(bytes.subarray(0, 64));
    const m = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(text);
    if (!m) throw new Error('not a P6 pixmap with maxval 255');
    const width = Number(m[1]), height = Number(m[2]);
    return { width, height, rgb: bytes.slice(m[0].length, m[0].length + 3 * width * height) };
}

export function pixmapBytes({ width, height, rgb }) {
    const head = new TextEncoder().encode(`P6\n${width} ${height}\n255\n`);
    const out = new Uint8Array(head.length + rgb.length);
    out.set(head);
    out.set(rgb, head.length);
    return out;
}

export function toRgba({ width, height, rgb }) {
    const rgba = new Uint8Array(4 * width * height);
    for (let i = 0, j = 0; i < rgb.length; i += 3, j += 4) {
        rgba[j] = rgb[i]; rgba[j + 1] = rgb[i + 1]; rgba[j + 2] = rgb[i + 2]; rgba[j + 3] = 255;
    }
    return rgba;
}

// name -> picture { width, height, rgb }
export function pictureTable(sourceDir) {
    const noise = generator(7);
    return [
        ['empty', { width: 0, height: 0, rgb: new Uint8Array(0) }],
        ['one pixel', make(1, 1, () => [200, 10, 77])],
        ['one colour, several tiles', make(300, 170, () => [18, 120, 240])],
        ['noise (stored planes)', make(140, 90, () => [noise() & 255, noise() & 255, noise() & 255])],
        ['gradient past a tile edge', make(129, 81, (x, y) => [x * 2, y * 3, (x ^ y) & 255])],
        ['wide strip', make(1000, 3, (x, y) => [x & 255, (x >> 2) + y, 255 - (x & 255)])],
        ['tall strip', make(2, 700, (x, y) => [y & 255, x * 100, (y * 7) & 255])],
        ['photograph-like', photo(640, 427, 3)],
        ['bundled sample', parsePixmap(readFileSync(new URL('samples/sample.ppm', sourceDir)))],
    ];
}

// The picture kinds a frame holds: [name, channels, depth].
export const PICTURE_KINDS = [['grey', 1, 8], ['grey and alpha', 2, 8], ['RGB', 3, 8], ['RGBA', 4, 8],
    ['grey 16-bit', 1, 16], ['RGB 16-bit', 3, 16], ['RGBA 16-bit', 4, 16]];

// A picture of `channels` samples of `depth` bits per pixel: shaded colour, and where there is
// alpha, a transparent column every fifth pixel (its colour kept under it) and a ramp elsewhere.
// 16-bit samples differ in their low bytes too. Returns width x height x channels values.
export function kindSamples(width, height, channels, depth) {
    const samples = [];
    const colours = channels <= 2 ? 1 : 3;
    for (let y = 0; y < height; ++y) {
        for (let x = 0; x < width; ++x) {
            for (let c = 0; c < colours; ++c) {
                const v = (x * 5 + y * 3 + c * 70) & 255;
                samples.push(depth === 8 ? v : v * 256 + ((x * 13 + y + c) & 255));
            }
            if (channels === 2 || channels === 4) {
                const a = x % 5 === 0 ? 0 : 128 + ((x + y) & 127);
                samples.push(depth === 8 ? a : a * 256 + (y & 255));
            }
        }
    }
    return samples;
}

// Those samples as the RGBA bytes a canvas gets: grey in all three colours, alpha 255 where there
// is none, 16-bit samples by their high byte.
export function kindRgba(samples, channels, depth) {
    const pixels = samples.length / channels;
    const rgba = new Uint8Array(4 * pixels);
    const byte = (v) => (depth === 16 ? v >> 8 : v);
    for (let i = 0; i < pixels; ++i) {
        const p = samples.slice(channels * i, channels * (i + 1)).map(byte);
        const colour = channels <= 2 ? [p[0], p[0], p[0]] : p.slice(0, 3);
        rgba.set([...colour, channels === 2 ? p[1] : channels === 4 ? p[3] : 255], 4 * i);
    }
    return rgba;
}
