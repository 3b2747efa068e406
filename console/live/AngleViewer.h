#pragma once
// A numeric stream whose value is a heading, as a dial: a circle, a needle
// and the angle in degrees above it. 0 points up; positive angles turn
// clockwise.
#include <atomic>
#include <string>

#include "console/live/VisualPlayerWindow.h"

class CAngleViewer final : public CVisualPlayerWindow {
public:
    CAngleViewer() = default;
    ~CAngleViewer() override = default;

    // Any thread (the packet's): stores the angle and asks for a repaint.
    void SetAngle(double dRadians);
    bool HasAngle() const { return m_bHasAngle.load(std::memory_order_acquire); }
    double GetAngle() const { return m_dAngle.load(std::memory_order_acquire); }
    double GetPreviousAngle() const { return m_dPreviousAngle.load(std::memory_order_acquire); }

    // "90.0°", or a negative angle with its positive equivalent:
    // "-90.0° (270.0°)".
    static std::wstring FormatAngleText(double dRadians);

    // The dial's geometry in a client rectangle.
    struct SDial {
        int cx = 0;
        int cy = 0;
        int r = 0;
    };
    static SDial DialOf(const RECT& client);

protected:
    void OnPaint(HDC hDC) override;

private:
    std::atomic<double> m_dAngle{0.0};
    std::atomic<double> m_dPreviousAngle{0.0};
    std::atomic<bool> m_bHasAngle{false};
};
