/*
 * Turns UTF-8 log text into wide lines for an edit control; both format calls end in LogText,
 * which does nothing until SetEditBox has given it a control.
 */
#include "console/history/EditBoxTextLogger.h"

#include <cstring>
#include <string>

#include "core/text/FormatText.h"
#include "core/text/UTF8.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"

void CEditBoxTextLogger::LogText(int, const char* szText)
{
    if (m_hEdit == nullptr || szText == nullptr)
        return;
    std::wstring line;
    UTF8ToWide(szText, std::strlen(szText), line);
    line += L"\r\n";
    SendMessage(m_hEdit, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(line.c_str()));
    // A start of -1 drops any selection, so the next line is inserted and replaces nothing.
    SendMessage(m_hEdit, EM_SETSEL, static_cast<WPARAM>(-1), -1);
}

void CEditBoxTextLogger::LogFormat(int iLevel, const char* szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    LogFormatV(iLevel, szFormat, args);
    va_end(args);
}

void CEditBoxTextLogger::LogFormatV(int iLevel, const char* szFormat, va_list args)
{
    char buffer[kMaxFormatted + 1];
    const int iLength = FormatTextV(buffer, sizeof buffer, szFormat, args);
    // Empty, failed and overlong results are all dropped here.
    if (iLength >= 1 && iLength <= kMaxFormatted)
        LogText(iLevel, buffer);
}
