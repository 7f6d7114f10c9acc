// The management page: whether the device supports VPN passthrough, and
// a group for each of its interfaces (group.js) but the loopback and the
// ports of a bridge, shown inside their bridge's group.
import { ApiError, call, callEach, forgetToken, haveToken, rethrowUnlessWorded, routes,
    setToken, takeTokenFromAddress } from './api.js';
import { countersListed, stopCounters, watchCounters } from './counters.js';
import { sentence } from './errors.js';
import { Group, readCall } from './group.js';
import { LANGUAGES, currentLanguage, onLanguage, say, startLanguage, text, useLanguage }
    from './messages.js';

const STATUS_API = 'TAVO.Core.Security.VPNPassthrough.Status';
const INTERFACES_API = 'TAVO.Core.Network.Interfaces';

const banner = document.getElementById('banner');
const login = document.getElementById('login');
const list = document.getElementById('interfaces');
let groups = [];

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

// The support status, the interfaces and the routes listing (whether the
// firewall's counters are served, whether the token may change settings),
// asked at once.
async function load() {
    const asked = Promise.allSettled([call(STATUS_API, 'get'), call(INTERFACES_API, 'get'),
        routes()]);
    login.hidden = true;
    groups = [];
    list.replaceChildren();
    say(banner, 'loading');
    const [status, listing, served] = await asked;
    for (const outcome of [status, listing, served]) {
        if (outcome.status === 'rejected')
            rethrowUnlessWorded(outcome.reason);
    }
    // Without the listing: no counters, and the service refuses what the
    // token may not do.
    const { list: listed = [], changeable = true } = served.value ?? {};
    const counted = countersListed(listed);
    let supported = true;
    if (status.status === 'fulfilled')
        supported = showSupport(status.value);
    else
        say(banner, ['support-unknown', { reason: sentence(status.reason, 'read') }], 'error');
    // A read-only token: the switches are shown, and why they stay as they are.
    if (!changeable) {
        const shown = JSON.parse(banner.dataset.i18n); // one part: a key, or [key, args]
        say(banner, [Array.isArray(shown) ? shown : [shown], ['read-only']],
            banner.dataset.kind);
    }
    if (listing.status === 'rejected') {
        say(banner, ['no-list', { reason: sentence(listing.reason, 'read') }], 'error');
        return;
    }
    const shown = grouped(listing.value.interfaces);
    // Every group's settings in one request, and the counts beside them,
    // asked before the groups are built (their answers find them built); a
    // group draws whichever comes first and the other when it comes.
    const settings = supported ? callEach(shown.map(({ iface }) => readCall(iface.id))) : [];
    const built = [];
    groups = built;
    if (counted)
        watchCounters(built, failed);
    else
        stopCounters();
    built.push(...shown.map(({ iface, ports }) => new Group(iface, ports,
        { supported, changeable }, failed)));
    // The groups enter the page once their settings are drawn, all at
    // once: one layout for all of them, not one now and another per answer.
    const forms = document.createDocumentFragment();
    forms.append(...built.map((group) => group.form));
    const outcomes = await Promise.allSettled(built.map((group, i) => group.load(settings[i])));
    if (groups !== built)
        return; // the form came back meanwhile
    list.replaceChildren(forms);
    for (const outcome of outcomes) {
        if (outcome.status === 'rejected')
            throw outcome.reason;
    }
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

// The first requests leave before anything else the page does.
takeTokenFromAddress();
const loading = haveToken() ? load() : null;
startLanguage();
offerLanguages();
onLanguage(() => groups.forEach((group) => group.drawCounters()));
if (loading)
    loading.catch(failed);
else
    showLogin('');
