// The management page ready in Chromium against the same requests made by a
// script: run by inside.sh in the emulated appliance, as root.
//
//   node bench_page.mjs WEBAPI MODULES WWW CHROMIUM WORK
//
// With 64 groups (the appliance's wan and br-lan and 62 veth ends of the
// benchmark's, lan1 a port inside br-lan's group), the browser side is a
// fresh browser context loading the page over HTTPS until every group
// shows its stored switches and, where the counters are served, their
// counts: from the navigation's start (so its connections and TLS
// handshakes count) to the moment the last of them is drawn, as the page
// itself sees it. The script side makes the same requests over as many
// kept-alive HTTPS connections as Chromium opens: up to 6 to one host for
// the page's files, and up to 6 more for the API calls, which the page makes
// without credentials and Chromium keeps on connections of their own (with
// three API calls at once at most, it opens 3). As fast as
// their order allows: every file of the page at once, then the support
// status, the interface list and the routes at once, then the one batch of
// every group's settings and the counters at once. The sides alternate;
// each figure is the median of its rounds. A second row sets that batch
// alone, made again by a bare script inside the page over the connections
// it has open, against the script's over its own: the part of the first
// row that is Chromium's networking rather than the page. Prints the rows
// in bench/run.sh's format, and to standard error where the page's time
// went: its first API call, its batch sent and answered, its last group
// drawn, beside the script's batch sent and answered.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

const [webapi, modules, www, chromiumPath, work] = process.argv.slice(2);
const rounds = Number(process.env.BENCH_PAGE_ROUNDS) || 15;
// The appliance's own network namespace: no other program holds its ports.
const port = 8443;
const origin = `https://127.0.0.1:${port}`;
// Chromium's connections to one host, per kind of request (with or without
// credentials).
const connections = 6;
const groups = 64;
const pairs = 31;
const settingsApi = 'TAVO.Core.Security.VPNPassthrough';
const countersApi = 'TAVO.Core.Security.FirewallCounters';

function run(program, args) {
    const result = spawnSync(program, args, { encoding: 'utf8' });
    if (result.status !== 0)
        throw new Error(`${program} ${args.join(' ')}: ${result.stderr}`);
}

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

const token = crypto.randomBytes(32).toString('hex');

async function startService() {
    run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
        '-nodes', '-keyout', `${work}/key.pem`, '-out', `${work}/cert.pem`, '-days', '2',
        '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1']);
    fs.chmodSync(`${work}/key.pem`, 0o600);
    fs.writeFileSync(`${work}/token`, `${token}\n`, { mode: 0o600 });
    const log = fs.openSync(`${work}/page-service.log`, 'w');
    const service = spawn(webapi, ['serve', '--modules', modules, '--www', www,
        '--socket', `${work}/page.sock`, '--lock-dir', `${work}/locks`,
        '--listen', `127.0.0.1:${port}`, '--tls-cert', `${work}/cert.pem`,
        '--tls-key', `${work}/key.pem`, '--token-file', `${work}/token`],
    { stdio: ['ignore', log, log] });
    for (let i = 0; i < 100; ++i) {
        if (fs.readFileSync(`${work}/page-service.log`, 'utf8').includes('ready on'))
            return service;
        if (service.exitCode !== null)
            break;
        await sleep(100);
    }
    throw new Error(`the service did not start: see ${work}/page-service.log`);
}

