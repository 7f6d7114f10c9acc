// The web-API host: loads modules, dispatches requests to their entry
// functions and turns what they did into an answer envelope.
//
//   request:  {"api": "...", "version": 1, "method": "...", "params": {...}}
//             "version" defaults to 1 and "params" to {}.
//   answer:   {"error_code": 0, "data": ...}                 success
//             {"error_code": N, "data": ...}                 the module's error N (data as
//                                                            the module gave it, usually null)
//             {"error_code": H, "data": null, "error": "..."} the host's own failure
//   batch:    [request, request, ...] answered [answer, answer, ...], in order
//
// The host's own codes are negative, so they never collide with a module's.
#ifndef TAVO_WEBAPI_HOST_H
#define TAVO_WEBAPI_HOST_H

#include <tavo/webapi.h>

#include <json/value.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace TAVO {

enum HostError {
    kHostBadJson = -1,      // the request is not valid JSON
    kHostBadRequest = -2,   // not an object, "api"/"method" missing or not strings,
                            // "version" not an integer, "params" not an object
    kHostNoApi = -3,        // no module registered that API name
    kHostNoVersion = -4,    // the API exists, but not in that version
    kHostNoMethod = -5,     // the API and version exist, but not that method
    kHostNoAnswer = -6,     // the entry function returned without answering
    kHostTwoAnswers = -7,   // the entry function answered more than once
    kHostException = -8,    // the entry function ended by an exception
    kHostBadErrorCode = -9, // the entry function answered an error code <= 0, which would
                            // read as success or as one of the host's own codes
    // Failures of the HTTP service (tavo-webapi serve) before a request reaches
    // a module, and of the per-API lock.
    kHostUnauthorized = -10,         // no or a wrong bearer token on a TCP listener
    kHostMethodNotAllowed = -11,     // an HTTP method other than GET or POST on /api
    kHostTooLarge = -12,             // a request body over the service's limit
    kHostUnsupportedMediaType = -13, // a POST whose Content-Type is not application/json
    kHostNoSuchPath = -14,           // an HTTP path other than /api
    kHostLockFailed = -15,           // the API's lock file could not be created, opened or locked
    kHostStopping = -16,             // the service is stopping and takes no new request
    kHostBusy = -17,                 // too many connections: from one address, or in all
    kHostBadHttp = -18,              // a malformed or ambiguous HTTP request head
    kHostNotImplemented = -19,       // a Transfer-Encoding other than chunked
    kHostHeadTooLarge = -20,         // a request head over the service's limit
    kHostHttpVersion = -21,          // an HTTP version other than 1.0 and 1.1
    kHostRequestTimeout = -22,       // the request did not arrive whole in time
    kHostForbidden = -23,            // a read-only caller asked for a method its role may not call
    kHostThrottled = -24,            // too many wrong tokens from one address: wait and try again
    kHostBadBatch = -25,             // a batch that is empty or holds more than kMaxBatch requests
};

// The most requests one batch may hold: far more than a page of every
// interface asks at once, few enough that one batch cannot hold a thread
// of the service for long.
constexpr size_t kMaxBatch = 256;

struct TAVO_WEBAPI_EXPORT Answer {
    int error_code = 0;
    Json::Value data;  // the module's data; null for the host's failures
    std::string error; // the host's failures only: what went wrong

    bool host_failure() const { return error_code < 0; }
};

struct TAVO_WEBAPI_EXPORT Request {
    std::string api;
    int version = 1;
    std::string method;
    Json::Value params{Json::objectValue};
};

struct TAVO_WEBAPI_EXPORT Route {
    std::string api;
    int version;
    std::string method;
    std::string module; // file the row came from
};

// Who asks for a request, for the role check and the audit trail.
struct TAVO_WEBAPI_EXPORT Caller {
    std::string who;        // a token's role ("full", "read-only") or "uid N"
    std::string from;       // a peer address, a socket, "command line"
    bool read_only = false; // may call only what the read-only policy lists

    // This process's own user, asking from where.
    static Caller Local(const std::string &from);
};

// The host's failure `code`, its text completed by detail, logged to syslog
// at LOG_ERR. detail must never carry a parameter's value or a secret.
TAVO_WEBAPI_EXPORT Answer HostFailure(int code, const std::string &detail);
// The same, not logged: for answers whose cause is logged once for many
// (throttled ones).
TAVO_WEBAPI_EXPORT Answer UnloggedHostFailure(int code, const std::string &detail);

// Decode an envelope. On failure answer holds the host failure.
TAVO_WEBAPI_EXPORT bool ParseRequest(const std::string &text, Request &request, Answer &answer);
// One element of a batch: its request, or the host failure it is answered
// without running (failure.host_failure()), as ParseRequest would answer it
// alone.
struct TAVO_WEBAPI_EXPORT BatchElement {
    Request request;
    Answer failure;
};
// Whether text is a batch rather than one envelope: its first byte past
// JSON white space is '['.
TAVO_WEBAPI_EXPORT bool IsBatch(const std::string &text);
// Decode a batch: a JSON array of 1 to kMaxBatch elements, each decoded as
// ParseRequest decodes an envelope (an array inside is not an object). On
// failure, the batch refused whole, answer holds the host failure:
// kHostBadJson, kHostBadRequest (not an array) or kHostBadBatch.
TAVO_WEBAPI_EXPORT bool ParseBatch(const std::string &text, std::vector<BatchElement> &elements,
                                   Answer &answer);
