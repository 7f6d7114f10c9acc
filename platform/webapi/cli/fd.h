// A descriptor owned by one object and closed with it.
#ifndef PLATFORM_WEBAPI_CLI_FD_H
#define PLATFORM_WEBAPI_CLI_FD_H

#include <unistd.h>

#include <utility>

namespace tavo_webapi {

// Owns one descriptor, with -1 for none. It can be moved but not copied, since two owners would
// close the same number twice, the second time perhaps after the system had reused it.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        // Without this test a move onto itself would close the descriptor and lose it.
        if (this != &other) {
            Reset();
            fd_ = other.Release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor to the caller, who must close it from then on.
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

} // namespace tavo_webapi

#endif // PLATFORM_WEBAPI_CLI_FD_H
