// An error code as a sentence for the person at the page (the codes: the
// README's error table). action is 'save' for an update, 'read' otherwise;
// an update that failed says whether anything was changed, where that is
// known.

const UNCHANGED = ' Nothing was changed.';

// The module's codes.
const MODULE = {
    114: {
        save: 'The device refused the request: a switch was missing or not on or off.' + UNCHANGED,
        read: 'The device refused the request: the interface was not named.',
    },
    4311: {
        save: 'The device has no interface of this name any more.' + UNCHANGED,
        read: 'The device has no interface of this name any more.',
    },
    5901: {
        save: 'The device could not apply the new settings: an internal failure of its files, ' +
            'its interface list or its firewall.' + UNCHANGED,
        read: 'The device could not read its settings (an internal failure).',
    },
    5902: {
        save: 'The new settings could not be stored, and the firewall could not be put back: ' +
            'the rules in force may differ from the stored settings. Save again.',
        read: 'The device failed to restore its firewall.',
    },
    5903: {
        save: 'VPN passthrough is not available on this device as it stands.' + UNCHANGED,
        read: 'VPN passthrough is not available on this device as it stands.',
    },
};

// The host's codes whose request never ran: an update changed nothing.
const HOST_NOT_RUN = {
    '-10': 'The access token was not accepted. Enter it again.',
    '-15': 'The device could not lock its settings for the request, so it did not run. ' +
        'Try again.',
    '-16': 'The service is stopping and took no new request. Try again once it is back.',
    '-17': 'Too many connections from this computer are busy. Try again in a moment.',
    '-22': 'The request did not reach the device in time. Try again.',
    '-23': 'This access token may read the settings but not change them.',
    '-24': 'Too many wrong access tokens came from this computer. Wait a moment and try again.',
};

function hostSentence(code) {
    if (String(code) in HOST_NOT_RUN)
        return { text: HOST_NOT_RUN[code], ran: false };
    if (code >= -5 && code <= -3)
        return { text: `The device does not offer this function (code ${code}).`, ran: false };
    if (code >= -9 && code <= -6)
        return { text: `The device's settings module failed to answer (code ${code}).`, ran: true };
    if (code < 0)
        return { text: `The service refused the request as malformed (code ${code}).`, ran: false };
    return { text: `The device answered with error code ${code}.`, ran: true };
}

export function sentence(error, action) {
    if (error.code === 'network')
        return 'The device could not be reached. Check the connection and try again.';
    if (error.code === 'answer')
        return 'The device gave an answer this page does not understand ' +
            `(HTTP ${error.httpStatus}).`;
    if (error.code in MODULE)
        return MODULE[error.code][action];
    const { text, ran } = hostSentence(error.code);
    return action === 'save' && !ran && error.code !== -10 ? text + UNCHANGED : text;
}
