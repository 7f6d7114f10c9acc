// The firewall's counts of the new connections each switch blocked since
// its rules were applied, beside the switches: only when the device serves
// the counters module (its route listed), and asked again while the page is
// visible, every half minute and whenever it comes back into view.
import { ApiError, call } from './api.js';
import { currentLanguage } from './messages.js';

const COUNTERS_API = 'TAVO.Core.Security.FirewallCounters';
const REFRESH_MS = 30000;

// Each switch's name in the counters' answer.
export const COUNTED = {
    pptp_passthrough_enable: 'pptp',
    ipsec_passthrough_enable: 'ipsec',
    l2tp_passthrough_enable: 'l2tp',
};

// Whether the routes listing (api.js routes) holds the counters.
export function countersListed(list) {
    return Array.isArray(list) &&
        list.some((route) => route.api === COUNTERS_API && route.method === 'get');
}

// Blocked in both families; null when the answer has no such count.
export function blocked(entry, name) {
    const counts = entry?.[COUNTED[name]];
    const of = (family) => counts?.[family]?.blocked;
    return Number.isFinite(of('ipv4')) && Number.isFinite(of('ipv6')) ? of('ipv4') + of('ipv6')
        : null;
}

// The formats of times in each language, made once: making one loads the
// language's date formats, which costs far more than wording a time.
const formats = new Map();

function formatsOf(language) {
    if (!formats.has(language)) {
        formats.set(language, {
            time: new Intl.DateTimeFormat(language, { hour: '2-digit', minute: '2-digit' }),
            date: new Intl.DateTimeFormat(language, { dateStyle: 'short', timeStyle: 'short' }),
        });
    }
    return formats.get(language);
}

// When the rules were applied, as the clock reads it: the time alone for
// today, else the date too.
export function since(appliedAt) {
    const when = new Date(appliedAt * 1000);
    const { time, date } = formatsOf(currentLanguage());
    return new Date().toDateString() === when.toDateString() ? time.format(when)
        : date.format(when);
}

let timer = null;
let refreshNow = null;

// Shows the counts in groups (each with id and showCounters(entry,
// appliedAt)), now and while the page is visible, until the next watch;
// failed is told a refused token or a fault of the page. groups may be
// filled after the call: each answer draws the groups it then holds.
export function watchCounters(groups, failed) {
    clearInterval(timer);
    timer = null;
    refreshNow = async () => {
        let data = null;
        const asked = call(COUNTERS_API, 'get');
        formatsOf(currentLanguage()); // made while the counts are on their way
        try {
            data = await asked;
        } catch (error) {
            if (!(error instanceof ApiError) || error.unauthorized)
                throw error;
        }
        const entries = new Map((Array.isArray(data?.interfaces) ? data.interfaces : [])
            .map((entry) => [entry.id, entry]));
        const appliedAt = Number.isInteger(data?.applied_at) ? data.applied_at : null;
        for (const group of groups)
            group.showCounters(data ? entries.get(group.id) ?? null : null, appliedAt);
    };
    const tick = () => refreshNow().catch(failed);
    const follow = () => {
        clearInterval(timer);
        timer = document.visibilityState === 'visible' ? setInterval(tick, REFRESH_MS) : null;
        if (timer !== null)
            tick();
    };
    document.onvisibilitychange = follow;
    follow();
}

// The counts asked again at once (the rules were just applied anew).
export function refreshCounters() {
    return refreshNow ? refreshNow() : Promise.resolve();
}

export function stopCounters() {
    clearInterval(timer);
    timer = null;
    refreshNow = null;
    document.onvisibilitychange = null;
}
