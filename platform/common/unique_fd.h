// A file descriptor owned by one object and closed with it: the one owner
// the platform's libraries and programs share (header-only, not installed).
#ifndef PLATFORM_COMMON_UNIQUE_FD_H
#define PLATFORM_COMMON_UNIQUE_FD_H

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tavo::common {

// Close() is for paths that must see close's result (a write the kernel
// reports late); the destructor and Reset() are for the rest, and leave
// errno as they found it, so that a failure path can still report it.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.Release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const noexcept { return fd_; }
    bool Valid() const noexcept { return fd_ >= 0; }
    int Release() noexcept { return std::exchange(fd_, -1); }

    void Reset(int fd = -1) noexcept
    {
        if (fd_ >= 0 && fd_ != fd) {
            const int saved = errno;
            ::close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }

    // 0, or -1 with errno set; the descriptor is gone either way. Linux
    // releases it even when close fails, so retrying on EINTR could close a
    // descriptor another thread has just opened.
    int Close() noexcept
    {
        const int fd = Release();
        if (fd < 0)
            return 0;
        return ::close(fd) == 0 || errno == EINTR ? 0 : -1;
    }

private:
    int fd_ = -1;
};

} // namespace tavo::common

#endif // PLATFORM_COMMON_UNIQUE_FD_H
