// The management page in headless Chromium, against the real service and
// modules inside the emulated appliance (this process runs inside it: see
// run.sh), over HTTPS with a certificate of the test's own.
//
// The page is found as a person with a screen reader finds it: each
// interface a group named after it, each switch by its protocol's name.
// Every test runs once in each of the page's languages, the browser's own
// language set to it, and axe-core finds no accessibility violation in any
// state a test reaches, at 1280 and at 360 px. With PAGE_TEST_SCREENSHOT=FILE
// the English listing is also saved there as a PNG, 1280 px wide (the
// README's picture), with the counts and a switch off that blocks where the
// device serves its counters.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { chromium } from 'playwright-core';

const env = process.env;
const work = env.PAGE_TEST_WORK;
// The appliance's own network namespace: no other program holds its ports.
const origin = 'https://127.0.0.1:8443';
const socket = '/run/tavo-webapi/api.sock';
const script = '/etc/fw_security/sysconf/iptables_security.sh';
const record = '/run/pagetest';
// The appliance's port forwards: its DNAT rules, which the status check needs.
const portForwards = '/etc/tavo/port_forwards.rules';
const settingsApi = 'TAVO.Core.Security.VPNPassthrough';
const switchKeys = { PPTP: 'pptp_passthrough_enable', IPsec: 'ipsec_passthrough_enable',
    L2TP: 'l2tp_passthrough_enable' };

// The words the tests look for, in each language; the browser's language
// picks the page's.
const languages = {
    en: {
        locale: 'en-US', name: 'English', save: 'Save', saved: 'Saved.', reset: 'Reset',
        unsaved: 'Unsaved changes', available: 'VPN passthrough is available on this device',
        unavailable: 'VPN passthrough is not available on this device',
        notApplied: 'could not apply the new settings', unchanged: 'Nothing was changed.',
        unreadable: 'The device could not read its settings (an internal failure).',
        token: 'Access token', refused: 'The access token was not accepted', up: 'Up',
        portOf: (bridge) => `port of ${bridge}`,
        governs: (bridge) => `The switches of ${bridge} govern what enters on its ports`,
        conflict: 'changed elsewhere since this page showed them', saveAnyway: 'Save mine anyway',
        savedUnavailable: 'Saved. VPN passthrough is not available on this device as it stands.',
        cancel: 'Cancel', kept: 'Not saved.', now: 'On the device now', mine: 'About to be saved',
        states: (p, i, l) => `PPTP ${p ? 'on' : 'off'}, IPsec ${i ? 'on' : 'off'}, ` +
            `L2TP ${l ? 'on' : 'off'}`,
        blockedSince: (n) => new RegExp(`^${n} blocked since \\d{1,2}:\\d{2}(\\s[AP]M)?$`),
        blockingOff: (protocol, n) => new RegExp(`^${protocol} is off here and has blocked ` +
            `${n} attempts to connect since \\d{1,2}[:.]\\d{2}`),
        isOff: (protocol) => `${protocol} is off here`,
        readOnly: 'This access token may read the settings but not change them',
    },
    de: {
        locale: 'de-DE', name: 'Deutsch', save: 'Speichern', saved: 'Gespeichert.',
        reset: 'Zurücksetzen', unsaved: 'Ungespeicherte Änderungen',
        available: 'VPN-Passthrough ist auf diesem Gerät verfügbar',
        unavailable: 'VPN-Passthrough ist auf diesem Gerät nicht verfügbar',
        notApplied: 'konnte die neuen Einstellungen nicht anwenden',
        unreadable: 'Das Gerät konnte seine Einstellungen nicht lesen (ein interner Fehler).',
        unchanged: 'Es wurde nichts geändert.', token: 'Zugangsschlüssel',
        refused: 'Der Zugangsschlüssel wurde nicht angenommen', up: 'Aktiv',
        portOf: (bridge) => `Port von ${bridge}`,
        governs: (bridge) => `Die Schalter von ${bridge} bestimmen, was auf seinen Ports ankommt`,
        conflict: 'anderswo geändert, seit diese Seite sie anzeigte',
        savedUnavailable: 'Gespeichert. VPN-Passthrough ist auf diesem Gerät, so wie es ' +
            'eingerichtet ist, nicht verfügbar.',
        saveAnyway: 'Meine trotzdem speichern', cancel: 'Abbrechen', kept: 'Nicht gespeichert.',
        now: 'Jetzt auf dem Gerät', mine: 'Zu speichern',
        states: (p, i, l) => `PPTP ${p ? 'an' : 'aus'}, IPsec ${i ? 'an' : 'aus'}, ` +
            `L2TP ${l ? 'an' : 'aus'}`,
        blockedSince: (n) => new RegExp(`^${n} blockiert seit \\d{1,2}:\\d{2}$`),
        blockingOff: (protocol, n) => new RegExp(`^${protocol} ist hier aus und hat seit ` +
            `\\d{1,2}[:.]\\d{2} ${n} Verbindungsversuche blockiert`),
        isOff: (protocol) => `${protocol} ist hier aus`,
        readOnly: 'Dieser Zugangsschlüssel darf die Einstellungen lesen, aber nicht ändern',
    },
};

