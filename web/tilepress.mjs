// tilepress for JavaScript: lossless picture compression in browsers, workers and Node, on the
// library's C interface (tilepress_c.h) built for WebAssembly: tilepress_wasm_simd.wasm where
// the engine has 128-bit SIMD, tilepress_wasm.wasm elsewhere (both beside this file, the same
// archives; each exports that interface's in-memory calls as _tilepress_* for direct use too).
//
//   import * as tilepress from './tilepress.mjs';
//   const { width, height, rgba } = await tilepress.decode(bytes);          // .tpz or bare archive
//   const tpz = await tilepress.encode({ width, height, data }, { effort: 2 });
//   const about = await tilepress.info(bytes);
//
// decode(bytes, options?)
//   bytes: Uint8Array, ArrayBuffer or any typed array holding a .tpz image frame or a bare image
//   archive (what `tilepress c i` writes), or a .tpz byte frame. Resolves to { kind, width, height,
//   rgba, channels, depth, bytes, framed, checksum, source, originalSize }. kind 'image': rgba is
//   a Uint8ClampedArray of 4 x width x height bytes, ready for `new ImageData(rgba, width, height)`,
//   of a picture of `channels` (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA) samples of `depth` bits
//   (grey in all three colours, alpha 255 where the picture has none, 16-bit samples by their
//   high byte); kind 'bytes': bytes is the Uint8Array of the file the frame holds (the original
//   PNG or pixmap itself where source says so), rgba null; framed tells whether the input had a frame;
//   checksum is 'ok' when the frame's checksum of the restored pixels was verified (a mismatch is
//   an error), 'none' for a bare archive; source ('pixmap', 'png' or 'file') and originalSize
//   (bytes) are what the frame says of the file it was made from (null for a bare archive).
// encode(picture, options?)
//   picture: { width, height, data } with data holding 4 x width x height bytes (RGBA, as
//   ImageData has them) or 3 x width x height bytes (RGB), rows top to bottom without gaps. Every
//   alpha byte must be 255: tilepress stores 8-bit RGB only, and a transparent pixel is refused.
//   options.effort: the encoder's effort level, 1 to 4 (2, the default; 1 is the reference encoder).
//   options.raw: true for the bare image archive instead of a .tpz frame.
//   options.alpha: true to keep transparency: RGBA data with an alpha byte other than 255 is
//   framed as an RGBA picture (every pixel's colour kept, also under transparent pixels).
//   options.source, options.originalSize: what the frame records of the file the pixels came
//   from: 'pixmap' (the default) or 'png', and its size in bytes (by default the size of the
//   picture as a plain P6 pixmap).
//   options.original: the bytes of that file (a Uint8Array; source 'pixmap' or 'png'). Then the
//   frame is never bigger than the file kept as it is: when the picture's frame is not smaller
//   than the file's own byte frame, the result is that byte frame (decode gives the file back),
//   as tpz chooses.
//   Resolves to a Uint8Array.
// info(bytes, options?)
//   What an archive (framed or bare) holds, without decoding it: { width, height, tileWidth,
//   tileHeight, tiles, codedPlanes, runPlanes, storedPlanes, deltaChannels, sideStreamBytes,
//   payloadBytes, archiveBytes, framed, kind, source, originalSize }; kind is 'image' or, for a
//   tpz frame of any file, 'bytes' (then only the frame's fields are filled in).
// Every function takes options.name, the name that messages give the data ("memory" if absent).
// variant(), chooseVariant(name), ready()
//   'simd' or 'plain': the build that the calls use, a way to pick one, and a way to load it
//   before the first call (see below).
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

const INITIAL_MEMORY = 16 * 1024 * 1024;  // the module's memory at start (-sINITIAL_MEMORY)
const INVALID_ARGUMENT = 14;               // ErrorCode::invalid_argument
const SOURCES = ['file', 'pixmap', 'png'];  // TILEPRESS_SOURCE_* values

// The two builds of the module: the same calls and the same archives; 'simd' runs the vector
// kernels as 128-bit WebAssembly SIMD and is the faster, 'plain' runs in every engine.
const VARIANTS = {
    plain: { loader: './tilepress_wasm.mjs', wasm: './tilepress_wasm.wasm' },
    simd: { loader: './tilepress_wasm_simd.mjs', wasm: './tilepress_wasm_simd.wasm' },
};

// A module of one function, i32.const 0 then i8x16.splat: valid only where the engine has SIMD.
const SIMD_PROBE = new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 8, 1, 6, 0, 65,
    0, 253, 15, 11]);

const inNode = typeof process === 'object' && typeof process.versions === 'object' && !!process.versions.node &&
    typeof window === 'undefined';

