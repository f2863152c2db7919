// tilepress for JavaScript: lossless picture compression in browsers, workers and Node, on the
// library built for WebAssembly (tilepress_wasm.wasm beside this file).
//
//   import * as tilepress from './tilepress.mjs';
//   const { width, height, rgba } = await tilepress.decode(bytes);          // .tpz or bare archive
//   const tpz = await tilepress.encode({ width, height, data }, { effort: 2 });
//   const about = await tilepress.info(bytes);
//
// decode(bytes, options?)
//   bytes: Uint8Array, ArrayBuffer or any typed array holding a .tpz image frame or a bare image
//   archive (what `tilepress c i` writes). Resolves to { width, height, rgba, framed, checksum,
//   source, originalSize }: rgba is a Uint8ClampedArray of 4 x width x height bytes (alpha 255),
//   ready for `new ImageData(rgba, width, height)`; framed tells whether the input had a frame;
//   checksum is 'ok' when the frame's checksum of the restored pixels was verified (a mismatch is
//   an error), 'none' for a bare archive; source ('pixmap', 'png' or 'file') and originalSize
//   (bytes) are what the frame says of the file it was made from (null for a bare archive).
// encode(picture, options?)
//   picture: { width, height, data } with data holding 4 x width x height bytes (RGBA, as
//   ImageData has them) or 3 x width x height bytes (RGB), rows top to bottom without gaps. Every
//   alpha byte must be 255: tilepress stores 8-bit RGB only, and a transparent pixel is refused.
//   options.effort: the encoder's effort level (1, the default, is the reference encoder).
//   options.raw: true for the bare image archive instead of a .tpz frame.
//   options.source, options.originalSize: what the frame records of the file the pixels came
//   from: 'pixmap' (the default) or 'png', and its size in bytes (by default the size of the
//   picture as a plain P6 pixmap).
//   Resolves to a Uint8Array.
// info(bytes, options?)
//   What an archive (framed or bare) holds, without decoding it: { width, height, tileWidth,
//   tileHeight, tiles, codedPlanes, runPlanes, storedPlanes, deltaChannels, sideStreamBytes,
//   payloadBytes, archiveBytes, framed, kind, source, originalSize }; kind is 'image' or, for a
//   tpz frame of any file, 'bytes' (then only the frame's fields are filled in).
// Every function takes options.name, the name that messages give the data ("memory" if absent).
//
// Failures reject with an Error whose message is the line the tilepress command prints for the
// same failure (without its newline), such as "Error loading image 'photo.tpz'", and whose
// `code` is the library's error code. The calls run on the thread that makes them: in a page, use
// tilepress-worker.mjs (see openWorker below) so that the page stays responsive.
//
// Memory: each call copies its input into the module's memory and its result out of it, then
// frees both. The module's memory only grows while it lives, so after a call that made it grow
// the module is dropped and the next call starts a fresh one from the compiled code (a few
// milliseconds); the large buffers are then returned to the JavaScript engine.

import createTilepressWasm from './tilepress_wasm.mjs';

const WASM_URL = new URL('./tilepress_wasm.wasm', import.meta.url);
const INITIAL_MEMORY = 16 * 1024 * 1024;  // the module's memory at start (-sINITIAL_MEMORY)
const INVALID_ARGUMENT = 14;               // ErrorCode::invalid_argument
const SOURCES = ['file', 'pixmap', 'png'];  // SourceFormat values
const RESULT_WORDS = 21;                    // fields of WebResult

const inNode = typeof process === 'object' && typeof process.versions === 'object' && !!process.versions.node &&
    typeof window === 'undefined';

let compiled = null;  // Promise of the compiled WebAssembly.Module, made once
let current = null;   // the live module instance, or null

async function wasmBytes() {
    if (inNode && WASM_URL.protocol === 'file:') {
        const { readFile } = await import('node:fs/promises');
        return readFile(WASM_URL);
    }
    const response = await fetch(WASM_URL);
    if (!response.ok) throw new Error(`Unable to load ${WASM_URL.href} (HTTP ${response.status})`);
    return response.arrayBuffer();
}

