// Beep requests from several threads at once: never more than one beep
// thread, and each one that started ends and frees itself.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "console/history/BeepThread.h"
#include "platform/audio/VirtualAudio.h"
#include "platform/audio/WaveApi.h"
#include "testing/ScratchFolder.h"

namespace beep_thread_stress_test {

int BeepTasks()
{
    int iCount = 0;
    DIR* pTasks = opendir("/proc/self/task");
    if (pTasks == nullptr)
        return 0;
    while (const dirent* pEntry = readdir(pTasks)) {
        FILE* pFile = fopen(("/proc/self/task/" + std::string(pEntry->d_name) + "/comm").c_str(), "r");
        if (pFile == nullptr)
            continue;
        char comm[32] = {};
        iCount += fgets(comm, sizeof comm, pFile) != nullptr && std::string(comm) == "Beep\n" ? 1 : 0;
        fclose(pFile);
    }
    closedir(pTasks);
    return iCount;
}

TEST(BeepThreadStress, RequestsFromManyThreadsSoundOneBeepAtATime)
{
    CScratchFolder scratch;
    AudioSetVirtualSink({SVirtualAudioSink::EKind::WavFile, scratch.Native() + "/beeps.wav", nullptr});
    const UINT uDevice = AudioFindOutputDevice(kVirtualOutputName);
    ASSERT_NE(uDevice, WAVE_MAPPER);
    AudioSetOutputDevice(uDevice);
    std::atomic<int> started{0};
    std::atomic<int> mostTasks{0};
    std::vector<std::thread> requesters;
    for (int t = 0; t < 4; ++t)
        requesters.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                started += CBeepThread::StartBeepThread(1000, 5) ? 1 : 0;
                int iSeen = BeepTasks();
                int iMost = mostTasks.load();
                while (iSeen > iMost && !mostTasks.compare_exchange_weak(iMost, iSeen)) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    for (std::thread& requester : requesters)
        requester.join();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((CBeepThread::IsSounding() || BeepTasks() > 0) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(CBeepThread::IsSounding());
    EXPECT_EQ(BeepTasks(), 0);
    EXPECT_GE(started.load(), 1);
    // A thread ending may still show its name as the next one starts, and
    // the next one's wave output thread carries it until it names itself.
    EXPECT_LE(mostTasks.load(), 3);
    AudioResetVirtualDevices();
    AudioSetOutputDevice(WAVE_MAPPER);
}

}  // namespace beep_thread_stress_test
