// The management page: whether the device supports VPN passthrough, and
// for each of its interfaces (but the loopback and the ports of a bridge,
// shown inside their bridge's group) the three switches as the device has
// them stored, saved one interface at a time after a fresh look at what the
// device has now.
import { ApiError, call, forgetToken, haveToken, setToken, takeTokenFromAddress } from './api.js';
import { blocked, countersServed, refreshCounters, since, stopCounters, watchCounters }
    from './counters.js';
import { sentence } from './errors.js';
import { LANGUAGES, currentLanguage, reword, show, startLanguage, text, useLanguage }
    from './messages.js';

const STATUS_API = 'TAVO.Core.Security.VPNPassthrough.Status';
const SETTINGS_API = 'TAVO.Core.Security.VPNPassthrough';
const INTERFACES_API = 'TAVO.Core.Network.Interfaces';
const SWITCHES = ['pptp_passthrough_enable', 'ipsec_passthrough_enable', 'l2tp_passthrough_enable'];
const PROTOCOLS = ['PPTP', 'IPsec', 'L2TP'];

const banner = document.getElementById('banner');
const login = document.getElementById('login');
const list = document.getElementById('interfaces');
const template = document.getElementById('interface-template');
const portTemplate = document.getElementById('port-template');
let groups = [];

// An error the caller words itself: an answer of the service, but for the
// token refused (that goes up to the form) or a fault of the page's own.
function rethrowUnlessWorded(error) {
    if (!(error instanceof ApiError) || error.unauthorized)
        throw error;
}

function say(element, parts, kind = '') {
    show(element, parts);
    element.dataset.kind = kind;
}

// Without a token that the service takes, the form is all there is.
function showLogin(parts) {
    forgetToken();
    stopCounters();
    groups = [];
    list.replaceChildren();
    say(banner, '');
    login.hidden = false;
    say(document.getElementById('login-message'), parts, parts ? 'error' : '');
    login.elements.token.value = '';
    login.elements.token.focus();
}

function describeLink(element, iface) {
    const link = element.querySelector('.link');
    const known = iface.status === 'up' || iface.status === 'down';
    show(link, known ? iface.status : 'state-unknown');
    link.dataset.status = known ? iface.status : 'unknown';
    element.querySelector('.kind').textContent =
        [iface.kind, iface.mac].filter(Boolean).join(' · ');
}

function describeAddresses(form, iface) {
    const addresses = Array.isArray(iface.addresses) ? iface.addresses : [];
    const items = addresses.map((address) => {
        const item = document.createElement('li');
        item.textContent = address;
        return item;
    });
    if (items.length === 0) {
        items.push(document.createElement('li'));
        show(items[0], 'no-address');
    }
    form.querySelector('.addresses').replaceChildren(...items);
}

// The ports of a bridge, inside its group: no switches of their own.
function describePorts(form, bridge, ports) {
    const box = form.querySelector('.ports');
    box.hidden = ports.length === 0;
    form.querySelector('.port-list').replaceChildren(...ports.map((port) => {
        const item = portTemplate.content.firstElementChild.cloneNode(true);
        item.querySelector('.port-name').textContent = port.id;
        show(item.querySelector('.port-of'), ['port-of', { bridge }]);
        describeLink(item, port);
        return item;
    }));
    show(form.querySelector('.ports-note'), ['ports-governed', { bridge }]);
}

function same(a, b) {
    return a !== null && b !== null && SWITCHES.every((name) => a[name] === b[name]);
}

function states(settings) {
    const state = (name) => [settings[name] === true ? 'on' : 'off'];
    return ['states', { pptp: state(SWITCHES[0]), ipsec: state(SWITCHES[1]),
        l2tp: state(SWITCHES[2]) }];
}

