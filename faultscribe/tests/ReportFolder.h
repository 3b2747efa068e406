#pragma once
// A temporary report root for the death tests. The child of a death test
// runs the test body again, so the parent hands its folder over in the
// environment; only the parent removes it.
#include <gtest/gtest.h>

#include <regex.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "faultscribe/FaultScribe.h"

class CReportFolderTest : public testing::Test {
protected:
    static constexpr const char* kVariable = "CORVANE_TEST_REPORT_ROOT";

    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* szRoot = std::getenv(kVariable)) {
            m_root = szRoot;
            return;
        }
        const char* szTemp = std::getenv("TMPDIR");
        std::string pattern = std::string(szTemp != nullptr && *szTemp != '\0' ? szTemp : "/tmp") + "/fs-reports-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        m_bOwner = true;
        setenv(kVariable, m_root.c_str(), 1);
    }

    void TearDown() override
    {
        if (!m_bOwner)
            return;
        unsetenv(kVariable);
        std::error_code error;
        std::filesystem::remove_all(m_root, error);
    }

    // Points the library at the folder (in the child).
    void UseRoot(const std::string& suffix = "") const
    {
        SetRootExceptionFilesFolder(std::filesystem::path(m_root + suffix).wstring().c_str());
    }

    // The files below the root, as paths relative to it, in name order.
    std::vector<std::string> ReportFiles() const
    {
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root, error)) {
            if (entry.is_regular_file())
                files.push_back(std::filesystem::relative(entry.path(), m_root).string());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    std::string ReadReport(const std::string& relativePath) const
    {
        std::ifstream file(m_root + "/" + relativePath, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string m_root;
    bool m_bOwner = false;
};

// A death test's output handed to a predicate (which may keep it).
template <class F>
class COutputPredicate : public testing::MatcherInterface<const std::string&> {
public:
    explicit COutputPredicate(F predicate) : m_predicate(predicate) {}
    bool MatchAndExplain(const std::string& output, testing::MatchResultListener*) const override
    {
        return m_predicate(output);
    }
    void DescribeTo(std::ostream* pStream) const override { *pStream << "output accepted by the test"; }

private:
    F m_predicate;
};

template <class F>
testing::Matcher<const std::string&> OutputMatches(F predicate)
{
    return testing::MakeMatcher(new COutputPredicate<F>(predicate));
}

// POSIX extended regular expressions (std::regex trips the compiler's
// warnings in the sanitizer build). The whole match goes to groups[0].
inline bool SearchRegex(const std::string& text, const std::string& pattern, std::vector<std::string>* pGroups = nullptr)
{
    regex_t compiled;
    if (regcomp(&compiled, pattern.c_str(), REG_EXTENDED) != 0)
        return false;
    regmatch_t matches[4];
    const bool bFound = regexec(&compiled, text.c_str(), 4, matches, 0) == 0;
    if (bFound && pGroups != nullptr) {
        pGroups->clear();
        for (const regmatch_t& match : matches)
            pGroups->push_back(match.rm_so < 0 ? "" : text.substr(match.rm_so, match.rm_eo - match.rm_so));
    }
    regfree(&compiled);
    return bFound;
}

// The folders and name of a report file below the root, with the month's
// number and name agreeing: 2026/12 December/14/Exception_22_42_32.txt, or
// with "_2" (and so on) before ".txt".
inline bool IsDatedReportPath(const std::string& path)
{
    static const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                          "July",    "August",   "September", "October", "November", "December"};
    std::vector<std::string> groups;
    if (!SearchRegex(path, "^[0-9]{4}/([0-9]{2}) ([A-Za-z]+)/[0-9]{2}/Exception_[0-9]{2}_[0-9]{2}_[0-9]{2}(_[0-9]+)?\\.txt$",
                     &groups))
        return false;
    const int month = std::atoi(groups[1].c_str());
    return month >= 1 && month <= 12 && groups[2] == kMonths[month - 1];
}