let chosen = null;    // 'plain' or 'simd', once chosen
let compiled = null;  // Promise of { module, create } for the chosen build, made once
let current = null;   // the live module instance, or null

// Which build the calls use: 'simd' where the engine validates SIMD code, else 'plain'. In Node
// the environment variable TILEPRESS_WASM (plain or simd) may force one.
export function variant() {
    if (!chosen) {
        const forced = inNode ? process.env.TILEPRESS_WASM : undefined;
        if (forced && !VARIANTS[forced]) throw argumentError(`TILEPRESS_WASM must be plain or simd, not ${forced}`);
        chosen = forced ?? (WebAssembly.validate(SIMD_PROBE) ? 'simd' : 'plain');
    }
    return chosen;
}

// Loads and compiles the module ahead of the first call (which otherwise does it); resolves to
// variant().
export async function ready() {
    await open();
    return variant();
}

// Makes the calls from now on use the build `name` ('plain' or 'simd'), as for comparisons.
export function chooseVariant(name) {
    if (!VARIANTS[name]) throw argumentError(`variant must be plain or simd, not ${name}`);
    if (name !== chosen) {
        chosen = name;
        compiled = null;
        current = null;
    }
}

async function wasmBytes(url) {
    if (inNode && url.protocol === 'file:') {
        const { readFile } = await import('node:fs/promises');
        return readFile(url);
    }
    const response = await fetch(url);
    if (!response.ok) throw new Error(`Unable to load ${url.href} (HTTP ${response.status})`);
    return response.arrayBuffer();
}

function compile() {
    if (!compiled) {
        const files = VARIANTS[variant()];
        compiled = Promise.all([
            wasmBytes(new URL(files.wasm, import.meta.url)).then((bytes) => WebAssembly.compile(bytes)),
            import(new URL(files.loader, import.meta.url).href),
        ]).then(([module, loader]) => ({ module, create: loader.default }));
        compiled.catch(() => { compiled = null; });  // a failed load may be retried
    }
    return compiled;
}

