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

// The last time worded, for its moment, language and day: each wording
// makes a formatter of its own, which three switches of every group would
// otherwise pay at each drawing.
let worded = { key: '', text: '' };

// When the rules were applied, as the clock reads it: the time alone for
// today, else the date too.
export function since(appliedAt) {
    const day = new Date().toDateString();
    const key = `${currentLanguage()} ${appliedAt} ${day}`;
    if (worded.key === key)
        return worded.text;
    const when = new Date(appliedAt * 1000);
    const text = day === when.toDateString()
        ? when.toLocaleTimeString(currentLanguage(), { hour: '2-digit', minute: '2-digit' })
        : when.toLocaleString(currentLanguage(), { dateStyle: 'short', timeStyle: 'short' });
    worded = { key, text };
    return text;
}

let timer = null;
let refreshNow = null;

// Shows the counts in groups (each with id and showCounters(entry,
// appliedAt)), now and while the page is visible, until the next watch;
// failed is told a refused token or a fault of the page.
export function watchCounters(groups, failed) {
    clearInterval(timer);
    timer = null;
    refreshNow = async () => {
        let data = null;
        try {
            data = await call(COUNTERS_API, 'get');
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
