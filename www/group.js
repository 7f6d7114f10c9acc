// One interface's group: its state, the ports of a bridge, its three
// switches as the device has them stored, the firewall's counts beside
// them, and its own Save. A change not saved is marked in words and can be
// reset; a save first reads the device's settings again, and asks before
// overwriting a change made elsewhere since they were shown. An answer that
// refuses the token is thrown on to the caller.
import { call, rethrowUnlessWorded } from './api.js';
import { blocked, refreshCounters, since } from './counters.js';
import { sentence } from './errors.js';
import { reword, say, show } from './messages.js';

const SETTINGS_API = 'TAVO.Core.Security.VPNPassthrough';
export const SWITCHES = ['pptp_passthrough_enable', 'ipsec_passthrough_enable',
    'l2tp_passthrough_enable'];
const PROTOCOLS = ['PPTP', 'IPsec', 'L2TP'];

const template = document.getElementById('interface-template');
const portTemplate = document.getElementById('port-template');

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
    form.querySelector('.ports').hidden = ports.length === 0;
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

// The call that reads an interface's settings, for callEach.
export function readCall(id) {
    return [SETTINGS_API, 'get', { adapter: id }];
}

export class Group {
    // failed is told what the group cannot handle (a refused token).
    // may: whether the device supports VPN passthrough (supported) and the
    // token may change settings (changeable).
    constructor(iface, ports, may, failed) {
        this.id = iface.id;
        this.supported = may.supported;
        this.changeable = may.changeable;
        this.stored = null; // the settings as the device last reported them
        this.counts = null; // the firewall's counts of the interface, when shown
        this.busy = true;
        this.asking = false;
        this.form = template.content.firstElementChild.cloneNode(true);
        const find = (selector) => this.form.querySelector(selector);
        this.fieldset = find('fieldset');
        this.message = find('.message');
        this.save = find('.save');
        this.reset = find('.reset');
        this.conflict = find('.conflict');
        this.switches = SWITCHES.map((name) => this.form.elements[name]);
        reword(this.form);
        find('legend').textContent = iface.id;
        describeLink(this.form, iface);
        describeAddresses(this.form, iface);
        describePorts(this.form, iface.id, ports);
        this.failed = failed;
        this.listen();
    }

    listen() {
        this.form.addEventListener('change', () => this.update());
        this.form.addEventListener('submit', (event) => {
            event.preventDefault();
            if (!this.dirty())
                return;
            const hadFocus = this.form.contains(document.activeElement);
            this.submit().then(() => {
                this.setBusy(false);
                if (hadFocus && !this.form.contains(document.activeElement))
                    this.message.focus(); // the disabled button lost it
            }).catch(this.failed);
        });
        this.reset.addEventListener('click', () => {
            this.showSettings(this.stored);
            say(this.message, '');
            this.switches[0].focus();
        });
    }

    wanted() {
        return Object.fromEntries(this.switches.map((control) => [control.name, control.checked]));
    }

    dirty() {
        return this.stored !== null && !same(this.wanted(), this.stored);
    }

    // Save and Reset only for a change not saved; the mark says so in words.
    update() {
        const locked = this.busy || this.asking || !this.supported || !this.changeable ||
            this.stored === null;
        for (const control of this.switches)
            control.disabled = locked;
        const changed = this.dirty();
        this.save.disabled = locked || !changed;
        this.reset.disabled = locked || !changed;
        this.form.querySelector('.unsaved').hidden = !changed;
        this.form.classList.toggle('changed', changed);
        this.fieldset.setAttribute('aria-busy', String(this.busy));
    }

    setBusy(busy) {
        this.busy = busy;
        this.update();
    }

    showSettings(settings) {
        this.stored = settings;
        for (const control of this.switches)
            control.checked = settings[control.name] === true;
        this.update();
        this.drawCounters();
    }

    // entry: the interface's counts (null: none shown); appliedAt: since when.
    showCounters(entry, appliedAt) {
        this.counts = entry ? { entry, appliedAt } : null;
        this.drawCounters();
    }

