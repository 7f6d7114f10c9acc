// Wrong bearer tokens, slowed per address: after kFreeFailures wrong tokens
// from one address within kWindow, that address's requests with a token are
// answered 429 (-24) unread for a while that doubles with each wrong token
// after it (1 s, 2 s, ... up to kMaxBlock), so that guessing a token costs
// time; a right token clears its address. Other addresses never wait for
// it. Logged once when an address begins to be throttled.
#ifndef PLATFORM_WEBAPI_HTTP_THROTTLE_H
#define PLATFORM_WEBAPI_HTTP_THROTTLE_H

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace tavo::http {

// The detail of a throttled answer.
std::string ThrottledDetail(const std::string &address, unsigned wait);

class Throttle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr unsigned kFreeFailures = 5;
    static constexpr auto kWindow = std::chrono::seconds(60);
    static constexpr auto kMaxBlock = std::chrono::seconds(300);
    static constexpr size_t kMaxAddresses = 4096;

    // The whole seconds address must still wait (0: its token may be read).
    unsigned Wait(const std::string &address, Clock::time_point now = Clock::now());
    // A wrong token from address; a right one.
    void Failed(const std::string &address, Clock::time_point now = Clock::now());
    void Succeeded(const std::string &address);

private:
    struct Record {
        unsigned failures = 0;
        Clock::time_point first; // of the failures counted
        Clock::time_point last;
        Clock::time_point until; // blocked before
        Clock::duration block{};
    };
    void Forget(Clock::time_point now);

    std::mutex mutex_;
    std::map<std::string, Record> records_;
};

} // namespace tavo::http

#endif // PLATFORM_WEBAPI_HTTP_THROTTLE_H