// The page's own files, as its index names them, and the index itself.
function pageFiles() {
    const index = fs.readFileSync(`${www}/index.html`, 'utf8');
    const named = [...index.matchAll(/(?:href|src)="([^"#:]+)"/g)].map((m) => `/${m[1]}`);
    return ['/', ...new Set(named)];
}

// One request over agent, its answer read to the end.
function request(agent, path, body) {
    return new Promise((resolve, reject) => {
        const headers = { 'Accept-Encoding': 'gzip' };
        if (path === '/api')
            headers.Authorization = `Bearer ${token}`;
        if (body !== undefined)
            headers['Content-Type'] = 'application/json';
        const req = https.request(`${origin}${path}`, {
            agent, method: body === undefined ? 'GET' : 'POST', headers,
        }, (res) => {
            const chunks = [];
            res.on('data', (chunk) => chunks.push(chunk));
            res.on('end', () => (res.statusCode === 200 ? resolve(Buffer.concat(chunks))
                : reject(new Error(`${path}: HTTP ${res.statusCode}`))));
        });
        req.on('socket', (socket) => agent.opened.add(socket));
        req.on('error', reject);
        req.end(body === undefined ? undefined : JSON.stringify(body));
    });
}

function envelope(api, params = {}) {
    return { api, version: 1, method: 'get', params };
}

function agentOf(ca) {
    const agent = new https.Agent({ keepAlive: true, maxSockets: connections, ca });
    agent.opened = new Set();
    return agent;
}

async function scriptRound(files, ca) {
    const fileAgent = agentOf(ca);
    const agent = agentOf(ca);
    const started = performance.now();
    await Promise.all(files.map((file) => request(fileAgent, file)));
    const [, listing, listed] = await Promise.all([
        request(agent, '/api', envelope(`${settingsApi}.Status`)),
        request(agent, '/api', envelope('TAVO.Core.Network.Interfaces')),
        request(agent, '/api')]);
    const { interfaces } = JSON.parse(listing).data;
    const counted = JSON.parse(listed).data.some((route) => route.api === countersApi);
    const shown = interfaces.filter((iface) => iface.id !== 'lo' && !iface.bridge);
    if (shown.length !== groups)
        throw new Error(`${shown.length} groups, not ${groups}`);
    const asked = performance.now();
    const settings = request(agent, '/api', batchOf(shown.map((iface) => iface.id)));
    const counts = counted ? request(agent, '/api', envelope(countersApi)) : null;
    let countsAnswered = 0;
    counts?.then(() => { countsAnswered = performance.now() - started; }, () => {});
    const answers = JSON.parse(await settings);
    const fetched = performance.now();
    await counts;
    const ended = performance.now();
    if (!answers.every((answer) => answer.error_code === 0))
        throw new Error(`a settings answer failed: ${JSON.stringify(answers)}`);
    const opened = fileAgent.opened.size + agent.opened.size;
    fileAgent.destroy();
    agent.destroy();
    return { ready: ended - started, fetches: fetched - asked, opened, counted,
        batchSent: asked - started, batchAnswered: fetched - started, countsAnswered };
}

// The page's one request for every group's settings.
function batchOf(adapters) {
    return adapters.map((adapter) => envelope(settingsApi, { adapter }));
}

// The moment, from the navigation's start, when the last group's switches
// were drawn in the page (the page marks a group busy until then, and may
// build its groups out of the page) and, when counted,
// the counts (hidden until they come, all groups' at once; an interface
// the firewall had no rules for when they were applied has none).
function watchReady({ count, counted }) {
    const observer = new MutationObserver(() => {
        const ready = document.querySelectorAll('fieldset[aria-busy="false"]').length;
        const shown = document.querySelectorAll('.counter:not([hidden])').length;
        if (ready === count && (!counted || shown > 0) &&
            window.pageReadyAt === undefined) {
            window.pageReadyAt = performance.now();
            observer.disconnect();
        }
    });
    observer.observe(document, { subtree: true, childList: true, attributes: true,
        attributeFilter: ['aria-busy', 'hidden'] });
}

async function browserRound(browser, counted) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    await context.addInitScript(watchReady, { count: groups, counted });
    const page = await context.newPage();
    // The connections Chromium opened, as its network layer names them.
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    const opened = new Set();
    cdp.on('Network.responseReceived', (event) => opened.add(event.response.connectionId));
    await page.goto(`${origin}/#token=${token}`);
    await page.waitForFunction(() => window.pageReadyAt !== undefined, null,
        { polling: 50, timeout: 60000 });
    // When, from the navigation's start, the first API call left and the
    // batch left and was answered, as the page's resource timing has them:
    // the batch is its fourth API call, after the status, the interface
    // list and the routes, and before the counters.
    const times = await page.evaluate(() => {
        const api = performance.getEntriesByType('resource')
            .filter((entry) => new URL(entry.name).pathname === '/api')
            .sort((a, b) => a.startTime - b.startTime);
        // The icon is asked for once the page has drawn; nothing waits on it.
        const files = performance.getEntriesByType('resource')
            .filter((entry) => !['/api', '/favicon.svg'].includes(new URL(entry.name).pathname));
        const [navigation] = performance.getEntriesByType('navigation');
        return { ready: window.pageReadyAt, indexAnswered: navigation.responseEnd,
            filesAnswered: Math.max(...files.map((entry) => entry.responseEnd)),
            firstApi: api[0].startTime, listAnswered: Math.max(...api.slice(0, 3)
                .map((entry) => entry.responseEnd)),
            batchSent: api[3].startTime, batchAnswered: api[3].responseEnd,
            countsSent: api[4]?.startTime ?? 0, countsAnswered: api[4]?.responseEnd ?? 0 };
    });
    const openedByReady = opened.size;
    const count = await page.locator('fieldset').count();
    // The same batch sent again by a bare script in the page, over the
    // connections now open: what Chromium's own fetch costs.
    const ids = await page.locator('legend').allTextContents();
    const bare = await page.evaluate(async ({ bearer, body }) => {
        const started = performance.now();
        const answers = await fetch('/api', {
            method: 'POST', cache: 'no-store', credentials: 'omit',
            headers: { 'Content-Type': 'application/json', 'Authorization': `Bearer ${bearer}` },
            body,
        }).then((response) => response.json());
        return answers.length ? performance.now() - started : 0;
    }, { bearer: token, body: JSON.stringify(batchOf(ids)) });
    await context.close();
    if (count !== groups || bare === 0)
        throw new Error(`${count} groups drawn, not ${groups}, or the bare batch failed`);
    return { ...times, fetches: bare, opened: openedByReady };
}

function spkiOf(pem) {
    const spki = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
    return crypto.createHash('sha256').update(spki).digest('base64');
}

function ms(value) {
    return `${value.toFixed(1)} ms`;
}

async function main() {
    for (let i = 0; i < pairs; ++i)
        run('ip', ['link', 'add', `bp${i}a`, 'type', 'veth', 'peer', 'name', `bp${i}b`]);
    // The rules in force, as the device boots them: without them there are
    // no counts to draw.
    run('/etc/fw_security/sysconf/iptables_security.sh', ['start']);
    const service = await startService();
    const pem = fs.readFileSync(`${work}/cert.pem`);
    const browser = await chromium.launch({ executablePath: chromiumPath,
        args: [`--ignore-certificate-errors-spki-list=${spkiOf(pem)}`, '--disable-dev-shm-usage'] });
    try {
        const files = pageFiles();
        const browserTimes = [];
        const scriptTimes = [];
        // One round of each first, unmeasured: the page cache of the files
        // and the browser's own start-up.
        const { counted } = await scriptRound(files, pem);
        await browserRound(browser, counted);
        for (let i = 0; i < rounds; ++i) {
            browserTimes.push(await browserRound(browser, counted));
            scriptTimes.push(await scriptRound(files, pem));
        }
        // Both sides over the same connections, or the rows compare nothing.
        // Chromium at times makes do with one fewer (a file's request takes
        // a connection that came free before a new one was open): the
        // script's count must be one Chromium used.
        console.error(`connections by ready: Chromium ${browserTimes.map((t) => t.opened)}, ` +
            `the script ${scriptTimes.map((t) => t.opened)}; counters ${counted ? 'on' : 'off'}`);
        const chromiumCounts = browserTimes.map((t) => t.opened);
        const scriptCount = median(scriptTimes.map((t) => t.opened));
        if (scriptCount < Math.min(...chromiumCounts) || scriptCount > Math.max(...chromiumCounts))
            throw new Error('Chromium and the script used different connection counts');
        const row = (title, key, limit) => {
            const ours = median(browserTimes.map((t) => t[key]));
            const anchor = median(scriptTimes.map((t) => t[key]));
            const ratio = ours / anchor;
            const verdict = limit === undefined ? 'info' : ratio <= limit ? 'pass' : 'FAIL';
            console.log(['ROW', title, ms(ours), ms(anchor), `${ratio.toFixed(2)}×`,
                limit === undefined ? '—' : `≤ ${limit}×`, verdict].join('\t'));
        };
        row(`Page ready: ${groups} groups drawn with their settings${counted ? ' and counts' : ''} ` +
            `in Chromium vs the same requests from a script over ` +
            `${median(scriptTimes.map((t) => t.opened))} connections, ` +
            'across CPUs', 'ready', 1.3);
        row(`Page ready: Chromium's own batch of the ${groups} settings, connections open, vs ` +
            'the script\'s, across CPUs', 'fetches');
        const at = (list, key) => ms(median(list.map((t) => t[key])));
        console.error(`Chromium: index answered at ${at(browserTimes, 'indexAnswered')}, its ` +
            `files at ${at(browserTimes, 'filesAnswered')}, first API call at ` +
            `${at(browserTimes, 'firstApi')}, the first three answered at ` +
            `${at(browserTimes, 'listAnswered')}, batch sent ` +
            `at ${at(browserTimes, 'batchSent')}, answered at ` +
            `${at(browserTimes, 'batchAnswered')}, counts sent at ` +
            `${at(browserTimes, 'countsSent')}, answered at ${at(browserTimes, 'countsAnswered')}, ` +
            `ready at ${at(browserTimes, 'ready')}; ` +
            `the script: batch sent at ${at(scriptTimes, 'batchSent')}, answered at ` +
            `${at(scriptTimes, 'batchAnswered')}, counts answered at ` +
            `${at(scriptTimes, 'countsAnswered')}, ready at ${at(scriptTimes, 'ready')}`);
    } finally {
        await browser.close();
        service.kill('SIGTERM');
        for (let i = 0; i < pairs; ++i)
            spawnSync('ip', ['link', 'del', `bp${i}a`]);
    }
}

await main();