    // Each switch's blocked count beside it, and in words each switch
    // stored off that has been blocking.
    drawCounters() {
        const warnings = [];
        SWITCHES.forEach((name, i) => {
            const counter = this.form.elements[name].closest('.switch').querySelector('.counter');
            const count = this.counts ? blocked(this.counts.entry, name) : null;
            counter.hidden = count === null;
            if (count === null)
                return;
            const time = this.counts.appliedAt === null ? null : since(this.counts.appliedAt);
            show(counter, time ? ['blocked-since', { count, time }] : ['blocked', { count }]);
            const protocol = PROTOCOLS[i];
            if (this.stored?.[name] === false && count > 0) {
                warnings.push(time ? ['blocking-off-since', { protocol, count, time }]
                    : ['blocking-off', { protocol, count }]);
            }
        });
        const warning = this.form.querySelector('.warning');
        warning.hidden = warnings.length === 0;
        show(warning, warnings.length ? warnings : '');
    }

    // The stored settings shown, as pending (a read of them) brings them;
    // on failure the last ones known stay, and the message is returned.
    async refresh(pending = this.read()) {
        try {
            this.showSettings(await pending);
            return null;
        } catch (error) {
            rethrowUnlessWorded(error);
            if (this.stored)
                this.showSettings(this.stored);
            return sentence(error, 'read');
        }
    }

    // The settings as the device has them stored.
    read() {
        return call(...readCall(this.id));
    }

    // The first settings shown, as pending (the group's share of one batch
    // for all groups, readCall) brings them.
    async load(pending) {
        if (this.supported) {
            const problem = await this.refresh(pending);
            if (problem)
                say(this.message, problem, 'error');
        }
        this.setBusy(false);
    }

    // Whether to save over what someone else stored meanwhile: the device's
    // settings and the administrator's side by side, until one is chosen.
    ask(now, mine) {
        const find = (selector) => this.form.querySelector(selector);
        show(find('.conflict-text'), 'conflict');
        show(find('.conflict-now-title'), 'conflict-now');
        show(find('.conflict-now'), states(now));
        show(find('.conflict-mine-title'), 'conflict-mine');
        show(find('.conflict-mine'), states(mine));
        return new Promise((resolve) => {
            const answer = (confirmed) => {
                this.conflict.hidden = true;
                this.asking = false;
                resolve(confirmed);
            };
            this.conflict.querySelector('.confirm').onclick = () => answer(true);
            this.conflict.querySelector('.cancel').onclick = () => answer(false);
            this.asking = true;
            this.busy = false;
            this.conflict.hidden = false;
            say(this.message, '');
            this.update();
            this.conflict.querySelector('.confirm').focus();
        });
    }

    // The device's settings read again first: a change made elsewhere since
    // they were shown is not overwritten unless the administrator says so.
    async submit() {
        const mine = this.wanted();
        this.setBusy(true);
        say(this.message, 'checking');
        let now;
        try {
            now = await this.read();
        } catch (error) {
            rethrowUnlessWorded(error);
            say(this.message, sentence(error, 'read'), 'error');
            return;
        }
        if (!same(now, this.stored) && !await this.ask(now, mine)) {
            this.stored = now;
            say(this.message, 'conflict-kept', 'error');
            return;
        }
        await this.store(mine);
        refreshCounters().catch(this.failed); // the rules, and their counts, start anew
    }

    async store(mine) {
        this.setBusy(true);
        say(this.message, 'saving');
        let outcome = { parts: [['saved']], kind: 'ok' };
        try {
            await call(SETTINGS_API, 'set', { adapter: this.id, ...mine });
            this.stored = mine; // what the device now has, should the read below fail
        } catch (error) {
            rethrowUnlessWorded(error);
            outcome = { parts: sentence(error, 'save'), kind: 'error' };
        }
        const problem = await this.refresh();
        if (problem)
            outcome = { parts: [...outcome.parts, ...problem], kind: 'error' };
        say(this.message, outcome.parts, outcome.kind);
    }
}