// Decode PARAMS_JSON text (must be an object).
TAVO_WEBAPI_EXPORT bool ParseParams(const std::string &text, Json::Value &params, Answer &answer);
// Decode an answer line as EncodeAnswer writes it: one object whose
// "error_code" is an integer that fits an int, and whose "error", for the
// host's failures, is a string. On failure `failure` holds the host failure:
// kHostBadJson (its text says it is the answer) or kHostBadRequest.
TAVO_WEBAPI_EXPORT bool ParseAnswer(const std::string &line, Answer &answer, Answer &failure);
// One line of JSON, "error_code" first, no trailing newline.
TAVO_WEBAPI_EXPORT std::string EncodeAnswer(const Answer &answer);
// The answers of a batch as one line: a JSON array of their EncodeAnswer
// lines, in order.
TAVO_WEBAPI_EXPORT std::string EncodeAnswers(const std::vector<Answer> &answers);

class TAVO_WEBAPI_EXPORT ModuleHost {
public:
    ModuleHost();
    ~ModuleHost(); // unloads the modules
    ModuleHost(const ModuleHost &) = delete;
    ModuleHost &operator=(const ModuleHost &) = delete;

    // Load every "*.so" of dir, in name order. A module that fails to open,
    // lacks GetAPITable, or has an invalid or duplicate row is logged to
    // syslog (file and reason) and skipped, row or module; the rest load.
    // Returns the number of modules that registered at least one row, or -1
    // when dir cannot be read.
    int LoadDirectory(const std::string &dir);
    // Load one module file; false when it registered no row.
    bool LoadModule(const std::string &path);

    const std::vector<Route> &routes() const;
    // One line per load failure, as logged.
    const std::vector<std::string> &load_errors() const;

    // Hold a lock per API name around each entry call, also across
    // processes: flock on DIR/<API name>.lock, shared for the method "get",
    // exclusive for every other. DIR is created (0755) when missing; a lock
    // that cannot be had answers kHostLockFailed, never an unlocked call.
    // Empty (the default): no locking. Set it before serving, like loading.
    void SetLockDir(const std::string &dir);

    // The methods a read-only caller may call, as a policy file lists them:
    // one "API METHOD" pair a line (any version), blank lines and lines
    // starting with '#' ignored. Without a policy a read-only caller may call
    // nothing. False with error when the file cannot be read or a line is
    // not a pair; the policy in force stays then. Set it before serving.
    bool LoadReadOnlyPolicy(const std::string &path, std::string &error);
    // Whether the policy lets a read-only caller call api's method.
    bool ReadOnly(const std::string &api, const std::string &method) const;

    // Whether audit lines tell each setting as it was (below): the same
    // API's "get" with the same params runs first, under the update's lock.
    // That is one more entry call, which logs its own failures. Off by
    // default; set it before serving.
    void SetAuditReadsBefore(bool on);

    // Run one request on the calling thread. Never throws. Once loading is
    // done, any number of threads may call Call and Dispatch at once.
    // A method of a read-only caller that the policy does not list is
    // refused (kHostForbidden) before any module runs. Every method but
    // "get" leaves one audit line in syslog (authpriv): who, from where,
    // what it asked with each parameter as asked (and as it was, with
    // SetAuditReadsBefore), and the answer's code; refused ones too.
    // Without caller: this process's user on the command line.
    Answer Call(const Request &request);
    Answer Call(const Request &request, const Caller &caller);
    // Decode an envelope and run it.
    Answer Dispatch(const std::string &envelope);
    Answer Dispatch(const std::string &envelope, const Caller &caller);
    // How the reads of a batch may run at once: spread(count, job) runs
    // job(i) once for each i below count, on as many threads as it has, and
    // returns once every one has run. job never throws.
    using Spread = std::function<void(size_t count, const std::function<void(size_t)> &job)>;
    // Decode a batch (ParseBatch) and run its requests in its order, each
    // exactly as Call runs it alone (role check, lock, audit line); an
    // element that is not a valid envelope is answered its host failure and
    // the others still run. Each update runs once every request before it
    // has ended, and before any after it begins; the reads ("get") between
    // two updates run one after another, or at once through spread when it
    // is given. answers gets one answer per element, in order. False with
    // failure when the batch is refused whole (then no request ran) or,
    // past that, the host's own bookkeeping failed.
    bool DispatchBatch(const std::string &text, const Caller &caller, std::vector<Answer> &answers,
                       Answer &failure, const Spread &spread = Spread());

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace TAVO

#endif // TAVO_WEBAPI_HOST_H