function compile() {
    if (!compiled) {
        compiled = wasmBytes().then((bytes) => WebAssembly.compile(bytes));
        compiled.catch(() => { compiled = null; });  // a failed load may be retried
    }
    return compiled;
}

async function open() {
    if (current) return current;
    const module = await compile();
    const instance = await createTilepressWasm({
        instantiateWasm(imports, receive) {
            WebAssembly.instantiate(module, imports).then((made) => receive(made, module));
            return {};
        },
    });
    if (!current) current = instance;
    return instance;
}

// Drops the instance once its memory has grown, so that the memory goes back to the engine.
function release(m) {
    if (current === m && m.HEAPU8.length > INITIAL_MEMORY) current = null;
}

function argumentError(what) {
    const error = new Error(`Invalid argument (${what})`);
    error.code = INVALID_ARGUMENT;
    return error;
}

function asBytes(bytes) {
    if (bytes instanceof Uint8Array) return bytes;
    if (bytes instanceof Uint8ClampedArray) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    throw argumentError('bytes must be a Uint8Array, an ArrayBuffer or a typed array');
}

// Copies `bytes` into a fresh block of the module's memory; returns its address.
function copyIn(m, bytes) {
    const at = m._tpw_alloc(bytes.length) >>> 0;
    if (at === 0) throw memoryError();
    m.HEAPU8.set(bytes, at);
    return at;
}

function memoryError() {
    const error = new Error('Unable to allocate memory');
    error.code = 4;  // ErrorCode::out_of_memory
    return error;
}

// A NUL-terminated UTF-8 copy of `text` in the module's memory.
function copyString(m, text) {
    const utf8 = new TextEncoder().encode(String(text));
    const at = m._tpw_alloc(utf8.length + 1) >>> 0;
    if (at === 0) throw memoryError();
    m.HEAPU8.set(utf8, at);
    m.HEAPU8[at + utf8.length] = 0;
    return at;
}

function readString(m, at) {
    if (at === 0) return '';
    const heap = m.HEAPU8;
    let end = at;
    while (heap[end] !== 0) ++end;
    return new TextDecoder().decode(heap.subarray(at, end));
}

// Reads the result record at `at` (see WebResult in tilepress_wasm.cpp); throws its failure.
function readResult(m, at) {
    if (at === 0) throw memoryError();
    const words = new Uint32Array(m.HEAPU8.buffer, at, RESULT_WORDS);
    const result = {
        data: words[0], size: words[1], width: words[2] | 0, height: words[3] | 0, code: words[4] | 0,
        message: readString(m, words[5]), numbers: Array.from(words.subarray(6)),
    };
    if (result.code !== 0) {
        const error = new Error(result.message);
        error.code = result.code;
        throw error;
    }
    return result;
}

// Runs `work(m, keep)` on the module; `keep(address)` marks blocks to free afterwards.
async function withModule(work) {
    const m = await open();
    const blocks = [];
    const results = [];
    try {
        return work(m, (at) => { blocks.push(at); return at; }, (at) => { results.push(at); return at; });
    } finally {
        for (const at of results) m._tpw_result_free(at);
        for (const at of blocks) m._tpw_free(at);
        release(m);
    }
}

const size64 = (low, high) => high * 2 ** 32 + low;

export async function decode(bytes, options = {}) {
    const input = asBytes(bytes);
    const name = options.name ?? 'memory';
    return withModule((m, keep, keepResult) => {
        const at = keep(copyIn(m, input));
        const nameAt = keep(copyString(m, name));
        const r = readResult(m, keepResult(m._tpw_decompress_image(at, input.length, nameAt) >>> 0));
        const rgba = new Uint8ClampedArray(r.size);
        rgba.set(m.HEAPU8.subarray(r.data, r.data + r.size));
        const framed = r.numbers[0] === 1;
        return { width: r.width, height: r.height, rgba, framed, checksum: framed ? 'ok' : 'none',
            source: framed ? SOURCES[r.numbers[1]] : null,
            originalSize: framed ? size64(r.numbers[2], r.numbers[3]) : null };
    });
}

