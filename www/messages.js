// Every text of the page, in English and in German. A text shown is kept as
// its key and arguments on the element (data-i18n), so that a change of
// language words the whole page again, messages already shown included.

const LANGUAGE_KEY = 'tavo-page-language';

export const CATALOGUES = {
    en: {
        'title': 'VPN passthrough',
        'description': 'Which VPN connections may pass through the device, on each interface ' +
            'they enter.',
        'language': 'Language',
        'sign-in': 'Sign in',
        'token': 'Access token',
        'loading': 'Loading…',
        'up': 'Up',
        'down': 'Down',
        'state-unknown': 'State unknown',
        'no-address': 'No address',
        'save': 'Save',
        'reset': 'Reset',
        'saving': 'Saving…',
        'checking': 'Checking the device\'s settings…',
        'saved': 'Saved.',
        'unsaved': 'Unsaved changes',
        'leave': 'Changes that were not saved will be lost.',
        'port-of': 'port of {bridge}',
        'ports-governed': 'The switches of {bridge} govern what enters on its ports; a port ' +
            'has no switches of its own.',
        'on': 'on',
        'off': 'off',
        'states': 'PPTP {pptp}, IPsec {ipsec}, L2TP {l2tp}',
        'conflict': 'These settings were changed elsewhere since this page showed them. ' +
            'Nothing was saved yet.',
        'conflict-now': 'On the device now',
        'conflict-mine': 'About to be saved',
        'save-anyway': 'Save mine anyway',
        'keep-device': 'Cancel',
        'conflict-kept': 'Not saved. The device\'s settings are shown as stored now; ' +
            'your switches stay as you set them.',
        'blocked-since': '{count} blocked since {time}',
        'blocked': '{count} blocked',
        'blocking-off-since': '{protocol} is off here and has blocked {count} attempts to ' +
            'connect since {time}.',
        'blocking-off': '{protocol} is off here and has blocked {count} attempts to connect.',
        'available': 'VPN passthrough is available on this device.',
        'unavailable': 'VPN passthrough is not available on this device: it needs the router ' +
            'or bridge role, the firewall\'s NAT table and a port-forward rule. The switches ' +
            'cannot be changed.',
        'support-unknown': 'Whether VPN passthrough is available could not be found out: {reason}',
        'no-list': 'The interfaces could not be listed: {reason}',
        'page-failed': 'The page failed; reload it.',
        'unchanged': 'Nothing was changed.',
        'e114-save': 'The device refused the request: a switch was missing or not on or off.',
        'e114-read': 'The device refused the request: the interface was not named.',
        'e4311': 'The device has no interface of this name any more.',
        'e5901-save': 'The device could not apply the new settings: an internal failure of its ' +
            'files, its interface list or its firewall.',
        'e5901-read': 'The device could not read its settings (an internal failure).',
        'e5902-save': 'The new settings could not be stored, and the firewall could not be put ' +
            'back: the rules in force may differ from the stored settings. Save again.',
        'e5902-read': 'The device failed to restore its firewall.',
        'e5903': 'VPN passthrough is not available on this device as it stands.',
        'e-10': 'The access token was not accepted. Enter it again.',
        'e-15': 'The device could not lock its settings for the request, so it did not run. ' +
            'Try again.',
        'e-16': 'The service is stopping and took no new request. Try again once it is back.',
        'e-17': 'Too many connections from this computer are busy. Try again in a moment.',
        'e-22': 'The request did not reach the device in time. Try again.',
        'e-23': 'This access token may read the settings but not change them.',
        'e-24': 'Too many wrong access tokens came from this computer. Wait a moment and ' +
            'try again.',
        'read-only': 'This access token may read the settings but not change them: the ' +
            'switches cannot be changed.',
        'e-missing': 'The device does not offer this function (code {code}).',
        'e-module': 'The device\'s settings module failed to answer (code {code}).',
        'e-malformed': 'The service refused the request as malformed (code {code}).',
        'e-other': 'The device answered with error code {code}.',
        'e-network': 'The device could not be reached. Check the connection and try again.',
        'e-answer': 'The device gave an answer this page does not understand (HTTP {status}).',
    },
    de: {
        'title': 'VPN-Passthrough',
        'description': 'Welche VPN-Verbindungen das Gerät passieren dürfen, je Schnittstelle, ' +
            'auf der sie ankommen.',
        'language': 'Sprache',
        'sign-in': 'Anmelden',
        'token': 'Zugangsschlüssel',
        'loading': 'Wird geladen…',
        'up': 'Aktiv',
        'down': 'Inaktiv',
        'state-unknown': 'Zustand unbekannt',
        'no-address': 'Keine Adresse',
        'save': 'Speichern',
        'reset': 'Zurücksetzen',
        'saving': 'Wird gespeichert…',
        'checking': 'Die Einstellungen des Geräts werden geprüft…',
        'saved': 'Gespeichert.',
        'unsaved': 'Ungespeicherte Änderungen',
        'leave': 'Nicht gespeicherte Änderungen gehen verloren.',
        'port-of': 'Port von {bridge}',
        'ports-governed': 'Die Schalter von {bridge} bestimmen, was auf seinen Ports ankommt; ' +
            'ein Port hat keine eigenen Schalter.',
        'on': 'an',
        'off': 'aus',
        'states': 'PPTP {pptp}, IPsec {ipsec}, L2TP {l2tp}',
        'conflict': 'Diese Einstellungen wurden anderswo geändert, seit diese Seite sie ' +
            'anzeigte. Noch wurde nichts gespeichert.',
        'conflict-now': 'Jetzt auf dem Gerät',
        'conflict-mine': 'Zu speichern',
        'save-anyway': 'Meine trotzdem speichern',
        'keep-device': 'Abbrechen',
        'conflict-kept': 'Nicht gespeichert. Die Einstellungen des Geräts gelten jetzt als ' +
            'gespeichert; Ihre Schalter bleiben, wie Sie sie gesetzt haben.',
        'blocked-since': '{count} blockiert seit {time}',
        'blocked': '{count} blockiert',
        'blocking-off-since': '{protocol} ist hier aus und hat seit {time} {count} ' +
            'Verbindungsversuche blockiert.',
        'blocking-off': '{protocol} ist hier aus und hat {count} Verbindungsversuche blockiert.',
        'available': 'VPN-Passthrough ist auf diesem Gerät verfügbar.',
        'unavailable': 'VPN-Passthrough ist auf diesem Gerät nicht verfügbar: Es braucht die ' +
            'Router- oder Bridge-Rolle, die NAT-Tabelle der Firewall und eine ' +
            'Portweiterleitung. Die Schalter können nicht geändert werden.',
        'support-unknown': 'Ob VPN-Passthrough verfügbar ist, ließ sich nicht feststellen: ' +
            '{reason}',
        'no-list': 'Die Schnittstellen konnten nicht aufgelistet werden: {reason}',
        'page-failed': 'Die Seite ist ausgefallen; laden Sie sie neu.',
        'unchanged': 'Es wurde nichts geändert.',
        'e114-save': 'Das Gerät hat die Anfrage abgelehnt: Ein Schalter fehlte oder war weder ' +
            'an noch aus.',
        'e114-read': 'Das Gerät hat die Anfrage abgelehnt: Die Schnittstelle war nicht genannt.',
        'e4311': 'Das Gerät hat keine Schnittstelle dieses Namens mehr.',
        'e5901-save': 'Das Gerät konnte die neuen Einstellungen nicht anwenden: ein interner ' +
            'Fehler seiner Dateien, seiner Schnittstellenliste oder seiner Firewall.',
        'e5901-read': 'Das Gerät konnte seine Einstellungen nicht lesen (ein interner Fehler).',
        'e5902-save': 'Die neuen Einstellungen konnten nicht gespeichert und die Firewall nicht ' +
            'zurückgesetzt werden: Die geltenden Regeln können von den gespeicherten ' +
            'Einstellungen abweichen. Speichern Sie erneut.',
        'e5902-read': 'Das Gerät konnte seine Firewall nicht wiederherstellen.',
        'e5903': 'VPN-Passthrough ist auf diesem Gerät, so wie es eingerichtet ist, nicht ' +
            'verfügbar.',
        'e-10': 'Der Zugangsschlüssel wurde nicht angenommen. Geben Sie ihn erneut ein.',
        'e-15': 'Das Gerät konnte seine Einstellungen für die Anfrage nicht sperren, daher ' +
            'lief sie nicht. Versuchen Sie es erneut.',
        'e-16': 'Der Dienst wird beendet und nimmt keine neue Anfrage an. Versuchen Sie es ' +
            'erneut, sobald er wieder läuft.',
        'e-17': 'Zu viele Verbindungen von diesem Computer sind belegt. Versuchen Sie es ' +
            'gleich noch einmal.',
        'e-22': 'Die Anfrage hat das Gerät nicht rechtzeitig erreicht. Versuchen Sie es erneut.',
        'e-23': 'Dieser Zugangsschlüssel darf die Einstellungen lesen, aber nicht ändern.',
        'e-24': 'Von diesem Computer kamen zu viele falsche Zugangsschlüssel. Warten Sie einen ' +
            'Moment und versuchen Sie es erneut.',
        'read-only': 'Dieser Zugangsschlüssel darf die Einstellungen lesen, aber nicht ändern: ' +
            'Die Schalter lassen sich nicht umstellen.',
        'e-missing': 'Das Gerät bietet diese Funktion nicht an (Code {code}).',
        'e-module': 'Das Einstellungsmodul des Geräts hat nicht geantwortet (Code {code}).',
        'e-malformed': 'Der Dienst hat die Anfrage als fehlerhaft abgelehnt (Code {code}).',
        'e-other': 'Das Gerät hat mit dem Fehlercode {code} geantwortet.',
        'e-network': 'Das Gerät war nicht erreichbar. Prüfen Sie die Verbindung und versuchen ' +
            'Sie es erneut.',
        'e-answer': 'Das Gerät gab eine Antwort, die diese Seite nicht versteht (HTTP {status}).',
    },
};