const token = crypto.randomBytes(32).toString('hex');
const readOnlyToken = crypto.randomBytes(32).toString('hex');
let service;
let browser;

function run(program, args) {
    const result = spawnSync(program, args, { encoding: 'utf8' });
    assert.equal(result.status, 0, `${program} ${args.join(' ')}: ${result.stderr}`);
    return result.stdout;
}

// The API as the device answers it, through the service's Unix socket.
function api(name, method, params = {}) {
    const result = spawnSync(env.PAGE_TEST_WEBAPI,
        ['call', '--socket', socket, name, method, JSON.stringify(params)], { encoding: 'utf8' });
    return JSON.parse(result.stdout);
}

function stored(adapter) {
    const answer = api(settingsApi, 'get', { adapter });
    assert.equal(answer.error_code, 0, JSON.stringify(answer));
    return answer.data;
}

function store(adapter, settings) {
    assert.deepEqual(api(settingsApi, 'set', { adapter, ...settings }),
        { error_code: 0, data: null });
}

async function eventually(condition, what) {
    for (let i = 0; i < 300; ++i) {
        if (condition())
            return;
        await sleep(100);
    }
    assert.fail(`never came: ${what}`);
}

function makeCertificate() {
    run('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
        '-nodes', '-keyout', `${work}/key.pem`, '-out', `${work}/cert.pem`, '-days', '2',
        '-subj', '/CN=localhost', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost']);
    fs.chmodSync(`${work}/key.pem`, 0o600);
    // The browser trusts this key alone, so every page it loads proves that
    // the service presented this certificate.
    const spki = new crypto.X509Certificate(fs.readFileSync(`${work}/cert.pem`)).publicKey
        .export({ type: 'spki', format: 'der' });
    return crypto.createHash('sha256').update(spki).digest('base64');
}

before(async () => {
    const spki = makeCertificate();
    fs.writeFileSync(`${work}/token`, `${token}\n`, { mode: 0o600 });
    fs.writeFileSync(`${work}/read-only-token`, `${readOnlyToken}\n`, { mode: 0o600 });
    fs.mkdirSync(record, { recursive: true });
    const log = fs.openSync(`${work}/service.log`, 'w');
    service = spawn(env.PAGE_TEST_WEBAPI, ['serve', '--modules', env.PAGE_TEST_MODULES,
        '--www', '/usr/share/tavo-webapi/www', '--listen', '127.0.0.1:8443',
        '--tls-cert', `${work}/cert.pem`, '--tls-key', `${work}/key.pem`,
        '--token-file', `${work}/token`, '--read-only-token-file', `${work}/read-only-token`],
    { stdio: ['ignore', log, log] });
    service.exited = new Promise((resolve) => service.on('exit', (code, signal) =>
        resolve(signal ?? code)));
    const serviceLog = () => fs.readFileSync(`${work}/service.log`, 'utf8');
    await eventually(() => serviceLog().includes('ready on') || service.exitCode !== null,
        'the service');
    assert.match(serviceLog(), /ready on/);
    browser = await chromium.launch({
        executablePath: env.PAGE_TEST_CHROMIUM,
        args: [`--ignore-certificate-errors-spki-list=${spki}`, '--disable-dev-shm-usage'],
    });
});

after(async () => {
    await browser?.close();
    if (!service)
        return;
    service.kill('SIGTERM');
    // 0 only when it stopped cleanly (a sanitizer's report would end it otherwise).
    assert.equal(await service.exited, 0, fs.readFileSync(`${work}/service.log`, 'utf8'));
});

// A fresh browser session (its own sessionStorage), its language lang, on
// the page; every request it makes is kept, and a failure of its scripts, a
// breach of the content security policy or the token on its console fails
// the test.
async function open(t, lang, { address = `${origin}/#token=${token}`, width = 1280,
    locale = languages[lang].locale } = {}) {
    const context = await browser.newContext({ viewport: { width, height: 900 }, locale });
    context.setDefaultTimeout(Number(env.PAGE_TEST_PATIENCE_MS) || 15000);
    t.after(() => context.close());
    const page = await context.newPage();
    page.requests = [];
    page.on('request', (request) => page.requests.push(request));
    const problems = [];
    page.on('pageerror', (error) => problems.push(error.message));
    page.on('console', (message) => {
        if (/Content Security Policy/i.test(message.text()) || message.text().includes(token))
            problems.push(message.text());
    });
    t.after(() => assert.deepEqual(problems, []));
    await page.goto(address);
    return page;
}

const axeSource = fs.readFileSync(env.PAGE_TEST_AXE, 'utf8');

// axe-core's violations in the page as it stands, at 1280 and at 360 px.
// It is evaluated as the browser's tools would, beside the page's scripts,
// so the content security policy stays whole.
async function accessible(page) {
    const size = page.viewportSize();
    if (!await page.evaluate(() => 'axe' in window))
        await page.evaluate(axeSource);
    for (const width of [1280, 360]) {
        await page.setViewportSize({ width, height: 900 });
        const violations = await page.evaluate(async () =>
            (await window.axe.run(document, { resultTypes: ['violations'] })).violations
                .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
        assert.deepEqual(violations, [], `axe at ${width} px`);
    }
    await page.setViewportSize(size);
}

function group(page, name) {
    return page.getByRole('group', { name, exact: true });
}

// The group once its stored switches have arrived.
async function loaded(page, name) {
    const box = group(page, name);
    await box.and(page.locator('[aria-busy="false"]')).waitFor();
    return box;
}

async function switches(box) {
    const state = {};
    for (const [label, key] of Object.entries(switchKeys))
        state[key] = await box.getByRole('switch', { name: new RegExp(label) }).isChecked();
    return state;
}

function confFile(adapter) {
    return fs.readFileSync(`/etc/fw_security/${adapter}.conf`, 'utf8');
}

function section(settings) {
    const yn = (on) => (on ? 'yes' : 'no');
    return `[SETTINGS]\n${Object.values(switchKeys).map((k) => `${k}=${yn(settings[k])}`)
        .join('\n')}\n`;
}

// No horizontal scrolling, and every control within the window.
async function fitsWidth(page, width) {
    await page.setViewportSize({ width, height: 900 });
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width,
        `the page scrolls sideways at ${width} px`);
    for (const control of await page.getByRole('switch').all()) {
        const box = await control.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= width, `a switch is cut off at ${width} px`);
    }
}


