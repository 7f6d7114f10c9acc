// JSON text as the tests read answers and print values.
#ifndef TESTS_SUPPORT_JSON_VALUES_H
#define TESTS_SUPPORT_JSON_VALUES_H

#include <json/value.h>

#include <string>

namespace testsupport {

// One line without spaces, as the host's answer line writes it.
std::string Compact(const Json::Value &value);
// The value text holds; throws std::runtime_error, with the text, when it is
// not JSON, so that a test that reads an answer fails on one that is not.
Json::Value ParseJson(const std::string &text);

} // namespace testsupport

#endif // TESTS_SUPPORT_JSON_VALUES_H
