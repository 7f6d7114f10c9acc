// The request and response objects handed to a module's entry functions.
#include "internal.h"

#include <tavo/webapi.h>

#include <utility>

namespace TAVO {

// Anything but an object becomes an empty one, so lookups miss instead of throwing.
APIRequest::APIRequest(std::string api, int version, std::string method, Json::Value params)
    : api_(std::move(api)), version_(version), method_(std::move(method)),
      params_(params.isObject() ? std::move(params) : Json::Value(Json::objectValue))
{
}

bool APIRequest::HasParam(const std::string &name)
{
    return params_.find(name.data(), name.data() + name.size()) != nullptr;
}

Json::Value APIRequest::GetParam(const std::string &name, const Json::Value &def)
{
    // A stored null is returned as it is; def serves only a missing name.
    const Json::Value *value = params_.find(name.data(), name.data() + name.size());
    return value ? *value : def;
}

int APIResponse::SetSuccess(const Json::Value &data)
{
    // A refused answer is counted too, so Judge sees 2 and fails the request.
    if (++answers_ > 1)
        return -1;
    error_code_ = 0;
    data_ = data;
    return 0;
}

int APIResponse::SetError(int code, const Json::Value &data)
{
    if (++answers_ > 1)
        return -1;
    // A code of 0 is stored negative, so Judge rejects it yet reports it as 0.
    error_code_ = code == 0 ? kZeroErrorCode : code;
    data_ = data;
    return 0;
}

} // namespace TAVO
