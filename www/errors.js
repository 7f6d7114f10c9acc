// An error code as a message for the person at the page (the codes: the
// README's error table), in the terms of messages.js. action is 'save' for
// an update, 'read' otherwise; an update that failed says whether anything
// was changed, where that is known.

// The module's codes: the message for a save and for a read.
const MODULE = {
    114: ['e114-save', 'e114-read'],
    4311: ['e4311', 'e4311'],
    5901: ['e5901-save', 'e5901-read'],
    5902: ['e5902-save', 'e5902-read'],
    5903: ['e5903', 'e5903'],
};

// The host's codes whose request never ran: an update changed nothing.
const HOST_NOT_RUN = [-10, -15, -16, -17, -22, -23, -24];

function hostMessage(code) {
    if (HOST_NOT_RUN.includes(code))
        return { message: [`e${code}`], ran: false };
    if (code >= -5 && code <= -3)
        return { message: ['e-missing', { code }], ran: false };
    if (code >= -9 && code <= -6)
        return { message: ['e-module', { code }], ran: true };
    if (code < 0)
        return { message: ['e-malformed', { code }], ran: false };
    return { message: ['e-other', { code }], ran: true };
}

// The message parts (messages.js) for error.
export function sentence(error, action) {
    if (error.code === 'network')
        return [['e-network']];
    if (error.code === 'answer')
        return [['e-answer', { status: error.httpStatus }]];
    const save = action === 'save';
    if (error.code in MODULE) {
        const message = [MODULE[error.code][save ? 0 : 1]];
        return save && error.code !== 5902 ? [message, ['unchanged']] : [message];
    }
    const { message, ran } = hostMessage(error.code);
    return save && !ran && error.code !== -10 ? [message, ['unchanged']] : [message];
}
