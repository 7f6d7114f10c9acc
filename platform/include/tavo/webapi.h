// The web-API host's side of the module contract: the request and response
// objects a module's entry functions receive, and the table a module exports.
//
// A module exports, with C linkage:
//   const APIEntry *GetAPITable(void);   the address of its first row
// The rows are walked up to one whose four fields are all zero. For a request
// to a row's (api, version, method) the host calls the row's entry with a
// request and a response that stay valid for the whole call. The entry answers
// by calling SetSuccess or SetError exactly once; the host treats no answer,
// a second answer and an escaping exception as its own failure.
#ifndef TAVO_WEBAPI_H
#define TAVO_WEBAPI_H

#include <json/value.h>

#include <string>

#define TAVO_WEBAPI_EXPORT __attribute__((visibility("default")))

namespace TAVO {

class TAVO_WEBAPI_EXPORT APIRequest {
public:
    APIRequest(std::string api, int version, std::string method, Json::Value params);

    // True exactly when the request carries a parameter of that name (also
    // when its value is null).
    bool HasParam(const std::string &name);
    // The parameter's value, or def when the request does not carry it.
    Json::Value GetParam(const std::string &name, const Json::Value &def);

    const std::string &api() const { return api_; }
    int version() const { return version_; }
    const std::string &method() const { return method_; }
    const Json::Value &params() const { return params_; }

private:
    std::string api_;
    int version_;
    std::string method_;
    Json::Value params_; // always an object
};

class TAVO_WEBAPI_EXPORT APIResponse {
public:
    // Both keep their own copy of data. The first answer counts; every call
    // is counted so that the host can tell a module that answered twice.
    // They return 0 for the first answer and -1 for any later one.
    int SetSuccess(const Json::Value &data);
    int SetError(int code, const Json::Value &data);

    int answers() const { return answers_; }
    int error_code() const { return error_code_; } // 0 for success
    const Json::Value &data() const { return data_; }

private:
    int answers_ = 0;
    int error_code_ = 0;
    Json::Value data_;
};

} // namespace TAVO

extern "C" {

typedef void (*APIEntryFunc)(TAVO::APIRequest *, TAVO::APIResponse *);

struct APIEntry {
    const char *api;
    int version;
    const char *method;
    APIEntryFunc entry;
};

typedef const APIEntry *(*GetAPITableFunc)(void);

} // extern "C"

#endif // TAVO_WEBAPI_H