async function open() {
    if (current) return current;
    const { module, create } = await compile();
    const instance = await create({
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

// One call's use of the module: blocks it allocated (freed with free) and outputs the library
// handed over (freed with tilepress_free) are collected in `own` and `handed`, which the caller
// releases whatever happens, also when setting up the call ran out of memory halfway.
function session(m, name, effort, own, handed) {
    const alloc = (size) => {
        const at = m._malloc(Math.max(size, 1)) >>> 0;
        if (at === 0) throw memoryError();
        own.push(at);
        return at;
    };
    const copyIn = (bytes) => {
        const at = alloc(bytes.length);
        m.HEAPU8.set(bytes, at);
        return at;
    };
    const utf8 = new TextEncoder().encode(String(name));
    const nameAt = alloc(utf8.length + 1);
    m.HEAPU8.set(utf8, nameAt);
    m.HEAPU8[nameAt + utf8.length] = 0;
    const options = alloc(32);  // tilepress_options: size, threads, effort, name, two limits
    m._tilepress_options_init(options);
    m.HEAP32[(options >>> 2) + 2] = effort;
    m.HEAPU32[(options >>> 2) + 3] = nameAt;
    // Out-parameters: word 0 an output's address, 1 its size, 2 width, 3 height, 4 the message.
    const out = alloc(20);
    const word = (i) => m.HEAPU32[(out >>> 2) + i];
    // Runs a C interface call that ends with (..., message); throws its failure as an Error.
    const check = (code) => {
        for (const i of [0, 4]) if (word(i) !== 0) handed.add(word(i));
        if (code !== 0) {
            const at = word(4);
            const error = new Error(at ? readString(m, at).replace(/\n$/, '') : `error ${code}`);
            error.code = code;
            throw error;
        }
    };
    const clearOut = () => m.HEAPU32.fill(0, out >>> 2, (out >>> 2) + 5);
    clearOut();
    return { alloc, copyIn, options, nameAt, out, word, check, clearOut, messageAt: out + 16 };
}

async function withModule(name, effort, work) {
    const m = await open();
    const own = [];
    const handed = new Set();
    try {
        return work(m, session(m, name, effort, own, handed));
    } finally {
        for (const at of handed) m._tilepress_free(at);
        for (const at of own) m._free(at);
        release(m);
    }
}

function readString(m, at) {
    const heap = m.HEAPU8;
    let end = at;
    while (heap[end] !== 0) ++end;
    return new TextDecoder().decode(heap.subarray(at, end));
}

function memoryError() {
    const error = new Error('Unable to allocate memory');
    error.code = 4;  // TILEPRESS_ERROR_OUT_OF_MEMORY
    return error;
}

const size64 = (low, high) => high * 2 ** 32 + low;

// tilepress_frame_info at `at`: kind, source, original size, where the archive is.
function frameInfo(m, at) {
    const w = at >>> 2;
    return { kind: m.HEAP32[w + 1], source: m.HEAP32[w + 2], originalSize: size64(m.HEAPU32[w + 4], m.HEAPU32[w + 5]),
        archiveOffset: m.HEAPU32[w + 8], archiveSize: m.HEAPU32[w + 9] };
}

export async function decode(bytes, options = {}) {
    const input = asBytes(bytes);
    return withModule(options.name ?? 'memory', 1, (m, s) => {
        const at = s.copyIn(input);
        if (m._tilepress_has_frame_magic(at, input.length)) {
            const frame = s.alloc(40);
            s.check(m._tilepress_read_frame(at, input.length, s.options, frame, s.messageAt));
            const { kind, source, originalSize } = frameInfo(m, frame);
            s.clearOut();
            if (kind === 2 || kind === 3) {
                // A byte frame: the file it holds, restored and checked. Bytes coded with zstd
                // (kind 3) need zstd, which this build has not: the call says so
                // (TILEPRESS_ERROR_CODER_UNAVAILABLE, "... needs zstd, which this build lacks").
                s.check(m._tilepress_unwrap_bytes(at, input.length, s.options, s.out, s.out + 4, s.messageAt));
                const restored = m.HEAPU8.slice(s.word(0), s.word(0) + s.word(1));
                return { kind: 'bytes', bytes: restored, width: 0, height: 0, rgba: null, channels: 0, depth: 0,
                    framed: true, checksum: 'ok', source: SOURCES[source], originalSize };
            }
            const picture = s.alloc(16);  // tilepress_picture_kind: width, height, channels, depth
            s.check(m._tilepress_unwrap_samples(at, input.length, s.options, s.out, s.out + 4, picture, s.messageAt));
            const p = picture >>> 2;
            const width = m.HEAP32[p], height = m.HEAP32[p + 1];
            const channels = m.HEAPU32[p + 2], depth = m.HEAPU32[p + 3];
            const pixels = width * height;
            const block = s.alloc(4 * pixels);
            m._tpw_samples_to_rgba(s.word(0), block, pixels, channels, depth);
            const rgba = new Uint8ClampedArray(m.HEAPU8.subarray(block, block + 4 * pixels));
            return { kind: 'image', width, height, rgba, channels, depth, framed: true, checksum: 'ok',
                source: SOURCES[source], originalSize };
        }
        const about = s.alloc(56);
        s.check(m._tilepress_image_info(at, input.length, s.options, about, s.messageAt));
        const width = m.HEAP32[about >>> 2], height = m.HEAP32[(about >>> 2) + 1];
        const pixels = width * height;
        const block = s.alloc(4 * pixels);
        s.check(m._tilepress_decompress_image_into(at, input.length, s.options, block, 0, 4 * pixels, s.messageAt));
        m._tpw_rgb_to_rgba(block, pixels);
        const rgba = new Uint8ClampedArray(m.HEAPU8.subarray(block, block + 4 * pixels));
        return { kind: 'image', width, height, rgba, channels: 3, depth: 8, framed: false, checksum: 'none', source: null,
            originalSize: null };
    });
}

export async function encode(picture, options = {}) {
    const name = options.name ?? 'memory';
    const effort = options.effort ?? 2;
    if (!Number.isInteger(effort)) throw argumentError('effort must be an integer');
    const source = SOURCES.indexOf(options.source ?? 'pixmap');
    if (source < 1) throw argumentError("source must be 'pixmap' or 'png'");
    const original = options.original == null ? null : asBytes(options.original);
    if (original && (source < 1 || options.raw)) throw argumentError('original goes with a frame of a pixmap or PNG');
    const originalSize = options.originalSize ?? (original ? original.length : null);
    if (originalSize !== null && (!Number.isSafeInteger(originalSize) || originalSize < 0)) {
        throw argumentError('originalSize must be a size in bytes');
    }
    if (!picture || typeof picture !== 'object') throw argumentError('picture must be { width, height, data }');
    const { width, height } = picture;
    if (!Number.isInteger(width) || !Number.isInteger(height)) throw argumentError('width and height must be integers');
    const data = asBytes(picture.data);
    const pixels = Math.max(width, 0) * Math.max(height, 0);
    if (data.length !== 4 * pixels && data.length !== 3 * pixels) {
        throw argumentError(`data holds ${data.length} bytes, not 4 or 3 x ${width} x ${height}`);
    }
    // options.alpha: an RGBA picture with transparent pixels is framed as RGBA (opaque ones stay RGB).
    let transparent = false;
    if (options.alpha && data.length === 4 * pixels) {
        if (options.raw) throw argumentError('a raw image archive holds 8-bit RGB only');
        for (let i = 3; i < data.length && !transparent; i += 4) transparent = data[i] !== 255;
    }
    return withModule(name, effort, (m, s) => {
        const rgb = s.copyIn(data);
        if (transparent) {
            s.check(m._tpw_wrap_samples_from(rgb, width, height, 4, source, originalSize ?? 4 * pixels, s.options,
                s.out, s.out + 4, s.messageAt));
        } else {
            if (data.length === 4 * pixels && pixels > 0) s.check(m._tpw_pack_opaque(rgb, pixels, s.nameAt, s.messageAt));
            if (options.raw) {
                s.check(m._tilepress_compress_image(rgb, width, height, 0, s.options, s.out, s.out + 4, s.messageAt));
            } else if (source === 1 && originalSize === null) {
                s.check(m._tilepress_wrap_image(rgb, width, height, 0, s.options, s.out, s.out + 4, s.messageAt));
            } else {
                const size = originalSize ?? pixmapSize(width, height);
                s.check(m._tpw_wrap_image_from(rgb, width, height, source, size, s.options, s.out, s.out + 4,
                    s.messageAt));
            }
        }
        const at = s.word(0);
        const size = s.word(1);
        if (original) {
            // Never bigger: the file as it is when its frame is no larger (both frames are freed
            // with the call's other outputs).
            const file = s.copyIn(original);
            s.clearOut();
            s.check(m._tpw_wrap_original(file, original.length, source, s.options, s.out, s.out + 4, s.messageAt));
            if (s.word(1) <= size) return m.HEAPU8.slice(s.word(0), s.word(0) + s.word(1));
        }
        return m.HEAPU8.slice(at, at + size);
    });
}

// The size of a picture as a P6 pixmap with the header tilepress writes.
function pixmapSize(width, height) {
    return `P6\n${width} ${height}\n255\n`.length + 3 * width * height;
}

export async function info(bytes, options = {}) {
    const input = asBytes(bytes);
    return withModule(options.name ?? 'memory', 1, (m, s) => {
        const at = s.copyIn(input);
        let archive = at;
        let archiveBytes = input.length;
        let frame = null;
        if (m._tilepress_has_frame_magic(at, input.length)) {
            const record = s.alloc(40);
            s.check(m._tilepress_read_frame(at, input.length, s.options, record, s.messageAt));
            frame = frameInfo(m, record);
            archive = at + frame.archiveOffset;
            archiveBytes = frame.archiveSize;
        }
        const result = { width: 0, height: 0, tileWidth: 0, tileHeight: 0, tiles: 0, codedPlanes: 0, runPlanes: 0,
            storedPlanes: 0, deltaChannels: 0, sideStreamBytes: 0, payloadBytes: 0, archiveBytes, framed: !!frame,
            kind: frame && (frame.kind === 2 || frame.kind === 3) ? 'bytes' : 'image', source: frame ? SOURCES[frame.source] : null,
            originalSize: frame ? frame.originalSize : null };
        if (result.kind === 'bytes') return result;
        const about = s.alloc(56);
        s.check(m._tilepress_image_info(archive, archiveBytes, s.options, about, s.messageAt));
        const w = about >>> 2;
        const u = m.HEAPU32;
        return { ...result, width: m.HEAP32[w], height: m.HEAP32[w + 1], tileWidth: u[w + 2], tileHeight: u[w + 3],
            tiles: u[w + 4], codedPlanes: u[w + 5], runPlanes: u[w + 6], storedPlanes: u[w + 7], deltaChannels: u[w + 8],
            sideStreamBytes: size64(u[w + 10], u[w + 11]), payloadBytes: size64(u[w + 12], u[w + 13]) };
    });
}

// Bytes of memory the live module holds (0 when none is live): lets callers and tests see that
// a large call gave its memory back.
export function memoryInUse() {
    return current ? current.HEAPU8.length : 0;
}

// Bytes that the live module's allocator has handed out and not got back (0 when none is live):
// between calls, only what the module keeps for itself.
export function allocatedBytes() {
    return current ? current._tpw_allocated_bytes() >>> 0 : 0;
}

// In a page: the same calls, run in a module worker (tilepress-worker.mjs beside this file) so
// that coding never blocks the page. Returns { decode, encode, info, variant, terminate }; the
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
        variant: () => call('variant', []),  // the worker's build, once it is loaded there
        terminate: () => worker.terminate(),
    };
}
