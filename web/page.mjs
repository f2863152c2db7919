// The page: takes a picture or an archive (picked, dropped, or named by ?src=URL), codes it in
// the tilepress worker, shows the picture and its figures, and offers the results for download.
// The one-line result goes into #status; its data-state is busy, done or error.
import { openWorker } from './tilepress.mjs';

const $ = (id) => document.getElementById(id);
const coder = openWorker();
let wasmVariant = null;  // which build the worker runs, for the figures (asking loads it there)
// The time shown is the coding's, so each call waits for the module to be loaded first.
const loaded = coder.variant().then((v) => { wasmVariant = v; }, () => {});
let downloads = [];  // object URLs of the current results, revoked when the next file comes

const FRAME_MAGIC = [0x89, 0x54, 0x50, 0x5a];
const PNG_MAGIC = [0x89, 0x50, 0x4e, 0x47];
const JPEG_MAGIC = [0xff, 0xd8, 0xff];

function startsWith(bytes, magic) {
    return bytes.length >= magic.length && magic.every((b, i) => bytes[i] === b);
}

// True when a tpz frame's records say that tpz rebuilds the original PNG byte for byte (record
// kind 13: the zlib settings of its image data). Each record is a kind byte and a 4-byte size;
// they follow the header: 44 bytes in versions 1 and 2 (their size the 4 bytes at offset 24),
// or in version 3 the 8 bytes of magic, version, kind, source and flags, the varint sizes (the
// archive's unless stored, the records' with flag 2) and the 8-byte checksum.
function rebuildsPng(bytes) {
    if (bytes.length < 8 || bytes[0] !== 0x89 || bytes[1] !== 0x54 || bytes[2] !== 0x50 || bytes[3] !== 0x5a) return false;
    let at = 44;
    let size = 0;
    if (bytes[4] === 3) {
        const flags = bytes[7];
        if (!(flags & 2)) return false;  // no records
        at = 8;
        const varint = () => {
            let value = 0;
            for (let shift = 0; at < bytes.length && shift < 64; shift += 7) {
                const b = bytes[at++];
                value += (b & 0x7f) * 2 ** shift;
                if (!(b & 0x80)) return value;
            }
            return -1;
        };
        varint();                  // original size
        if (!(flags & 4)) varint();  // archive size
        size = varint();
        at += 8;
    } else if (bytes.length >= 44) {
        size = (bytes[24] | bytes[25] << 8 | bytes[26] << 16 | bytes[27] << 24) >>> 0;
    }
    const end = at + size;
    while (size > 0 && at + 5 <= end && at + 5 <= bytes.length) {
        if (bytes[at] === 13) return true;
        at += 5 + ((bytes[at + 1] | bytes[at + 2] << 8 | bytes[at + 3] << 16 | bytes[at + 4] << 24) >>> 0);
    }
    return false;
}

function setStatus(state, line) {
    const status = $('status');
    status.dataset.state = state;
    status.textContent = line;
}

// What the bytes are: 'tpz' (framed archive), 'pixmap' (P6), 'image' (for the browser to decode:
// PNG, JPEG and the other formats it knows), or 'archive' (a bare image archive, which has no
// magic number: taken as one when nothing else fits).
function kindOf(bytes, name) {
    if (startsWith(bytes, FRAME_MAGIC)) return 'tpz';
    if (bytes[0] === 0x50 && bytes[1] === 0x36) return 'pixmap';
    if (startsWith(bytes, PNG_MAGIC) || startsWith(bytes, JPEG_MAGIC)) return 'image';
    if (/\.(gif|webp|bmp|avif)$/i.test(name)) return 'image';
    return 'archive';
}

