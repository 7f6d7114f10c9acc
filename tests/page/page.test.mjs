// The management page in headless Chromium, against the real service and
// modules inside the emulated appliance (this process runs inside it: see
// run.sh), over HTTPS with a certificate of the test's own.
//
// The page is found as a person with a screen reader finds it: each
// interface a group named after it, each switch by its protocol's name.
// With PAGE_TEST_SCREENSHOT=FILE the listing is also saved there as a PNG,
// 1280 px wide (the README's picture).
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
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

// A fresh browser session (its own sessionStorage) on the page; every
// request it makes is kept, and a failure of its scripts, a breach of the
// content security policy or the token on its console fails the test.
async function open(t, { address = `${origin}/#token=${token}`, width = 1280 } = {}) {
    const context = await browser.newContext({ viewport: { width, height: 900 } });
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

test('lists every interface but lo with the stored switches, the token kept out of addresses',
    async (t) => {
        const page = await open(t);
        const { interfaces } = api('TAVO.Core.Network.Interfaces', 'get').data;
        const names = interfaces.map((iface) => iface.id).filter((id) => id !== 'lo');
        assert.ok(names.includes('br-lan') && names.includes('wan'), names.join(' '));
        for (const name of names)
            assert.deepEqual(await switches(await loaded(page, name)), stored(name), name);
        assert.equal(await group(page, 'lo').count(), 0);
        // The factory settings: all on, for the LAN bridge and for the WAN.
        assert.deepEqual(Object.values(stored('br-lan')), [true, true, true]);
        assert.deepEqual(Object.values(stored('wan')), [true, true, true]);

        await page.getByText('VPN passthrough is available on this device').waitFor();
        const lan = group(page, 'br-lan');
        await lan.getByText('Up', { exact: true }).waitFor();
        await lan.getByText('192.0.2.1/24').waitFor();
        await group(page, 'wan').getByText('203.0.113.1/24').waitFor();
        await group(page, 'wan').getByText('2001:db8:ffff::1/64').waitFor();

        assert.equal(page.url(), `${origin}/`, 'the token stayed in the address bar');
        assert.deepEqual(await page.context().cookies(), []);
        assert.deepEqual(await page.evaluate(() => Object.values(sessionStorage)), [token]);
        const apiCalls = page.requests.filter((r) => r.url() === `${origin}/api`);
        assert.ok(apiCalls.length >= names.length + 2);
        for (const request of page.requests)
            assert.ok(!request.url().includes(token), request.url());
        for (const request of apiCalls)
            assert.equal(await request.headerValue('authorization'), `Bearer ${token}`);

        if (env.PAGE_TEST_SCREENSHOT)
            await page.locator('body').screenshot({ path: env.PAGE_TEST_SCREENSHOT });
        await fitsWidth(page, 360);
        await fitsWidth(page, 1280);
    });

test('a read-only token: the stored switches shown, none can be changed, and why', async (t) => {
    const page = await open(t, { address: `${origin}/#token=${readOnlyToken}` });
    await page.getByText('This access token may read the settings but not change them')
        .waitFor();
    for (const name of ['br-lan', 'wan']) {
        const form = await loaded(page, name);
        assert.deepEqual(await switches(form), stored(name), name);
        for (const label of Object.keys(switchKeys))
            assert.equal(await form.getByRole('switch', { name: new RegExp(label) }).isDisabled(),
                true, `${name} ${label}`);
        assert.equal(await form.getByRole('button', { name: 'Save' }).isDisabled(), true, name);
    }
});

test('a save changes what the API, a reload and the settings file show', async (t) => {
    const before = stored('wan');
    t.after(() => store('wan', before));
    const page = await open(t);
    const wan = await loaded(page, 'wan');
    await wan.getByRole('switch', { name: /PPTP/ }).click();
    await wan.getByRole('switch', { name: /L2TP/ }).click();
    await wan.getByRole('button', { name: 'Save' }).click();
    await wan.getByText('Saved.').waitFor();

    const wanted = { ...before, [switchKeys.PPTP]: !before[switchKeys.PPTP],
        [switchKeys.L2TP]: !before[switchKeys.L2TP] };
    assert.deepEqual(stored('wan'), wanted);
    assert.equal(confFile('wan'), section(wanted));
    await page.reload();
    assert.deepEqual(await switches(await loaded(page, 'wan')), wanted);
});

test('without the port-forward rule: the banner says so and no switch can be changed',
    async (t) => {
        run('iptables', ['-w', '-t', 'nat', '-F', 'PREROUTING']);
        t.after(() => run('iptables-restore', ['-w', '--noflush', portForwards]));
        const page = await open(t);
        await page.getByText('VPN passthrough is not available on this device').waitFor();
        for (const name of ['br-lan', 'wan']) {
            const box = await loaded(page, name);
            for (const label of Object.keys(switchKeys))
                assert.ok(await box.getByRole('switch', { name: new RegExp(label) }).isDisabled());
            assert.ok(await box.getByRole('button', { name: 'Save' }).isDisabled());
        }
    });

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

test('a failing firewall script: busy meanwhile, then the sentence and the stored switches',
    async (t) => {
        const before = confFile('br-lan');
        // It leaves started, waits for release, and fails.
        t.after(replaceScript(`#!/bin/sh\n: > ${record}/started\ni=0\n` +
            `while [ ! -e ${record}/release ] && [ $i -lt 3000 ]; do\n` +
            '    i=$((i + 1)); sleep 0.01\ndone\n' +
            'echo "the firewall refused the rules" >&2\nexit 1\n'));
        const page = await open(t);
        const lan = await loaded(page, 'br-lan');
        const ipsec = lan.getByRole('switch', { name: /IPsec/ });
        await ipsec.click();
        assert.equal(await ipsec.isChecked(), false);
        await lan.getByRole('button', { name: 'Save' }).click();
        await eventually(() => fs.existsSync(`${record}/started`), 'the script run');

        assert.equal(await lan.getAttribute('aria-busy'), 'true');
        for (const control of [...await lan.getByRole('switch').all(),
            lan.getByRole('button', { name: 'Save' })])
            assert.ok(await control.isDisabled());
        fs.writeFileSync(`${record}/release`, '');

        await lan.getByText('could not apply the new settings').waitFor();
        await lan.getByText('Nothing was changed.').waitFor();
        await loaded(page, 'br-lan');
        assert.deepEqual(await switches(lan), stored('br-lan'));
        assert.equal(await ipsec.isChecked(), true);
        assert.equal(confFile('br-lan'), before);
        assert.ok(await ipsec.isEnabled());
    });

test('a save the device took but cannot read back: the saved switches stay, with the reason',
    async (t) => {
        const before = stored('wan');
        // The update goes through, and the port-forward rule goes with it:
        // the read that follows answers "not supported".
        const restore = replaceScript(`#!/bin/sh\n${record}/real.sh "$@" || exit\n` +
            'iptables -w -t nat -F PREROUTING\n');
        t.after(() => {
            restore();
            run('iptables-restore', ['-w', '--noflush', portForwards]);
            store('wan', before);
        });
        const page = await open(t);
        const wan = await loaded(page, 'wan');
        await wan.getByRole('switch', { name: /PPTP/ }).click();
        await wan.getByRole('button', { name: 'Save' }).click();
        await wan.getByText('Saved. VPN passthrough is not available').waitFor();
        await loaded(page, 'wan');
        const wanted = { ...before, [switchKeys.PPTP]: !before[switchKeys.PPTP] };
        assert.deepEqual(await switches(wan), wanted);
        assert.equal(confFile('wan'), section(wanted));
    });

test('a token the service refuses brings the form back, in the address or on a save',
    async (t) => {
        const page = await open(t, { address: `${origin}/#token=not-the-token-0123456789` });
        const field = page.getByRole('textbox', { name: 'Access token' });
        await field.waitFor();
        await page.getByText('The access token was not accepted').waitFor();
        assert.equal(await group(page, 'br-lan').count(), 0);
        assert.equal(await page.evaluate(() => sessionStorage.length), 0);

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
        await wan.getByRole('button', { name: 'Save' }).click();
        await field.waitFor();
        assert.deepEqual(stored('wan'), before);
    });

test('the keyboard alone: Tab to a switch, Space toggles it, Enter on Save saves', async (t) => {
    const before = stored('wan');
    t.after(() => store('wan', before));
    const page = await open(t);
    const wan = await loaded(page, 'wan');
    const ipsec = wan.getByRole('switch', { name: /IPsec/ });
    const save = wan.getByRole('button', { name: 'Save' });
    const focused = (locator) => locator.evaluate((element) => element === document.activeElement);
    const tabTo = async (locator) => {
        for (let i = 0; i < 40 && !await focused(locator); ++i)
            await page.keyboard.press('Tab');
        assert.ok(await focused(locator), 'Tab never reached it');
    };

    await tabTo(ipsec);
    const outline = await ipsec.evaluate((element) => getComputedStyle(element).outlineStyle);
    assert.notEqual(outline, 'none', 'the focus is not visible');
    await page.keyboard.press('Space');
    assert.equal(await ipsec.isChecked(), !before[switchKeys.IPsec]);
    await tabTo(save);
    await page.keyboard.press('Enter');
    await wan.getByText('Saved.').waitFor();
    assert.deepEqual(stored('wan'), { ...before, [switchKeys.IPsec]: !before[switchKeys.IPsec] });
    await loaded(page, 'wan');
    assert.ok(await focused(save), 'the focus left the group after saving');
});