export async function encode(picture, options = {}) {
    const name = options.name ?? 'memory';
    const effort = options.effort ?? 1;
    if (!Number.isInteger(effort)) throw argumentError('effort must be an integer');
    const source = SOURCES.indexOf(options.source ?? 'pixmap');
    if (source < 1) throw argumentError("source must be 'pixmap' or 'png'");
    const originalSize = options.originalSize ?? -1;
    if (!Number.isSafeInteger(originalSize) || originalSize < -1) throw argumentError('originalSize must be a size');
    if (!picture || typeof picture !== 'object') throw argumentError('picture must be { width, height, data }');
    const { width, height } = picture;
    if (!Number.isInteger(width) || !Number.isInteger(height)) throw argumentError('width and height must be integers');
    const data = asBytes(picture.data);
    const pixels = Math.max(width, 0) * Math.max(height, 0);
    let channels;
    if (data.length === 4 * pixels) channels = 4;
    else if (data.length === 3 * pixels) channels = 3;
    else throw argumentError(`data holds ${data.length} bytes, not 4 or 3 x ${width} x ${height}`);
    return withModule((m, keep, keepResult) => {
        const at = keep(copyIn(m, data));
        const nameAt = keep(copyString(m, name));
        const r = readResult(m, keepResult(m._tpw_compress_image(at, width, height, channels, effort,
            options.raw ? 0 : 1, source, originalSize, nameAt) >>> 0));
        return m.HEAPU8.slice(r.data, r.data + r.size);
    });
}

export async function info(bytes, options = {}) {
    const input = asBytes(bytes);
    const name = options.name ?? 'memory';
    return withModule((m, keep, keepResult) => {
        const at = keep(copyIn(m, input));
        const nameAt = keep(copyString(m, name));
        const r = readResult(m, keepResult(m._tpw_image_info(at, input.length, nameAt) >>> 0));
        const [tileWidth, tileHeight, tiles, codedPlanes, runPlanes, storedPlanes, deltaChannels, sideStreamBytes,
            payloadBytes, archiveBytes, framed, kind, source, sizeLow, sizeHigh] = r.numbers;
        return { width: r.width, height: r.height, tileWidth, tileHeight, tiles, codedPlanes, runPlanes,
            storedPlanes, deltaChannels, sideStreamBytes, payloadBytes, archiveBytes, framed: framed === 1,
            kind: framed === 1 && kind === 2 ? 'bytes' : 'image', source: framed === 1 ? SOURCES[source] : null,
            originalSize: framed === 1 ? size64(sizeLow, sizeHigh) : null };
    });
}

// Bytes of memory the live module holds (0 when none is live): lets callers and tests see that
// a large call gave its memory back.
export function memoryInUse() {
    return current ? current.HEAPU8.length : 0;
}

// In a page: the same three calls, run in a module worker (tilepress-worker.mjs beside this
// file) so that coding never blocks the page. Returns { decode, encode, info, terminate }; the
// results and errors are those of the functions above. Input buffers are copied, not moved.
export function openWorker(url = new URL('./tilepress-worker.mjs', import.meta.url)) {
    const worker = new Worker(url, { type: 'module' });
    const waiting = new Map();
    let next = 1;
    worker.onmessage = ({ data }) => {
        const entry = waiting.get(data.id);
        if (!entry) return;
        waiting.delete(data.id);
        if (data.ok) {
            entry.resolve(data.value);
        } else {
            const error = new Error(data.message);
            error.code = data.code;
            entry.reject(error);
        }
    };
    worker.onerror = (event) => {
        const error = new Error(event.message || 'the tilepress worker failed');
        for (const entry of waiting.values()) entry.reject(error);
        waiting.clear();
    };
    const call = (op, args) => new Promise((resolve, reject) => {
        const id = next++;
        waiting.set(id, { resolve, reject });
        worker.postMessage({ id, op, args });
    });
    return {
        decode: (bytes, options) => call('decode', [bytes, options]),
        encode: (picture, options) => call('encode', [picture, options]),
        info: (bytes, options) => call('info', [bytes, options]),
        terminate: () => worker.terminate(),
    };
}