// A P6 pixmap with 8-bit components: its RGB bytes. Messages as the tilepress command's.
function parsePixmap(bytes, name) {
    let at = 2;
    const number = () => {
        for (;;) {
            while (at < bytes.length && /\s/.test(String.fromCharCode(bytes[at]))) ++at;
            if (bytes[at] !== 0x23) break;  // '#': a comment up to the end of its line
            while (at < bytes.length && bytes[at] !== 0x0a) ++at;
        }
        const from = at;
        while (at < bytes.length && bytes[at] >= 0x30 && bytes[at] <= 0x39) ++at;
        if (at === from) throw new Error(`Invalid image size (error loading '${name}')`);
        return Number(new TextDecoder().decode(bytes.subarray(from, at)));
    };
    const width = number();
    const height = number();
    const maxval = number();
    if (maxval !== 255) throw new Error(`'${name}' does not have 8-bits components`);
    at += 1;  // the one whitespace byte before the pixels
    const size = 3 * width * height;
    if (bytes.length - at < size) throw new Error(`Error loading image '${name}'`);
    return { width, height, data: bytes.subarray(at, at + size) };
}

// PNG, JPEG and the rest as the browser decodes them, without colour conversion, as RGBA.
// The same picture read exactly where it has transparent pixels: a 2D canvas keeps its pixels
// premultiplied by alpha and so loses the colour under them, while a WebGL texture uploaded
// without premultiplying keeps the samples as the file has them. Null where WebGL is missing or
// the picture is larger than its textures.
function readExactly(bitmap) {
    const gl = new OffscreenCanvas(1, 1).getContext('webgl2') ?? new OffscreenCanvas(1, 1).getContext('webgl');
    if (!gl) return null;
    const { width, height } = bitmap;
    const limit = gl.getParameter(gl.MAX_TEXTURE_SIZE);
    if (width > limit || height > limit) return null;
    const texture = gl.createTexture();
    gl.bindTexture(gl.TEXTURE_2D, texture);
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.pixelStorei(gl.UNPACK_COLORSPACE_CONVERSION_WEBGL, gl.NONE);
    gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, false);
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, bitmap);
    const framebuffer = gl.createFramebuffer();
    gl.bindFramebuffer(gl.FRAMEBUFFER, framebuffer);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, texture, 0);
    let data = null;
    if (gl.checkFramebufferStatus(gl.FRAMEBUFFER) === gl.FRAMEBUFFER_COMPLETE) {
        // The texture's row 0 is the picture's top row, and readPixels gives row 0 first.
        data = new Uint8ClampedArray(4 * width * height);
        gl.pixelStorei(gl.PACK_ALIGNMENT, 1);
        gl.readPixels(0, 0, width, height, gl.RGBA, gl.UNSIGNED_BYTE, data);
        if (gl.getError() !== gl.NO_ERROR) data = null;
    }
    gl.deleteFramebuffer(framebuffer);
    gl.deleteTexture(texture);
    gl.getExtension('WEBGL_lose_context')?.loseContext();
    return data;
}