export const LANGUAGES = { en: 'English', de: 'Deutsch' };

let language = 'en';

// The stored choice, else the first of the browser's languages the page has.
function initialLanguage() {
    let chosen = null;
    try {
        chosen = localStorage.getItem(LANGUAGE_KEY);
    } catch {
        // Storage refused: the browser's languages decide.
    }
    if (chosen in CATALOGUES)
        return chosen;
    for (const tag of navigator.languages ?? [navigator.language]) {
        const primary = String(tag).toLowerCase().split('-')[0];
        if (primary in CATALOGUES)
            return primary;
    }
    return 'en';
}

// A text is one message or several joined by a space; a message is a key,
// or [key, arguments], an argument itself a text.
export function text(parts) {
    const list = Array.isArray(parts) && Array.isArray(parts[0]) ? parts : [parts];
    return list.map((part) => {
        const [key, args = {}] = Array.isArray(part) ? part : [part];
        const template = CATALOGUES[language][key] ?? CATALOGUES.en[key] ?? key;
        return template.replace(/\{(\w+)\}/g, (_, name) => {
            const value = args[name];
            return typeof value === 'string' || typeof value === 'number' ? String(value)
                : text(value);
        });
    }).join(' ');
}

// Shows parts in element, as they read in the language now and in the next.
export function show(element, parts) {
    element.dataset.i18n = JSON.stringify(parts);
    element.textContent = parts === '' ? '' : text(parts);
}

