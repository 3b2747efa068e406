#pragma once
// Sets an environment variable for a scope; null unsets it. The old value
// comes back at the end.
#include <stdlib.h>

#include <optional>
#include <string>

class CScopedEnvironment {
public:
    CScopedEnvironment(const char* szName, const char* szValue) : m_name(szName)
    {
        if (const char* szOld = getenv(szName))
            m_old = szOld;
        if (szValue != nullptr)
            setenv(szName, szValue, 1);
        else
            unsetenv(szName);
    }
    ~CScopedEnvironment()
    {
        if (m_old)
            setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            unsetenv(m_name.c_str());
    }
    CScopedEnvironment(const CScopedEnvironment&) = delete;
    CScopedEnvironment& operator=(const CScopedEnvironment&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};
