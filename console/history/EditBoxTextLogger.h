#pragma once
// A text logger that appends each line to an edit control at its caret.
// It is owned by its window's object: the reference calls count nothing.
#include <cstdarg>

#include "core/log/TextLogger.h"
#include "platform/ui/WindowTypes.h"

class CEditBoxTextLogger final : public ITextLogger {
public:
    // Longest formatted line shown; longer ones are dropped.
    static constexpr int kMaxFormatted = 511;

    void SetEditBox(HWND hEdit) { m_hEdit = hEdit; }

    int AddRef() override { return 2; }
    int Release() override { return 1; }
    int GetLogLevel() override { return 0; }
    void LogText(int iLevel, const char* szText) override;
    void LogFormat(int iLevel, const char* szFormat, ...) override;
    void LogFormatV(int iLevel, const char* szFormat, va_list args) override;

private:
    HWND m_hEdit = nullptr;
};
