// A minimal PNG writer for test fixtures: grey, grey and alpha, RGB or RGBA, no filtering, one
// zlib stream.
import { deflateSync } from 'node:zlib';

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
});

function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = CRC_TABLE[(c ^ b) & 255] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
    const out = Buffer.alloc(12 + data.length);
    out.writeUInt32BE(data.length, 0);
    out.write(type, 4, 'latin1');
    Buffer.from(data).copy(out, 8);
    out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
    return out;
}

// RGBA pixels as a PNG of 8-bit samples, or of 16-bit ones (each byte v as the sample 257 v).
export function pngBytes(width, height, rgba, depth = 8) {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = depth;  // bit depth
    header[9] = 6;      // colour type: RGBA
    const row = (depth / 8) * 4 * width;
    const rows = Buffer.alloc(height * (1 + row));
    for (let y = 0; y < height; ++y) {
        rows[y * (1 + row)] = 0;  // filter: none
        for (let i = 0; i < 4 * width; ++i) {
            const v = rgba[4 * width * y + i];
            if (depth === 8) rows[y * (1 + row) + 1 + i] = v;
            else rows[y * (1 + row) + 1 + 2 * i] = rows[y * (1 + row) + 2 + 2 * i] = v;
        }
    }
    return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
        chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

const COLOUR_TYPES = { 1: 0, 2: 4, 3: 2, 4: 6 };  // channels -> PNG colour type

// A picture of `channels` samples per pixel (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA) of `depth`
// bits as a PNG; `samples` holds width x height x channels values (0..255 or 0..65535).
export function pngSamples(width, height, channels, depth, samples) {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = depth;
    header[9] = COLOUR_TYPES[channels];
    const row = (depth / 8) * channels * width;
    const rows = Buffer.alloc(height * (1 + row));
    for (let y = 0; y < height; ++y) {
        for (let i = 0; i < channels * width; ++i) {
            const v = samples[channels * width * y + i];
            if (depth === 8) rows[y * (1 + row) + 1 + i] = v;
            else rows.writeUInt16BE(v, y * (1 + row) + 1 + 2 * i);
        }
    }
    return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
        chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}