// One interface's group; an unauthorized answer is thrown on to the caller.
function makeGroup(iface, ports, supported) {
    const form = template.content.firstElementChild.cloneNode(true);
    const fieldset = form.querySelector('fieldset');
    const message = form.querySelector('.message');
    const save = form.querySelector('.save');
    const reset = form.querySelector('.reset');
    const unsaved = form.querySelector('.unsaved');
    const conflict = form.querySelector('.conflict');
    const switches = SWITCHES.map((name) => form.elements[name]);
    let stored = null; // the settings as the device last reported them
    let counts = null; // the firewall's counters of the interface, when shown
    let busy = true;
    let asking = false;

    reword(form);
    form.querySelector('legend').textContent = iface.id;
    describeLink(form, iface);
    describeAddresses(form, iface);
    describePorts(form, iface.id, ports);

    const wanted = () => Object.fromEntries(switches.map((c) => [c.name, c.checked]));
    const dirty = () => stored !== null && !same(wanted(), stored);
    // Save and Reset only for a change not saved; the mark says so in words.
    const update = () => {
        const locked = busy || asking || !supported || stored === null;
        for (const control of switches)
            control.disabled = locked;
        const changed = dirty();
        save.disabled = locked || !changed;
        reset.disabled = locked || !changed;
        unsaved.hidden = !changed;
        form.classList.toggle('changed', changed);
        fieldset.setAttribute('aria-busy', String(busy));
    };
    const setBusy = (value) => {
        busy = value;
        update();
    };
    // Each switch's blocked count beside it, and in words each switch
    // stored off that has been blocking.
    const drawCounters = () => {
        const warnings = [];
        SWITCHES.forEach((name, i) => {
            const counter = form.querySelector(`[name="${name}"]`).closest('.switch')
                .querySelector('.counter');
            const count = counts ? blocked(counts.entry, name) : null;
            counter.hidden = count === null;
            if (count === null)
                return;
            const time = counts.appliedAt === null ? null : since(counts.appliedAt);
            show(counter, time ? ['blocked-since', { count, time }] : ['blocked', { count }]);
            if (stored && stored[name] === false && count > 0) {
                warnings.push(time ? ['blocking-off-since', { protocol: PROTOCOLS[i], count, time }]
                    : ['blocking-off', { protocol: PROTOCOLS[i], count }]);
            }
        });
        const warning = form.querySelector('.warning');
        warning.hidden = warnings.length === 0;
        show(warning, warnings.length ? warnings : '');
    };
    const showCounters = (entry, appliedAt) => {
        counts = entry ? { entry, appliedAt } : null;
        drawCounters();
    };
    const showSettings = (settings) => {
        stored = settings;
        for (const control of switches)
            control.checked = settings[control.name] === true;
        update();
        drawCounters();
    };

    // The stored settings shown; on failure the last ones known stay, and
    // the message is returned.
    const refresh = async () => {
        try {
            showSettings(await call(SETTINGS_API, 'get', { adapter: iface.id }));
            return null;
        } catch (error) {
            rethrowUnlessWorded(error);
            if (stored)
                showSettings(stored);
            return sentence(error, 'read');
        }
    };

    // Whether to save over what someone else stored meanwhile: the device's
    // settings and the administrator's side by side, until one is chosen.
    const ask = (now, mine) => new Promise((resolve) => {
        show(form.querySelector('.conflict-text'), 'conflict');
        show(form.querySelector('.conflict-now-title'), 'conflict-now');
        show(form.querySelector('.conflict-now'), states(now));
        show(form.querySelector('.conflict-mine-title'), 'conflict-mine');
        show(form.querySelector('.conflict-mine'), states(mine));
        const answer = (confirmed) => {
            conflict.hidden = true;
            asking = false;
            resolve(confirmed);
        };
        conflict.querySelector('.confirm').onclick = () => answer(true);
        conflict.querySelector('.cancel').onclick = () => answer(false);
        asking = true;
        busy = false;
        conflict.hidden = false;
        say(message, '');
        update();
        conflict.querySelector('.confirm').focus();
    });

    // The device's settings read again first: a change made elsewhere since
    // they were shown is not overwritten unless the administrator says so.
    const submit = async () => {
        const mine = wanted();
        setBusy(true);
        say(message, 'checking');
        let now;
        try {
            now = await call(SETTINGS_API, 'get', { adapter: iface.id });
        } catch (error) {
            rethrowUnlessWorded(error);
            say(message, sentence(error, 'read'), 'error');
            return;
        }
        if (!same(now, stored) && !await ask(now, mine)) {
            stored = now;
            say(message, 'conflict-kept', 'error');
            return;
        }
        setBusy(true);
        say(message, 'saving');
        let outcome = { parts: [['saved']], kind: 'ok' };
        try {
            await call(SETTINGS_API, 'set', { adapter: iface.id, ...mine });
            stored = mine; // what the device now has, should the read below fail
        } catch (error) {
            rethrowUnlessWorded(error);
            outcome = { parts: sentence(error, 'save'), kind: 'error' };
        }
        const problem = await refresh();
        if (problem)
            outcome = { parts: [...outcome.parts, ...problem], kind: 'error' };
        say(message, outcome.parts, outcome.kind);
        await refreshCounters(); // the rules, and so their counts, start anew
    };

    form.addEventListener('change', update);
    form.addEventListener('submit', (event) => {
        event.preventDefault();
        if (!dirty())
            return;
        const hadFocus = form.contains(document.activeElement);
        submit()
            .then(() => {
                setBusy(false);
                if (hadFocus && !form.contains(document.activeElement))
                    message.focus(); // the disabled button lost it
            })
            .catch(failed);
    });
    reset.addEventListener('click', () => {
        showSettings(stored);
        say(message, '');
        switches[0].focus();
    });

    const load = async () => {
        if (supported) {
            const problem = await refresh();
            if (problem)
                say(message, problem, 'error');
        }
        setBusy(false);
    };
    return { id: iface.id, form, load, dirty, showCounters };
}

