// The service's API as the page calls it: one POST of an envelope, or of a
// batch of them, to /api, the bearer token its only credential. The token lives in sessionStorage
// alone: never in a cookie, so no other site's request carries it, and never
// in an address, so no log or history keeps it.

const TOKEN_KEY = 'tavo-webapi-token';

// A failed call: code is the answer's error_code, or 'network' (no answer)
// or 'answer' (an answer that is not the service's envelope).
export class ApiError extends Error {
    constructor(code, httpStatus = 0) {
        super(`API error ${code}`);
        this.code = code;
        this.httpStatus = httpStatus;
    }

    get unauthorized() {
        return this.code === -10;
    }
}

// An error the caller words itself, an answer of the service, returns;
// the token refused (that goes up to the form) or a fault of the page's own
// is thrown on.
export function rethrowUnlessWorded(error) {
    if (!(error instanceof ApiError) || error.unauthorized)
        throw error;
}

// A token handed over in the address (#token=...) moves to sessionStorage,
// and the address bar forgets it.
export function takeTokenFromAddress() {
    const match = /^#token=([^&]*)/.exec(location.hash);
    if (!match)
        return;
    history.replaceState(null, '', location.pathname + location.search);
    let token = match[1];
    try {
        token = decodeURIComponent(token);
    } catch {
        // A token with a bare '%' in it stands as it came.
    }
    if (token)
        setToken(token);
}

export function haveToken() {
    return Boolean(sessionStorage.getItem(TOKEN_KEY));
}

export function setToken(token) {
    sessionStorage.setItem(TOKEN_KEY, token);
}

export function forgetToken() {
    sessionStorage.removeItem(TOKEN_KEY);
}

async function exchange(init) {
    try {
        return await fetch('/api', {
            ...init,
            headers: {
                ...init.headers,
                'Authorization': `Bearer ${sessionStorage.getItem(TOKEN_KEY) ?? ''}`,
            },
            cache: 'no-store',
            credentials: 'omit',
        });
    } catch {
        throw new ApiError('network');
    }
}

// The routes the service serves, [{api, method, version, read_only}, ...],
// and whether the token may change settings (false for the read-only role).
export async function routes() {
    const response = await exchange({ method: 'GET' });
    const answer = await response.clone().json().catch(() => null);
    return { list: await answerOf(response), changeable: answer?.role !== 'read-only' };
}

// The answer's data on success; throws ApiError otherwise.
export async function call(api, method, params = {}) {
    return answerOf(await exchange(post(envelope([api, method, params]))));
}

// The most calls the service takes in one batch (its README's limits).
const MAX_BATCH = 256;

// calls ([api, method, params] each) in as few requests as the service
// takes, each a batch: a promise per call, in order, settled as call's
// would be. A batch refused whole, or not answered, settles each of its
// calls with that failure.
export function callEach(calls) {
    const outcomes = [];
    for (let i = 0; i < calls.length; i += MAX_BATCH)
        outcomes.push(...batch(calls.slice(i, i + MAX_BATCH)));
    return outcomes;
}

function batch(calls) {
    const answers = exchange(post(calls.map(envelope))).then(async (response) => {
        const answer = await bodyOf(response);
        if (response.status === 200 && Array.isArray(answer) && answer.length === calls.length)
            return answer;
        dataOf(answer, response.status); // the failure of the whole batch, thrown
        throw new ApiError('answer', response.status); // or no answer of the service's
    });
    return calls.map((_, i) => answers.then((list) => dataOf(list[i], 200)));
}

function envelope([api, method, params = {}]) {
    return { api, version: 1, method, params };
}

function post(body) {
    return {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(body),
    };
}

async function bodyOf(response) {
    try {
        return await response.json();
    } catch {
        return null; // not the service's envelope: told apart by dataOf
    }
}

async function answerOf(response) {
    return dataOf(await bodyOf(response), response.status);
}

function dataOf(answer, httpStatus) {
    if (httpStatus === 401)
        throw new ApiError(-10, 401);
    if (!answer || typeof answer.error_code !== 'number')
        throw new ApiError('answer', httpStatus);
    if (answer.error_code !== 0)
        throw new ApiError(answer.error_code, httpStatus);
    return answer.data;
}