// The firewall script replaced by body, the real one kept at real.sh in
// the record folder; the function returned puts it back.
function replaceScript(body) {
    const real = fs.readFileSync(script);
    fs.writeFileSync(`${record}/real.sh`, real, { mode: 0o755 });
    fs.writeFileSync(script, body, { mode: 0o755 });
    return () => {
        fs.writeFileSync(script, real, { mode: 0o755 });
        for (const name of ['started', 'release', 'real.sh'])
            fs.rmSync(`${record}/${name}`, { force: true });
    };
}

const countersApi = 'TAVO.Core.Security.FirewallCounters';

// The module file that serves the counters in modules, null when none does.
function countersModule(modules) {
    const line = run(env.PAGE_TEST_WEBAPI, ['routes', '--modules', modules]).split('\n')
        .find((route) => route.startsWith(`${countersApi} `));
    return line ? line.split(' ')[3] : null;
}

// TCP connections to the device's WAN address at port, tried from the WAN
// host at once, each given up after a second (the firewall drops them).
function attempts(port, count) {
    run('ip', ['netns', 'exec', 'wan', 'sh', '-c', `for i in $(seq ${count}); do ` +
        `timeout 1 bash -c 'exec 3<>/dev/tcp/203.0.113.1/${port}' & done; wait; true`]);
}

// The blocked count of a switch of adapter, both families.
function blockedCount(adapter, key) {
    const answer = api(countersApi, 'get');
    assert.equal(answer.error_code, 0, JSON.stringify(answer));
    const counts = answer.data.interfaces.find((entry) => entry.id === adapter)[key];
    return counts.ipv4.blocked + counts.ipv6.blocked;
}

// A service beside the test's, on port, serving the same but for the
// counters module; stopped after the test.
async function serviceWithoutCounters(t, port) {
    const dir = fs.mkdtempSync(`${work}/modules-`);
    const counters = countersModule(env.PAGE_TEST_MODULES);
    for (const name of fs.readdirSync(env.PAGE_TEST_MODULES)) {
        const file = path.join(env.PAGE_TEST_MODULES, name);
        if (path.resolve(file) !== path.resolve(counters) && fs.statSync(file).isFile())
            fs.copyFileSync(file, path.join(dir, name));
    }
    const log = `${dir}/service.log`;
    const other = spawn(env.PAGE_TEST_WEBAPI, ['serve', '--modules', dir,
        '--www', '/usr/share/tavo-webapi/www', '--socket', `${dir}/api.sock`,
        '--listen', `127.0.0.1:${port}`, '--tls-cert', `${work}/cert.pem`,
        '--tls-key', `${work}/key.pem`, '--token-file', `${work}/token`],
    { stdio: ['ignore', fs.openSync(log, 'w'), fs.openSync(log, 'a')] });
    const exited = new Promise((resolve) => other.on('exit', resolve));
    t.after(async () => {
        other.kill('SIGTERM');
        await exited;
    });
    await eventually(() => fs.readFileSync(log, 'utf8').includes('ready on') ||
        other.exitCode !== null, 'the second service');
    assert.match(fs.readFileSync(log, 'utf8'), /ready on/);
}

