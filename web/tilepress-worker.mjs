// The module worker behind openWorker() in tilepress.mjs: runs decode, encode, info and
// variant off the page's thread and posts back { id, ok, value } or { id, ok: false, message,
// code }. Result buffers are transferred, not copied.
import * as tilepress from './tilepress.mjs';

self.onmessage = async ({ data }) => {
    const { id, op, args } = data;
    try {
        if (!['decode', 'encode', 'info', 'variant'].includes(op)) throw new Error(`Invalid argument (${op})`);
        const value = await (op === 'variant' ? tilepress.ready() : tilepress[op](...args));
        const transfer = [];
        if (value instanceof Uint8Array) transfer.push(value.buffer);
        else if (value && value.rgba) transfer.push(value.rgba.buffer);
        else if (value && value.bytes) transfer.push(value.bytes.buffer);
        self.postMessage({ id, ok: true, value }, transfer);
    } catch (error) {
        self.postMessage({ id, ok: false, message: error.message, code: error.code ?? 0 });
    }
};