// show, and the kind of the text ('ok', 'error' or '') for its style.
export function say(element, parts, kind = '') {
    show(element, parts);
    element.dataset.kind = kind;
}

export function reword(root) {
    for (const element of root.querySelectorAll('[data-i18n]'))
        element.textContent = element.dataset.i18n === '""' ? ''
            : text(JSON.parse(element.dataset.i18n));
    for (const element of root.querySelectorAll('[data-i18n-attr]')) {
        const [attribute, key] = element.dataset.i18nAttr.split(':');
        element.setAttribute(attribute, text(key));
    }
}

export function currentLanguage() {
    return language;
}

const followers = [];

// fn is called after each change of language, for what is worded beyond
// the catalogue (times and dates in the language's own form).
export function onLanguage(fn) {
    followers.push(fn);
}

// The page in lang, remembered for the next visit when remember is set.
export function useLanguage(lang, remember) {
    language = lang in CATALOGUES ? lang : 'en';
    if (remember) {
        try {
            localStorage.setItem(LANGUAGE_KEY, language);
        } catch {
            // Not remembered, but in use.
        }
    }
    document.documentElement.lang = language;
    document.title = text('title');
    reword(document);
    for (const fn of followers)
        fn();
}

export function startLanguage() {
    useLanguage(initialLanguage(), false);
}
