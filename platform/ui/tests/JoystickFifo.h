#pragma once
// What the joystick's tests share: a FIFO that stands for /dev/input/js0,
// written with js_event records, and a layer clock that moves only when
// told (the reader paces its reports on it).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/joystick.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/ui/UiClock.h"

class CJoystickFakeClock : public IUiClock {
public:
    CJoystickFakeClock() { UiSetClock(this); }
    ~CJoystickFakeClock() override { UiSetClock(nullptr); }
    uint64_t NowMilliseconds() override { return m_now.load(); }
    void Advance(uint64_t by) { m_now += by; }

private:
    std::atomic<uint64_t> m_now{5000};
};

class CJoystickFifo {
public:
    CJoystickFifo()
    {
        char pattern[] = "/tmp/corvane-joystick-XXXXXX";
        m_folder = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        m_path = m_folder + "/js0";
        EXPECT_EQ(mkfifo(m_path.c_str(), 0600), 0);
        // Read and write, so the open does not wait for a reader and the
        // reader never sees the writer go.
        m_iFd = open(m_path.c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(m_iFd, 0);
    }
    ~CJoystickFifo()
    {
        close(m_iFd);
        unlink(m_path.c_str());
        rmdir(m_folder.c_str());
    }
    CJoystickFifo(const CJoystickFifo&) = delete;
    CJoystickFifo& operator=(const CJoystickFifo&) = delete;

    const std::string& Path() const { return m_path; }
    void Send(uint8_t type, uint8_t number, int16_t value)
    {
        js_event event{};
        event.type = type;
        event.number = number;
        event.value = value;
        EXPECT_EQ(write(m_iFd, &event, sizeof(event)), static_cast<ssize_t>(sizeof(event)));
    }

private:
    std::string m_folder;
    std::string m_path;
    int m_iFd = -1;
};