// The README's picture, in English, when asked for: with the counts where
// the device serves them.
async function picture(page, lang) {
    if (env.PAGE_TEST_SCREENSHOT && lang === 'en')
        await page.locator('body').screenshot({ path: env.PAGE_TEST_SCREENSHOT });
}

function flipped(settings, ...labels) {
    const result = { ...settings };
    for (const label of labels)
        result[switchKeys[label]] = !result[switchKeys[label]];
    return result;
}

// The page's requests that read settings: single ones and batches.
function settingsReads(page) {
    return page.requests.filter((r) => r.url().endsWith('/api') &&
        (r.postData() ?? '').includes('"adapter"'));
}

// How the page leaves when closed: 'beforeunload' when it asked first.
function leave(page) {
    return new Promise((resolve) => {
        page.once('dialog', (dialog) => {
            resolve(dialog.type());
            dialog.dismiss().catch(() => {});
        });
        page.once('close', () => resolve('closed'));
        page.close({ runBeforeUnload: true });
    });
}

test('every text has its translation, with the same placeholders', async () => {
    const { CATALOGUES } = await import('../../www/messages.js');
    const placeholders = (template) => [...template.matchAll(/\{(\w+)\}/g)].map((m) => m[1])
        .sort().join(' ');
    assert.deepEqual(Object.keys(CATALOGUES).sort(), Object.keys(languages).sort());
    for (const [lang, catalogue] of Object.entries(CATALOGUES)) {
        assert.deepEqual(Object.keys(catalogue).sort(), Object.keys(CATALOGUES.en).sort(), lang);
        for (const [key, template] of Object.entries(catalogue)) {
            assert.equal(placeholders(template), placeholders(CATALOGUES.en[key]), `${lang} ${key}`);
            assert.ok(lang === 'en' || key === 'states' || template !== CATALOGUES.en[key],
                `${lang} ${key} is not translated`);
        }
    }
});

// The first of the browser's languages that the page has, else English.
for (const [locale, lang] of [['fr-FR', 'en'], ['de-AT', 'de'], ['en-GB', 'en']]) {
    test(`a browser in ${locale} gets the page in ${languages[lang].name}`, async (t) => {
        const page = await open(t, lang, { locale });
        await page.getByText(languages[lang].available).waitFor();
        assert.equal(await page.locator('html').getAttribute('lang'), lang);
        assert.equal(await page.getByRole('combobox').inputValue(), lang);
    });
}

