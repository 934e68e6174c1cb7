// An interactive shell with job control at a terminal of its own, in the installer sandbox, as an
// administrator has one: bash -i whose controlling terminal is a fresh pseudo-terminal, in the
// kit directory with $T and $KIT set. The test types at the terminal (Ctrl-Z, Ctrl-\ and commands
// included) and reads what the terminal shows and the modes it is in.
//
// The shell's prompt is kShellPrompt, and it reports at once when a job ends or stops (set -b).
// End (or the destructor) hangs the terminal up, which ends the shell and so the sandbox; the
// run's changes are then handed out as after InstallerSandbox::Run.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "tests/installer/InstallerSandbox.h"

namespace installer_test {

constexpr const char *kShellPrompt = "jobs> ";

// How long the test waits for something to show; well past what a loaded machine takes.
constexpr std::chrono::seconds kShellWait(30);

// The modes in which a hidden prompt reads: lines, without echo. (The shell itself edits its
// command line with both off, and gives a job the terminal with both on.)
inline bool HiddenPrompt(const struct termios &modes)
{
    return (modes.c_lflag & ICANON) != 0 && (modes.c_lflag & ECHO) == 0;
}

class TerminalShell {
public:
    explicit TerminalShell(ChildProgram sandbox)
        : m_terminal(OpenTerminal(""))
    {
        if (!m_terminal.fdTerminal.Valid())
            return;
        sandbox.argv.back() += std::string("export T KIT PS1='") + kShellPrompt +
                               "'\nexec setsid -w -c bash --norc --noprofile -i\n";
        sandbox.nInputFd = m_terminal.fdTerminal.Get();
        sandbox.nOutputFd = m_terminal.fdTerminal.Get();
        m_sandbox = std::thread([sandbox] {
            ChildResult result;
            RunChild(sandbox, result);
        });
        m_reader = std::thread([this] { ReadTerminal(); });
        if (Await(kShellPrompt)) {
            Type("set -b\n");
            Await(kShellPrompt);
        }
    }

    ~TerminalShell() { End(); }

    TerminalShell(const TerminalShell &) = delete;
    TerminalShell &operator=(const TerminalShell &) = delete;

    bool Valid() const { return m_sandbox.joinable(); }

    // Keys typed at the terminal.
    void Type(const std::string &strKeys)
    {
        if (write(m_terminal.fdMaster.Get(), strKeys.data(), strKeys.size()) != static_cast<ssize_t>(strKeys.size()))
            ADD_FAILURE() << "cannot type at the terminal";
    }

    // Waits until the terminal has shown strText after what was last waited for; true when it has,
    // and the next wait looks after it.
    bool Await(const std::string &strText, std::chrono::seconds wait = kShellWait)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto found = [&] { return m_strShown.find(strText, m_nLooked) != std::string::npos; };
        if (!m_changed.wait_for(lock, wait, found))
            return false;
        m_nLooked = m_strShown.find(strText, m_nLooked) + strText.size();
        return true;
    }

    // Types the answer once the terminal shows the prompt.
    bool Answer(const std::string &strPrompt, const std::string &strAnswer)
    {
        if (!Await(strPrompt))
            return false;
        Type(strAnswer + "\n");
        return true;
    }

    // Waits until the terminal's modes are as wanted.
    bool AwaitModes(const std::function<bool(const struct termios &)> &wanted, std::chrono::seconds wait = kShellWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        for (;;) {
            struct termios modes;
            if (tcgetattr(m_terminal.fdTerminal.Get(), &modes) == 0 && wanted(modes))
                return true;
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Everything the terminal has shown.
    std::string Shown()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_strShown;
    }

    // Hangs the terminal up and waits until the sandbox has ended.
    void End()
    {
        if (m_reader.joinable()) {
            m_bStop = true;
            m_reader.join();
        }
        m_terminal.fdMaster.Reset();
        if (m_sandbox.joinable())
            m_sandbox.join();
    }

private:
    void ReadTerminal()
    {
        char buffer[4096];
        while (!m_bStop) {
            struct pollfd terminal = {m_terminal.fdMaster.Get(), POLLIN, 0};
            if (poll(&terminal, 1, 50) <= 0)
                continue;
            const ssize_t nRead = read(m_terminal.fdMaster.Get(), buffer, sizeof buffer);
            if (nRead <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            const std::lock_guard<std::mutex> lock(m_mutex);
            // The terminal ends its lines with a carriage return too: kept as they were written.
            for (ssize_t i = 0; i < nRead; i++)
                if (buffer[i] != '\r')
                    m_strShown += buffer[i];
            m_changed.notify_all();
        }
    }

    TestTerminal m_terminal;
    std::thread m_sandbox, m_reader;
    std::atomic<bool> m_bStop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_strShown;
    std::size_t m_nLooked = 0;
};

}  // namespace installer_test