function showSupport(status) {
    if (status.support_vpn_passthrough === true) {
        say(banner, 'available', 'ok');
        return true;
    }
    say(banner, 'unavailable', 'error');
    return false;
}

// The interfaces that get a group of their own, each with the ports of its
// bridge; a port whose bridge is not listed keeps a group of its own.
function grouped(interfaces) {
    const shown = interfaces.filter((iface) => iface.id !== 'lo');
    const ids = new Set(shown.map((iface) => iface.id));
    const isPort = (iface) => typeof iface.bridge === 'string' && ids.has(iface.bridge);
    return shown.filter((iface) => !isPort(iface)).map((iface) => ({
        iface,
        ports: shown.filter((port) => isPort(port) && port.bridge === iface.id),
    }));
}

// The support status, the interfaces and whether the firewall's counters
// are served, asked at once.
async function load() {
    login.hidden = true;
    groups = [];
    list.replaceChildren();
    say(banner, 'loading');
    const [status, listing, counted] = await Promise.allSettled([call(STATUS_API, 'get'),
        call(INTERFACES_API, 'get'), countersServed()]);
    for (const outcome of [status, listing, counted]) {
        if (outcome.status === 'rejected')
            rethrowUnlessWorded(outcome.reason);
    }
    let supported = true;
    if (status.status === 'fulfilled')
        supported = showSupport(status.value);
    else
        say(banner, ['support-unknown', { reason: sentence(status.reason, 'read') }], 'error');
    if (listing.status === 'rejected') {
        say(banner, ['no-list', { reason: sentence(listing.reason, 'read') }], 'error');
        return;
    }
    groups = grouped(listing.value.interfaces)
        .map(({ iface, ports }) => makeGroup(iface, ports, supported));
    list.replaceChildren(...groups.map((group) => group.form));
    await Promise.all(groups.map((group) => group.load()));
    if (counted.value)
        watchCounters(groups, failed);
    else
        stopCounters();
}

// What no group handles: the token refused, or a fault of the page.
function failed(error) {
    if (error instanceof ApiError && error.unauthorized) {
        showLogin(sentence(error, 'read'));
        return;
    }
    say(banner, 'page-failed', 'error');
    throw error;
}

function offerLanguages() {
    const select = document.getElementById('language');
    select.replaceChildren(...Object.entries(LANGUAGES).map(([code, name]) => {
        const option = new Option(name, code, false, code === currentLanguage());
        option.lang = code;
        return option;
    }));
    select.addEventListener('change', () => useLanguage(select.value, true));
}

login.addEventListener('submit', (event) => {
    event.preventDefault();
    setToken(login.elements.token.value.trim());
    load().catch(failed);
});

// Leaving with a change not saved asks first.
window.addEventListener('beforeunload', (event) => {
    if (!groups.some((group) => group.dirty()))
        return;
    event.preventDefault();
    event.returnValue = text('leave');
});

startLanguage();
offerLanguages();
takeTokenFromAddress();
if (haveToken())
    load().catch(failed);
else
    showLogin('');
