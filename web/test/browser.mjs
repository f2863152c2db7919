// Test helpers for the page: a static file server on 127.0.0.1 and a headless Chromium driven
// through the DevTools protocol over a pipe (--remote-debugging-pipe: JSON messages ending in a
// NUL byte, commands on the browser's fd 3, replies and events on its fd 4), so nothing beyond
// Node and the browser is needed.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';

const COMMAND_TIMEOUT_MS = 60000;

const TYPES = {
    '.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript', '.js': 'text/javascript', '.css': 'text/css',
    '.wasm': 'application/wasm', '.png': 'image/png', '.jpg': 'image/jpeg', '.ppm': 'image/x-portable-pixmap',
};

// Serves each folder of `roots` ({ '/': dir, '/fixtures/': dir }) read-only; resolves to
// { origin, close }.
export function serve(roots) {
    const server = createServer((request, response) => {
        const path = decodeURIComponent(new URL(request.url, 'http://127.0.0.1').pathname);
        const prefix = Object.keys(roots).filter((p) => path.startsWith(p)).sort((a, b) => b.length - a.length)[0];
        const file = prefix && normalize(join(roots[prefix], path.slice(prefix.length)));
        if (!file || !file.startsWith(normalize(roots[prefix])) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
            response.writeHead(404, { 'content-type': 'text/plain' });
            response.end('not found');
            return;
        }
        response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
            'cache-control': 'no-store' });
        response.end(readFileSync(file));
    });
    return new Promise((resolve) => {
        server.listen(0, '127.0.0.1', () => resolve({
            origin: `http://127.0.0.1:${server.address().port}`,
            close: () => new Promise((done) => server.close(done)),
        }));
    });
}

// The Chromium executable: $CHROMIUM, else the first of the usual names on PATH; null if none.
export function findChromium() {
    if (process.env.CHROMIUM) return process.env.CHROMIUM;
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
        try {
            return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim() || null;
        } catch {
            // not this one
        }
    }
    return null;
}

// Starts a headless Chromium with a fresh profile and one page. Resolves to
// { send(method, params), evaluate(expression), events, close() }: send goes to the page's session,
// evaluate resolves to the value of an awaited expression in the page, events collects the page's
// console lines and exceptions (for failure messages).
export async function launch(executable) {
    const profile = mkdtempSync(join(tmpdir(), 'tilepress-chromium-'));
    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', `--user-data-dir=${profile}`, '--remote-debugging-pipe'];
    if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');  // root only
    args.push('about:blank');
    // Its own process group, so that closing ends the helper processes it started as well.
    const child = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'], detached: true });
    const endGroup = () => {
        try {
            process.kill(-child.pid, 'SIGKILL');
        } catch {
            // the group is gone already
        }
    };
    process.on('exit', endGroup);
    let stderr = '';
    child.stderr.on('data', (chunk) => { stderr = (stderr + chunk).slice(-4000); });
    const toBrowser = child.stdio[3];
    const fromBrowser = child.stdio[4];

    let nextId = 1;
    const pending = new Map();
    const events = [];
    let buffered = Buffer.alloc(0);
    fromBrowser.on('data', (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        for (let end = buffered.indexOf(0); end >= 0; end = buffered.indexOf(0)) {
            const message = JSON.parse(buffered.subarray(0, end).toString('utf8'));
            buffered = buffered.subarray(end + 1);
            if (message.id && pending.has(message.id)) {
                const { resolve, reject, method } = pending.get(message.id);
                pending.delete(message.id);
                if (message.error) reject(new Error(`${method}: ${message.error.message}`));
                else resolve(message.result);
            } else if (message.method === 'Runtime.consoleAPICalled') {
                events.push(`console.${message.params.type}: ${message.params.args.map((a) => a.value ?? a.description).join(' ')}`);
            } else if (message.method === 'Runtime.exceptionThrown') {
                const details = message.params.exceptionDetails;
                events.push(`exception: ${details.exception?.description ?? details.text}`);
            }
        }
    });
    let ended = null;  // how the browser ended, once it has
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    exited.then(({ code, signal }) => {
        ended = `the browser ended (${signal ?? code}); its last words: ${stderr}`;
        for (const { reject, method } of pending.values()) reject(new Error(`${method}: ${ended}`));
        pending.clear();
    });
    toBrowser.on('error', () => {});  // a write after the end: the command is rejected below

    // Each command is answered within COMMAND_TIMEOUT_MS or rejected, so a lost browser or a
    // page that hangs fails the test instead of stalling it.
    const command = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
        if (ended) {
            reject(new Error(`${method}: ${ended}`));
            return;
        }
        const id = nextId++;
        const timer = setTimeout(() => {
            pending.delete(id);
            reject(new Error(`${method}: no answer within ${COMMAND_TIMEOUT_MS} ms; page events: ${events.join('; ')}`));
        }, COMMAND_TIMEOUT_MS);
        pending.set(id, {
            resolve: (value) => { clearTimeout(timer); resolve(value); },
            reject: (error) => { clearTimeout(timer); reject(error); },
            method,
        });
        toBrowser.write(JSON.stringify(sessionId ? { id, method, params, sessionId } : { id, method, params }) + '\0');
    });

    const { targetInfos } = await command('Target.getTargets');
    const page = targetInfos.find((t) => t.type === 'page');
    if (!page) throw new Error('the browser opened no page');
    const { sessionId } = await command('Target.attachToTarget', { targetId: page.targetId, flatten: true });
    const send = (method, params) => command(method, params, sessionId);
    await send('Runtime.enable');
    await send('Page.enable');

    const evaluate = async (expression) => {
        const reply = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
        if (reply.exceptionDetails) {
            throw new Error(`in the page: ${reply.exceptionDetails.exception?.description ?? reply.exceptionDetails.text}`);
        }
        return reply.result.value;
    };

    const close = async () => {
        try {
            await Promise.race([command('Browser.close'), new Promise((r) => setTimeout(r, 3000))]);
        } catch {
            // already gone
        }
        await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
        endGroup();
        await exited;
        process.off('exit', endGroup);
        // A helper process killed a moment ago may still have had a file open in the profile.
        rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    };
    return { send, evaluate, events, close };
}