for (const [lang, words] of Object.entries(languages)) {
    const other = Object.keys(languages).find((code) => code !== lang);

    describe(`in ${words.name}`, () => {
        test('lists every interface but lo and the ports, the token kept out of addresses',
            async (t) => {
                const page = await open(t, lang);
                const { interfaces } = api('TAVO.Core.Network.Interfaces', 'get').data;
                const ports = interfaces.filter((iface) => iface.bridge).map((iface) => iface.id);
                const names = interfaces.map((iface) => iface.id)
                    .filter((id) => id !== 'lo' && !ports.includes(id));
                assert.deepEqual(ports, ['lan1']);
                assert.deepEqual(names, ['wan', 'br-lan']);
                for (const name of names)
                    assert.deepEqual(await switches(await loaded(page, name)), stored(name), name);
                for (const name of ['lo', 'lan1'])
                    assert.equal(await group(page, name).count(), 0, name);
                // The factory settings: all on, for the LAN bridge and for the WAN.
                assert.deepEqual(Object.values(stored('br-lan')), [true, true, true]);
                assert.deepEqual(Object.values(stored('wan')), [true, true, true]);

                assert.equal(await page.locator('html').getAttribute('lang'), lang);
                await page.getByText(words.available).waitFor();
                const lan = group(page, 'br-lan');
                await lan.getByText(words.up, { exact: true }).first().waitFor();
                await lan.getByText('192.0.2.1/24').waitFor();
                await group(page, 'wan').getByText('203.0.113.1/24').waitFor();
                await group(page, 'wan').getByText('2001:db8:ffff::1/64').waitFor();
                await lan.getByRole('listitem').filter({ hasText: words.portOf('br-lan') })
                    .filter({ hasText: 'lan1' }).waitFor();
                await lan.getByText(words.governs('br-lan')).waitFor();
                assert.equal(await lan.getByRole('switch').count(), 3);
                for (const name of names) {
                    assert.ok(await group(page, name).getByRole('button', { name: words.save })
                        .isDisabled(), `${name}: Save with nothing to save`);
                }

                assert.equal(page.url(), `${origin}/`, 'the token stayed in the address bar');
                assert.deepEqual(await page.context().cookies(), []);
                assert.deepEqual(await page.evaluate(() => Object.values(sessionStorage)), [token]);
                const apiCalls = page.requests.filter((r) => r.url() === `${origin}/api`);
                // Every group's settings in one batch, in the groups' order.
                assert.deepEqual(settingsReads(page).map((request) => request.postDataJSON()), [
                    names.map((adapter) => ({ api: settingsApi, version: 1, method: 'get',
                        params: { adapter } }))]);
                for (const request of page.requests)
                    assert.ok(!request.url().includes(token), request.url());
                for (const request of apiCalls)
                    assert.equal(await request.headerValue('authorization'), `Bearer ${token}`);
                // The page's own files, each compressed on the way; its icon is there.
                const files = page.requests.filter((r) => r.url() !== `${origin}/api`);
                assert.ok(files.length >= 5, files.map((r) => r.url()).join(' '));
                for (const request of files) {
                    const response = await request.response();
                    assert.equal(response.status(), 200, request.url());
                    assert.equal(await response.headerValue('content-encoding'), 'gzip',
                        request.url());
                }
                assert.deepEqual(await page.evaluate(async () => {
                    const icon = await fetch(document.querySelector('link[rel="icon"]').href);
                    return [icon.status, icon.headers.get('content-type')];
                }), [200, 'image/svg+xml']);
                assert.ok((await page.locator('meta[name="description"]').getAttribute('content'))
                    .length > 20);

                if (!countersModule(env.PAGE_TEST_MODULES))
                    await picture(page, lang);
                await accessible(page);
                await fitsWidth(page, 360);
                await fitsWidth(page, 1280);
            });

        test('a read-only token: the stored switches shown, none can be changed, and why',
            async (t) => {
                const page = await open(t, lang,
                    { address: `${origin}/#token=${readOnlyToken}` });
                // The banner says both: what the device supports, and why nothing changes.
                await page.getByRole('status').filter({ hasText: words.available })
                    .filter({ hasText: words.readOnly }).waitFor();
                for (const name of ['br-lan', 'wan']) {
                    const form = await loaded(page, name);
                    assert.deepEqual(await switches(form), stored(name), name);
                    for (const label of Object.keys(switchKeys)) {
                        assert.ok(await form.getByRole('switch', { name: new RegExp(label) })
                            .isDisabled(), `${name} ${label}`);
                    }
                    assert.ok(await form.getByRole('button', { name: words.save }).isDisabled(),
                        name);
                }
                await accessible(page);
            });

        test('a bridge of its own shows its port; a device beside it keeps its switches',
            async (t) => {
                t.after(() => {
                    spawnSync('ip', ['link', 'del', 't-br']);
                    spawnSync('ip', ['link', 'del', 't-p0']);
                });
                run('ip', ['link', 'add', 't-br', 'type', 'bridge']);
                run('ip', ['link', 'add', 't-p0', 'type', 'veth', 'peer', 'name', 't-p1']);
                run('ip', ['link', 'set', 't-p0', 'master', 't-br']);
                const page = await open(t, lang);
                const bridge = await loaded(page, 't-br');
                await bridge.getByRole('listitem').filter({ hasText: words.portOf('t-br') })
                    .filter({ hasText: 't-p0' }).waitFor();
                await bridge.getByText(words.governs('t-br')).waitFor();
                assert.equal(await group(page, 't-p0').count(), 0);
                assert.equal(await (await loaded(page, 't-p1')).getByRole('switch').count(), 3);
                assert.equal(await page.getByText(words.portOf('br-lan')).count(), 1);
                await accessible(page);
            });

        test('without the counters module no count is shown, and none is asked for',
            async (t) => {
                let address = `${origin}/#token=${token}`;
                if (countersModule(env.PAGE_TEST_MODULES)) {
                    await serviceWithoutCounters(t, 8444);
                    address = `https://127.0.0.1:8444/#token=${token}`;
                }
                const page = await open(t, lang, { address });
                await loaded(page, 'wan');
                await loaded(page, 'br-lan');
                const counters = page.locator('.counter');
                assert.ok(await counters.count() >= 6);
                for (const counter of await counters.all())
                    assert.ok(await counter.isHidden());
                const apiCalls = page.requests.filter((r) => r.url().endsWith(':8443/api') ||
                    r.url().endsWith(':8444/api'));
                assert.ok(apiCalls.some((r) => r.method() === 'GET'), 'the routes were not read');
                for (const request of apiCalls)
                    assert.ok(!(request.postData() ?? '').includes(countersApi));
            });

        test('beside each switch its blocked count; a switch off that blocks says so',
            async (t) => {
                if (!countersModule(env.PAGE_TEST_MODULES)) {
                    t.skip('this build has no counters module');
                    return;
                }
                const before = stored('wan');
                t.after(() => store('wan', before));
                // Restarted: the counts start from nothing.
                store('wan', { [switchKeys.PPTP]: false, [switchKeys.IPsec]: true,
                    [switchKeys.L2TP]: true });
                attempts(1723, 3);
                const pptp = blockedCount('wan', 'pptp');
                assert.ok(pptp >= 3, `${pptp} blocked`);

                const page = await open(t, lang);
                const wan = await loaded(page, 'wan');
                const counter = (label) => wan.locator('.switch')
                    .filter({ has: page.getByRole('switch', { name: new RegExp(label) }) })
                    .locator('.counter');
                await counter('PPTP').getByText(words.blockedSince(pptp)).waitFor();
                for (const [label, key] of [['IPsec', 'ipsec'], ['L2TP', 'l2tp']]) {
                    await counter(label).getByText(words.blockedSince(blockedCount('wan', key)))
                        .waitFor();
                }
                await wan.getByText(words.blockingOff('PPTP', pptp)).waitFor();
                for (const label of ['IPsec', 'L2TP'])
                    assert.equal(await wan.getByText(words.isOff(label)).count(), 0, label);
                await picture(page, lang);
                await accessible(page);

                // Back in view, the page asks again (headless Chromium never
                // hides a page, so the change of visibility is told to it).
                attempts(1723, 2);
                const more = blockedCount('wan', 'pptp');
                assert.ok(more > pptp);
                await page.evaluate(() => {
                    for (const state of ['hidden', 'visible']) {
                        Object.defineProperty(document, 'visibilityState',
                            { value: state, configurable: true });
                        document.dispatchEvent(new Event('visibilitychange'));
                    }
                });
                await counter('PPTP').getByText(words.blockedSince(more)).waitFor();
                await wan.getByText(words.blockingOff('PPTP', more)).waitFor();
                // The time as the other language writes it.
                await page.getByRole('combobox').selectOption(other);
                await counter('PPTP').getByText(languages[other].blockedSince(more)).waitFor();
            });

        test('a change is marked until saved or reset; leaving with one asks first',
            async (t) => {
                const before = stored('wan');
                t.after(() => store('wan', before));
                const page = await open(t, lang);
                const wan = await loaded(page, 'wan');
                const save = wan.getByRole('button', { name: words.save });
                const reset = wan.getByRole('button', { name: words.reset });
                const mark = wan.getByText(words.unsaved);
                const ipsec = wan.getByRole('switch', { name: /IPsec/ });
                const marked = async (expected) => {
                    assert.equal(await mark.isVisible(), expected, 'the mark');
                    assert.equal(await save.isEnabled(), expected, 'Save');
                    assert.equal(await reset.isEnabled(), expected, 'Reset');
                };
                await marked(false);
                await ipsec.click();
                await marked(true);
                assert.equal(await group(page, 'br-lan').getByText(words.unsaved).isVisible(),
                    false);
                await accessible(page);
                await ipsec.click(); // back as stored: nothing to save
                await marked(false);
                await wan.getByRole('switch', { name: /PPTP/ }).click();
                await reset.click();
                await marked(false);
                assert.deepEqual(await switches(wan), before);
                assert.equal(await leave(page), 'closed');

                const again = await open(t, lang);
                const wanAgain = await loaded(again, 'wan');
                await wanAgain.getByRole('switch', { name: /L2TP/ }).click();
                assert.equal(await leave(again), 'beforeunload');
                assert.deepEqual(stored('wan'), before);
            });

        // Someone else stores other settings while the page shows the old ones.
        for (const confirm of [true, false]) {
            test(`a change made elsewhere is shown before saving: ${confirm ? 'saved anyway'
                : 'cancelled'}`, async (t) => {
                const before = stored('wan');
                t.after(() => store('wan', before));
                const page = await open(t, lang);
                const wan = await loaded(page, 'wan');
                await wan.getByRole('switch', { name: /PPTP/ }).click();
                const mine = flipped(before, 'PPTP');
                const theirs = flipped(before, 'IPsec');
                store('wan', theirs);
                await wan.getByRole('button', { name: words.save }).click();

                await wan.getByText(words.conflict).waitFor();
                const states = (s) => words.states(...Object.values(switchKeys).map((k) => s[k]));
                assert.equal(await wan.locator('dt', { hasText: words.now }).count(), 1);
                await wan.getByText(states(theirs), { exact: true }).waitFor();
                await wan.getByText(states(mine), { exact: true }).waitFor();
                assert.deepEqual(stored('wan'), theirs, 'saved before the answer');
                await accessible(page);
                await wan.getByRole('button', { name: confirm ? words.saveAnyway : words.cancel })
                    .click();
                if (confirm) {
                    await wan.getByText(words.saved, { exact: true }).waitFor();
                    assert.deepEqual(stored('wan'), mine);
                    assert.deepEqual(await switches(wan), mine);
                    assert.ok(await wan.getByRole('button', { name: words.save }).isDisabled());
                } else {
                    await wan.getByText(words.kept).waitFor();
                    assert.deepEqual(stored('wan'), theirs);
                    assert.deepEqual(await switches(wan), mine, 'the switches as set here');
                    // Measured against the device's settings now: PPTP and IPsec differ.
                    assert.ok(await wan.getByRole('button', { name: words.save }).isEnabled());
                }
                assert.equal(await wan.getByText(words.conflict).isVisible(), false);
            });
        }

        test('the language is the browser\'s until one is chosen, then that one, remembered',
            async (t) => {
                const page = await open(t, lang);
                await page.getByText(words.available).waitFor();
                const choice = page.getByRole('combobox');
                assert.equal(await choice.inputValue(), lang);
                await choice.selectOption(other);
                await page.getByText(languages[other].available).waitFor();
                assert.equal(await page.locator('html').getAttribute('lang'), other);
                const wan = group(page, 'wan');
                await wan.getByRole('button', { name: languages[other].save }).waitFor();
                await page.reload();
                await loaded(page, 'wan');
                await page.getByText(languages[other].available).waitFor();
                assert.equal(await page.getByRole('combobox').inputValue(), other);
                assert.equal(await page.locator('html').getAttribute('lang'), other);
                await accessible(page);
            });

        test('a save changes what the API, a reload and the settings file show', async (t) => {
            const before = stored('wan');
            t.after(() => store('wan', before));
            const page = await open(t, lang);
            const wan = await loaded(page, 'wan');
            await wan.getByRole('switch', { name: /PPTP/ }).click();
            await wan.getByRole('switch', { name: /L2TP/ }).click();
            await wan.getByRole('button', { name: words.save }).click();
            await wan.getByText(words.saved, { exact: true }).waitFor();

            const wanted = flipped(before, 'PPTP', 'L2TP');
            assert.deepEqual(stored('wan'), wanted);
            assert.equal(confFile('wan'), section(wanted));
            assert.equal(await wan.getByText(words.unsaved).isVisible(), false);
            await page.reload();
            assert.deepEqual(await switches(await loaded(page, 'wan')), wanted);
        });

        test('without the port-forward rule: the banner says so and no switch can be changed',
            async (t) => {
                run('iptables', ['-w', '-t', 'nat', '-F', 'PREROUTING']);
                t.after(() => run('iptables-restore', ['-w', '--noflush', portForwards]));
                const page = await open(t, lang);
                await page.getByText(words.unavailable).waitFor();
                for (const name of ['br-lan', 'wan']) {
                    const box = await loaded(page, name);
                    for (const label of Object.keys(switchKeys)) {
                        assert.ok(await box.getByRole('switch', { name: new RegExp(label) })
                            .isDisabled());
                    }
                    assert.ok(await box.getByRole('button', { name: words.save }).isDisabled());
                }
                await accessible(page);
            });

        test('a failing firewall script: busy meanwhile, then the sentence and the stored ' +
            'switches', async (t) => {
            const before = confFile('br-lan');
            // It leaves started, waits for release, and fails.
            t.after(replaceScript(`#!/bin/sh\n: > ${record}/started\ni=0\n` +
                `while [ ! -e ${record}/release ] && [ $i -lt 3000 ]; do\n` +
                '    i=$((i + 1)); sleep 0.01\ndone\n' +
                'echo "the firewall refused the rules" >&2\nexit 1\n'));
            const page = await open(t, lang);
            const lan = await loaded(page, 'br-lan');
            const ipsec = lan.getByRole('switch', { name: /IPsec/ });
            await ipsec.click();
            assert.equal(await ipsec.isChecked(), false);
            await lan.getByRole('button', { name: words.save }).click();
            await eventually(() => fs.existsSync(`${record}/started`), 'the script run');

            assert.equal(await lan.getAttribute('aria-busy'), 'true');
            for (const control of [...await lan.getByRole('switch').all(),
                lan.getByRole('button', { name: words.save })])
                assert.ok(await control.isDisabled());
            fs.writeFileSync(`${record}/release`, '');

            await lan.getByText(words.notApplied).waitFor();
            await lan.getByText(words.unchanged).waitFor();
            await loaded(page, 'br-lan');
            assert.deepEqual(await switches(lan), stored('br-lan'));
            assert.equal(await ipsec.isChecked(), true);
            assert.equal(confFile('br-lan'), before);
            assert.ok(await ipsec.isEnabled());
            await accessible(page);
        });

        test('a save the device took but cannot read back: the saved switches stay, with ' +
            'the reason', async (t) => {
            const before = stored('wan');
            // The update's restart goes through, and the port-forward rule goes
            // with it: the read that follows answers "not supported". (The
            // script's other commands, the counters' status, leave it.)
            const restore = replaceScript(`#!/bin/sh\n${record}/real.sh "$@" || exit\n` +
                '[ "$1" != restart ] || iptables -w -t nat -F PREROUTING\n');
            t.after(() => {
                restore();
                run('iptables-restore', ['-w', '--noflush', portForwards]);
                store('wan', before);
            });
            const page = await open(t, lang);
            const wan = await loaded(page, 'wan');
            await wan.getByRole('switch', { name: /PPTP/ }).click();
            await wan.getByRole('button', { name: words.save }).click();
            await wan.getByText(words.savedUnavailable).waitFor();
            await loaded(page, 'wan');
            const wanted = flipped(before, 'PPTP');
            assert.deepEqual(await switches(wan), wanted);
            assert.equal(confFile('wan'), section(wanted));
        });

        test('a group whose settings cannot be read says why, beside the others in the ' +
            'same batch', async (t) => {
            // A folder where the settings file should be: reading it fails.
            const conf = '/etc/fw_security/wan.conf';
            fs.renameSync(conf, `${conf}.kept`);
            fs.mkdirSync(conf);
            t.after(() => {
                fs.rmdirSync(conf);
                fs.renameSync(`${conf}.kept`, conf);
            });
            const page = await open(t, lang);
            const wan = await loaded(page, 'wan');
            await wan.getByText(words.unreadable).waitFor();
            for (const control of await wan.getByRole('switch').all())
                assert.ok(await control.isDisabled());
            const lan = await loaded(page, 'br-lan');
            assert.deepEqual(await switches(lan), stored('br-lan'));
            assert.ok(await lan.getByRole('switch', { name: /PPTP/ }).isEnabled());
            assert.equal(await lan.locator('.message').textContent(), '');
            assert.equal(settingsReads(page).length, 1);
            await accessible(page);
        });

        test('a token the service refuses brings the form back, in the address or on a save',
            async (t) => {
                const page = await open(t, lang,
                    { address: `${origin}/#token=not-the-token-0123456789` });
                const field = page.getByRole('textbox', { name: words.token });
                await field.waitFor();
                await page.getByText(words.refused).waitFor();
                assert.equal(await group(page, 'br-lan').count(), 0);
                assert.equal(await page.evaluate(() => sessionStorage.length), 0);
                await accessible(page);

                await field.fill(token);
                await field.press('Enter');
                const wan = await loaded(page, 'wan');
                assert.ok(await field.isHidden());

                // The token changed on the device while the page was open.
                const before = stored('wan');
                await page.evaluate((old) => {
                    for (const key of Object.keys(sessionStorage)) {
                        if (sessionStorage.getItem(key) === old)
                            sessionStorage.setItem(key, 'not-the-token-either-0123');
                    }
                }, token);
                await wan.getByRole('switch', { name: /IPsec/ }).click();
                await wan.getByRole('button', { name: words.save }).click();
                await field.waitFor();
                assert.deepEqual(stored('wan'), before);
            });

        test('the keyboard alone: Tab to a switch, Space toggles it, Enter on Save saves',
            async (t) => {
                const before = stored('wan');
                t.after(() => store('wan', before));
                const page = await open(t, lang);
                const wan = await loaded(page, 'wan');
                const ipsec = wan.getByRole('switch', { name: /IPsec/ });
                const save = wan.getByRole('button', { name: words.save });
                const focused = (locator) =>
                    locator.evaluate((element) => element === document.activeElement);
                const tabTo = async (locator) => {
                    for (let i = 0; i < 40 && !await focused(locator); ++i)
                        await page.keyboard.press('Tab');
                    assert.ok(await focused(locator), 'Tab never reached it');
                };

                await tabTo(ipsec);
                const outline =
                    await ipsec.evaluate((element) => getComputedStyle(element).outlineStyle);
                assert.notEqual(outline, 'none', 'the focus is not visible');
                await page.keyboard.press('Space');
                assert.equal(await ipsec.isChecked(), !before[switchKeys.IPsec]);
                await tabTo(save);
                await page.keyboard.press('Enter');
                await wan.getByText(words.saved, { exact: true }).waitFor();
                assert.deepEqual(stored('wan'), flipped(before, 'IPsec'));
                await loaded(page, 'wan');
                // Save has nothing left to save; the focus is on the outcome.
                assert.ok(await save.isDisabled());
                assert.ok(await focused(wan.getByText(words.saved, { exact: true })),
                    'the focus left the group after saving');
            });
    });
}
