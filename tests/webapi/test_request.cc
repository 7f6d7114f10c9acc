// The request and response objects as a module's entry function sees them.
#include <tavo/webapi.h>

#include <gtest/gtest.h>
#include <json/writer.h> // prints values in failure messages

namespace {

using TAVO::APIRequest;
using TAVO::APIResponse;

// Covers a null, a zero, a string and an empty object, so a presence check that relied on
// truthiness or emptiness would fail. Each call builds a new equal value, which lets a test
// compare a request's params with a second call.
Json::Value Params()
{
    Json::Value params(Json::objectValue);
    params["null"] = Json::Value();
    params["zero"] = 0;
    params["text"] = "x";
    params["empty"] = Json::Value(Json::objectValue);
    return params;
}

struct ParamCase {
    const char *name;
    bool has;
    Json::Value value; // what GetParam returns with the default "DEFAULT"
};

TEST(Request, HasParamAndGetParam)
{
    // clang-format off
    const ParamCase cases[] = {
        {"null", true, Json::Value()}, // present with a null value: not the default
        {"zero", true, 0},
        {"text", true, "x"},
        {"empty", true, Json::Value(Json::objectValue)},
        {"absent", false, "DEFAULT"},
        {"", false, "DEFAULT"},
        {"Text", false, "DEFAULT"}, // names are case-sensitive
    };
    // clang-format on
    APIRequest request("Test.Alpha", 1, "echo", Params());
    for (const ParamCase &c : cases) {
        // All rows share the two checks below, so the trace is what names the failing row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.has, request.HasParam(c.name));
        EXPECT_EQ(c.value, request.GetParam(c.name, "DEFAULT"));
    }
}

TEST(Request, ParamsAreAlwaysAnObject)
{
    // None of these is an object, and each must come out as an empty one. JsonCpp's size() is 0
    // for null, 5 and an empty array too, so isObject() is the check that proves the replacement.
    for (const Json::Value &given :
         {Json::Value(), Json::Value(5), Json::Value(Json::arrayValue)}) {
        APIRequest request("A", 1, "m", given);
        EXPECT_TRUE(request.params().isObject()) << given;
        EXPECT_EQ(0u, request.params().size());
        EXPECT_FALSE(request.HasParam("0"));
    }
    APIRequest request("A", 3, "m", Params());
    EXPECT_EQ("A", request.api());
    EXPECT_EQ(3, request.version());
    EXPECT_EQ("m", request.method());
    EXPECT_EQ(Params(), request.params());
}

TEST(Response, FirstAnswerCountsAndEveryAnswerIsCounted)
{
    APIResponse response;
    EXPECT_EQ(0, response.answers());
    EXPECT_EQ(0, response.SetError(12, "first"));
    // A refused answer returns -1 but still raises the count: three calls give answers() == 3,
    // while code 12 and "first" stay.
    EXPECT_EQ(-1, response.SetSuccess("second"));
    EXPECT_EQ(-1, response.SetError(13, "third"));
    EXPECT_EQ(3, response.answers());
    EXPECT_EQ(12, response.error_code());
    EXPECT_EQ(Json::Value("first"), response.data());

    // The reverse order: error 5 comes after a success, so the code stays 0 and the empty array is
    // not replaced by null.
    APIResponse success;
    EXPECT_EQ(0, success.SetSuccess(Json::Value(Json::arrayValue)));
    EXPECT_EQ(-1, success.SetError(5, Json::Value()));
    EXPECT_EQ(0, success.error_code());
    EXPECT_EQ(Json::Value(Json::arrayValue), success.data());
}

TEST(Response, KeepsItsOwnCopy)
{
    APIResponse response;
    Json::Value data(Json::objectValue);
    data["a"] = 1;
    response.SetSuccess(data);
    // If the response merely referred to data, the checks below would see a == 2 and a member b.
    data["a"] = 2;
    data["b"] = 3;
    EXPECT_EQ(1, response.data()["a"].asInt());
    EXPECT_FALSE(response.data().isMember("b"));
}

} // namespace