async function decodeInBrowser(bytes, name = 'memory') {
    const bitmap = await createImageBitmap(new Blob([bytes]), { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    const image = context.getImageData(0, 0, bitmap.width, bitmap.height);
    let transparent = false;
    for (let i = 3; i < image.data.length && !transparent; i += 4) transparent = image.data[i] !== 255;
    const data = transparent ? readExactly(bitmap) : image.data;
    bitmap.close();
    if (!data) throw new Error(`'${name}' has transparent pixels, which this browser cannot read exactly`);
    return { width: image.width, height: image.height, data, transparent };
}

function showPicture(width, height, rgba) {
    const canvas = $('picture');
    canvas.width = width;
    canvas.height = height;
    canvas.hidden = !(width > 0 && height > 0);
    if (width > 0 && height > 0) canvas.getContext('2d').putImageData(new ImageData(rgba, width, height), 0, 0);
}

const formatBytes = (n) => (n < 10000 ? `${n} bytes` : n < 1e7 ? `${(n / 1e3).toFixed(1)} kB (${n} bytes)`
    : `${(n / 1e6).toFixed(2)} MB (${n} bytes)`);
const formatMs = (ms) => (ms < 100 ? `${ms.toFixed(1)} ms` : `${(ms / 1000).toFixed(2)} s`);

// Ratio is the original file's size ÷ the archive's, as tpz -l gives it; bits per pixel beside it.
const ratioText = (original, archive) => (archive > 0 ? (original / archive).toFixed(3) : '-');

// The pixmap a bare archive restores to: its canonical header and the pixels.
const pixmapSize = (width, height) => `P6\n${width} ${height}\n255\n`.length + 3 * width * height;

function showFacts({ width, height, inputBytes, inputName, originalBytes, archiveBytes, ms, verb }) {
    const pixels = width * height;
    $('facts').hidden = false;
    $('fact-size').textContent = `${width}×${height} (${(pixels / 1e6).toFixed(2)} MP)`;
    $('fact-input').textContent = `${inputName}, ${formatBytes(inputBytes)}`;
    $('fact-archive').textContent = formatBytes(archiveBytes);
    $('fact-ratio').textContent = `${ratioText(originalBytes, archiveBytes)} (${originalBytes} bytes of the original file ÷ ` +
        `${archiveBytes} of the archive)`;
    $('fact-bpp').textContent = pixels ? (8 * archiveBytes / pixels).toFixed(3) : '-';
    $('fact-time').textContent = `${verb} ${formatMs(ms)}` +
        (ms > 0 ? `, ${(3 * pixels / 1e6 / (ms / 1000)).toFixed(1)} MB/s of RGB` : '') +
        (wasmVariant ? ` (WebAssembly, ${wasmVariant === 'simd' ? '128-bit SIMD' : 'no SIMD'})` : '');
}

function offerDownloads(archive, archiveName, pngName) {
    for (const url of downloads) URL.revokeObjectURL(url);
    downloads = [];
    const archiveLink = $('download-archive');
    const pngLink = $('download-png');
    const archiveUrl = URL.createObjectURL(new Blob([archive], { type: 'application/octet-stream' }));
    downloads.push(archiveUrl);
    archiveLink.href = archiveUrl;
    archiveLink.download = archiveName;
    archiveLink.hidden = false;
    pngLink.hidden = false;
    $('download-file').hidden = true;
    pngLink.removeAttribute('href');
    pngLink.download = pngName;
    $('picture').toBlob((blob) => {
        if (!blob) return;
        const url = URL.createObjectURL(blob);
        downloads.push(url);
        pngLink.href = url;
    }, 'image/png');
    $('downloads').hidden = false;
}

const baseName = (name) => name.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'picture';

// A picture's RGBA or RGB bytes as RGBA pixels for the canvas.
function toRgba({ width, height, data }) {
    const pixels = width * height;
    if (data.length === 4 * pixels) return new Uint8ClampedArray(data);
    const rgba = new Uint8ClampedArray(4 * pixels);
    for (let i = 0; i < pixels; ++i) {
        rgba[4 * i] = data[3 * i];
        rgba[4 * i + 1] = data[3 * i + 1];
        rgba[4 * i + 2] = data[3 * i + 2];
        rgba[4 * i + 3] = 255;
    }
    return rgba;
}

// True when the restored RGBA pixels equal the picture's RGBA or RGB bytes.
function samePixels(rgba, data) {
    const pixels = rgba.length / 4;
    if (data.length === rgba.length) {
        for (let i = 0; i < rgba.length; ++i) if (rgba[i] !== data[i]) return false;
        return true;
    }
    if (data.length !== 3 * pixels) return false;
    for (let i = 0; i < pixels; ++i) {
        if (rgba[4 * i] !== data[3 * i] || rgba[4 * i + 1] !== data[3 * i + 1] || rgba[4 * i + 2] !== data[3 * i + 2])
            return false;
    }
    return true;
}

const KIND_NAMES = ['', 'grey', 'grey and alpha', 'RGB', 'RGBA'];

// What a restored picture is, where it is not 8-bit RGB: "(RGBA)", "(grey, 16-bit shown at 8 bits)".
function kindText(picture) {
    if (picture.channels === 3 && picture.depth === 8) return '';
    const depth = picture.depth === 16 ? ', 16-bit shown at 8 bits' : '';
    return ` (${KIND_NAMES[picture.channels] ?? `${picture.channels} channels`}${depth})`;
}

// The name of the file a byte frame restores: the frame's name without .tpz, or for a kept
// original with no such name, the picture's own suffix.
function restoredName(name, source) {
    const stem = name.replace(/^.*[\\/]/, '');
    if (/\.tpz$/i.test(stem) && stem.length > 4) return stem.slice(0, -4);
    return `${baseName(name)}${source === 'png' ? '.png' : source === 'pixmap' ? '.ppm' : '.out'}`;
}

// A byte frame: offers the file it holds for download (the original PNG or pixmap, when the
// frame kept it as it was); a kept PNG is also shown as the browser decodes it.
async function openBytes(bytes, name, restored, ms) {
    for (const url of downloads) URL.revokeObjectURL(url);
    downloads = [];
    const fileName = restoredName(name, restored.source);
    const url = URL.createObjectURL(new Blob([restored.bytes], { type: 'application/octet-stream' }));
    downloads.push(url);
    const link = $('download-file');
    link.href = url;
    link.download = fileName;
    link.hidden = false;
    $('download-archive').hidden = true;
    $('download-png').hidden = true;
    $('downloads').hidden = false;
    showPicture(0, 0, null);
    if (restored.source === 'png') {
        try {
            const picture = await decodeInBrowser(restored.bytes);
            showPicture(picture.width, picture.height, picture.data);
        } catch {
            // shown only where the browser can decode it
        }
    }
    $('facts').hidden = false;
    $('fact-size').textContent = restored.source === 'file' ? 'not a picture (a file kept as bytes)'
        : `the original ${restored.source === 'png' ? 'PNG' : 'pixmap'}, kept as it was`;
    $('fact-input').textContent = `${name}, ${formatBytes(bytes.length)}`;
    $('fact-archive').textContent = formatBytes(bytes.length);
    $('fact-ratio').textContent = `${ratioText(restored.bytes.length, bytes.length)} (${restored.bytes.length} bytes of ` +
        `the original file ÷ ${bytes.length} of the archive)`;
    $('fact-bpp').textContent = '-';
    $('fact-time').textContent = `restored in ${formatMs(ms)}`;
    setStatus('done', `restored ${fileName}, ${restored.bytes.length} bytes from ${bytes.length} bytes, checksum ok`);
}

async function openArchive(bytes, name) {
    await loaded;
    const start = performance.now();
    const picture = await coder.decode(bytes, { name });
    const ms = performance.now() - start;
    if (picture.kind === 'bytes') {
        await openBytes(bytes, name, picture, ms);
        return;
    }
    showPicture(picture.width, picture.height, picture.rgba);
    showFacts({ width: picture.width, height: picture.height, inputBytes: bytes.length, inputName: name,
        originalBytes: picture.originalSize ?? pixmapSize(picture.width, picture.height), archiveBytes: bytes.length, ms,
        verb: 'decoded in' });
    offerDownloads(bytes, name, `${baseName(name)}.png`);
    const check = picture.checksum === 'ok' ? 'checksum ok' : 'bare archive, no checksum';
    // The page has no zlib, so it cannot deflate the image data again as the original file had it.
    const original = rebuildsPng(bytes)
        ? '; tpz -d gives back the original PNG byte for byte, this page only its pixels (the PNG it offers is not the original file)'
        : '';
    setStatus('done', `decoded ${picture.width}×${picture.height}${kindText(picture)} from ${bytes.length} bytes, ${check}${original}`);
}

// The browser reduces 16-bit PNG samples to 8 bits, so such a picture could not come back as it
// was: refused, as tpz refuses it. (The bit depth is byte 24: signature 8, IHDR length and type
// 8, width and height 8.)
function refuseDeepPng(bytes, name) {
    if (startsWith(bytes, PNG_MAGIC) && bytes.length > 24 && bytes[24] === 16) {
        throw new Error(`'${name}' has 16-bit components (8-bit RGB only)`);
    }
}

async function compressPicture(bytes, name, kind) {
    refuseDeepPng(bytes, name);
    const picture = kind === 'pixmap' ? parsePixmap(bytes, name) : await decodeInBrowser(bytes, name);
    const effort = Number($('effort').value);
    await loaded;
    const start = performance.now();
    // The frame records where the pixels came from: a pixmap, or a picture for which a PNG is the
    // exact restored form (PNG itself, and JPEG and the rest as the browser decoded them).
    const source = kind === 'pixmap' ? 'pixmap' : 'png';
    // A pixmap or PNG is never made bigger: the frame keeps the file as it is when coding its
    // picture would not make it smaller (a JPEG is not a PNG, so it is always coded).
    const keepable = kind === 'pixmap' || startsWith(bytes, PNG_MAGIC);
    const archive = await coder.encode(picture, { effort, name, source, originalSize: bytes.length, alpha: true,
        ...(keepable ? { original: bytes } : {}) });
    const ms = performance.now() - start;
    // The page restores what it made before it says so: the picture shown is the restored one
    // (or, for the file kept as it is, the picture read from the file restored).
    const restored = await coder.decode(archive, { name: `${baseName(name)}.tpz` });
    const kept = restored.kind === 'bytes';
    const exact = kept ? restored.bytes.length === bytes.length && restored.bytes.every((b, i) => b === bytes[i])
        : restored.width === picture.width && restored.height === picture.height && samePixels(restored.rgba, picture.data);
    if (kept) showPicture(picture.width, picture.height, toRgba(picture));
    else showPicture(restored.width, restored.height, restored.rgba);
    showFacts({ width: picture.width, height: picture.height, inputBytes: bytes.length, inputName: name,
        originalBytes: bytes.length, archiveBytes: archive.length, ms, verb: `encoded (effort ${effort}) in` });
    offerDownloads(archive, `${baseName(name)}.tpz`, `${baseName(name)}.png`);
    const pixels = picture.width * picture.height;
    const figures = pixels ? ` (ratio ${ratioText(bytes.length, archive.length)}, ` +
        `${(8 * archive.length / pixels).toFixed(3)} bpp)` : '';
    setStatus(exact ? 'done' : 'error', `encoded ${picture.width}×${picture.height} from ${bytes.length} bytes to ` +
        `${archive.length} bytes${figures}${kept ? ', the file kept as it is' : ''}, ` +
        `${exact ? 'restored exactly' : 'RESTORED PIXELS DIFFER'}`);
}

async function handle(bytes, name) {
    setStatus('busy', `working on ${name}…`);
    try {
        const kind = kindOf(bytes, name);
        if (kind === 'tpz' || kind === 'archive') await openArchive(bytes, name);
        else await compressPicture(bytes, name, kind);
    } catch (error) {
        setStatus('error', error.message);
    }
}

async function handleFile(file) {
    await handle(new Uint8Array(await file.arrayBuffer()), file.name);
}

$('file').addEventListener('change', (event) => {
    if (event.target.files.length) handleFile(event.target.files[0]);
});
const drop = $('drop');
drop.addEventListener('dragover', (event) => { event.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('over');
    if (event.dataTransfer.files.length) handleFile(event.dataTransfer.files[0]);
});

const src = new URLSearchParams(location.search).get('src');
if (src) {
    const effort = new URLSearchParams(location.search).get('effort');
    if (effort && [...$('effort').options].some((o) => o.value === effort)) $('effort').value = effort;
    setStatus('busy', `loading ${src}…`);
    fetch(new URL(src, location.href))
        .then((response) => {
            if (!response.ok) throw new Error(`Unable to open file '${src}' (HTTP ${response.status})`);
            return response.arrayBuffer();
        })
        .then((buffer) => handle(new Uint8Array(buffer), decodeURIComponent(new URL(src, location.href).pathname
            .replace(/^.*\//, '')) || src))
        .catch((error) => setStatus('error', error.message));
}
