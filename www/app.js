// The management page: whether the device supports VPN passthrough, and
// for each of its interfaces (but the loopback) the three switches as the
// device has them stored, saved one interface at a time.
import {
    ApiError, call, forgetToken, haveToken, mayChange, setToken, takeTokenFromAddress,
} from './api.js';
import { sentence } from './errors.js';

const STATUS_API = 'TAVO.Core.Security.VPNPassthrough.Status';
const SETTINGS_API = 'TAVO.Core.Security.VPNPassthrough';
const INTERFACES_API = 'TAVO.Core.Network.Interfaces';
const SWITCHES = ['pptp_passthrough_enable', 'ipsec_passthrough_enable', 'l2tp_passthrough_enable'];

const banner = document.getElementById('banner');
const login = document.getElementById('login');
const list = document.getElementById('interfaces');
const template = document.getElementById('interface-template');

// An error the caller words itself: an answer of the service, but for the
// token refused (that goes up to the form) or a fault of the page's own.
function rethrowUnlessWorded(error) {
    if (!(error instanceof ApiError) || error.unauthorized)
        throw error;
}

function say(element, text, kind = '') {
    element.textContent = text;
    element.dataset.kind = kind;
}

// Without a token that the service takes, the form is all there is.
function showLogin(text) {
    forgetToken();
    list.replaceChildren();
    say(banner, '');
    login.hidden = false;
    say(document.getElementById('login-message'), text, text ? 'error' : '');
    login.elements.token.value = '';
    login.elements.token.focus();
}

function describeLink(form, iface) {
    const link = form.querySelector('.link');
    const known = iface.status === 'up' || iface.status === 'down';
    link.textContent = known ? (iface.status === 'up' ? 'Up' : 'Down') : 'State unknown';
    link.dataset.status = known ? iface.status : 'unknown';
    form.querySelector('.kind').textContent = [iface.kind, iface.mac].filter(Boolean).join(' · ');
    const addresses = Array.isArray(iface.addresses) ? iface.addresses : [];
    const items = addresses.map((address) => {
        const item = document.createElement('li');
        item.textContent = address;
        return item;
    });
    if (items.length === 0) {
        items.push(document.createElement('li'));
        items[0].textContent = 'No address';
    }
    form.querySelector('.addresses').replaceChildren(...items);
}

// One interface's group; an unauthorized answer is thrown on to the caller.
function makeGroup(iface, supported, changeable) {
    const form = template.content.firstElementChild.cloneNode(true);
    const fieldset = form.querySelector('fieldset');
    const message = form.querySelector('.message');
    const save = form.querySelector('button');
    const switches = SWITCHES.map((name) => form.elements[name]);
    let stored = null; // the settings as the device last reported them

    form.querySelector('legend').textContent = iface.id;
    describeLink(form, iface);

    const show = (settings) => {
        stored = settings;
        for (const control of switches)
            control.checked = settings[control.name] === true;
    };
    const setBusy = (busy) => {
        fieldset.setAttribute('aria-busy', String(busy));
        fieldset.disabled = busy || !supported || !changeable || stored === null;
    };

    // The stored settings shown; on failure the last ones known stay, and
    // the sentence is returned.
    const refresh = async () => {
        try {
            show(await call(SETTINGS_API, 'get', { adapter: iface.id }));
            return '';
        } catch (error) {
            rethrowUnlessWorded(error);
            if (stored)
                show(stored);
            return sentence(error, 'read');
        }
    };

    const submit = async () => {
        const wanted = {};
        for (const control of switches)
            wanted[control.name] = control.checked;
        setBusy(true);
        say(message, 'Saving…');
        let outcome = { text: 'Saved.', kind: 'ok' };
        try {
            await call(SETTINGS_API, 'set', { adapter: iface.id, ...wanted });
            stored = wanted; // what the device now has, should the read below fail
        } catch (error) {
            rethrowUnlessWorded(error);
            outcome = { text: sentence(error, 'save'), kind: 'error' };
        }
        const problem = await refresh();
        if (problem)
            outcome = { text: `${outcome.text} ${problem}`, kind: 'error' };
        say(message, outcome.text, outcome.kind);
    };

    form.addEventListener('submit', (event) => {
        event.preventDefault();
        const hadFocus = form.contains(document.activeElement);
        submit()
            .then(() => {
                setBusy(false);
                if (hadFocus)
                    save.focus(); // the disabled button lost it
            })
            .catch(failed);
    });

    const load = async () => {
        if (supported) {
            const problem = await refresh();
            if (problem)
                say(message, problem, 'error');
        }
        setBusy(false);
    };
    return { form, load };
}

function showSupport(status) {
    if (status.support_vpn_passthrough === true) {
        say(banner, 'VPN passthrough is available on this device.', 'ok');
        return true;
    }
    say(banner, 'VPN passthrough is not available on this device: it needs the router or ' +
        'bridge role, the firewall\'s NAT table and a port-forward rule. ' +
        'The switches cannot be changed.', 'error');
    return false;
}

async function load() {
    login.hidden = true;
    list.replaceChildren();
    say(banner, 'Loading…');
    let supported = true;
    try {
        supported = showSupport(await call(STATUS_API, 'get'));
    } catch (error) {
        rethrowUnlessWorded(error);
        say(banner, 'Whether VPN passthrough is available could not be found out: ' +
            sentence(error, 'read'), 'error');
    }
    let interfaces;
    try {
        ({ interfaces } = await call(INTERFACES_API, 'get'));
    } catch (error) {
        rethrowUnlessWorded(error);
        say(banner, 'The interfaces could not be listed: ' + sentence(error, 'read'), 'error');
        return;
    }
    // A read-only token: the switches are shown, and why they stay as they are.
    const changeable = await mayChange();
    if (!changeable)
        say(banner, `${banner.textContent} This access token may read the settings but not ` +
            'change them: the switches cannot be changed.', banner.dataset.kind);
    const groups = interfaces.filter((iface) => iface.id !== 'lo')
        .map((iface) => makeGroup(iface, supported, changeable));
    list.replaceChildren(...groups.map((group) => group.form));
    await Promise.all(groups.map((group) => group.load()));
}

// What no group handles: the token refused, or a fault of the page.
function failed(error) {
    if (error instanceof ApiError && error.unauthorized) {
        showLogin(sentence(error, 'read'));
        return;
    }
    say(banner, 'The page failed; reload it.', 'error');
    throw error;
}

login.addEventListener('submit', (event) => {
    event.preventDefault();
    setToken(login.elements.token.value.trim());
    load().catch(failed);
});

takeTokenFromAddress();
if (haveToken())
    load().catch(failed);
else
    showLogin('');
