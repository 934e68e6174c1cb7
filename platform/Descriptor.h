// An owned file descriptor: closed exactly once, when its holder goes.
//
// Rules callers rely on:
//  - A holder of -1 owns nothing. Reset closes the old descriptor (if any) and takes the new one.
//  - Release hands the descriptor back to the caller, who then closes it.
//  - close() is never retried on EINTR (on Linux the descriptor is gone either way).
#pragma once

#include <unistd.h>

class CDescriptor {
public:
    CDescriptor() = default;
    explicit CDescriptor(int fd) : m_fd(fd) {}
    ~CDescriptor() { Reset(); }
    CDescriptor(const CDescriptor &) = delete;
    CDescriptor &operator=(const CDescriptor &) = delete;
    CDescriptor(CDescriptor &&other) noexcept : m_fd(other.Release()) {}
    CDescriptor &operator=(CDescriptor &&other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};
