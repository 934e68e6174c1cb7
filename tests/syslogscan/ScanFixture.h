// A temporary directory for fixture files and an in-memory stream that collects the scanner's output.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class ScanFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string strTemplate = (std::filesystem::temp_directory_path() / "syslogscan-XXXXXX").string();
        ASSERT_NE(mkdtemp(strTemplate.data()), nullptr);
        m_dir = strTemplate;
        m_pOut = open_memstream(&m_pszOut, &m_nOut);
        ASSERT_NE(m_pOut, nullptr);
    }

    void TearDown() override
    {
        if (m_pOut != nullptr)
            std::fclose(m_pOut);
        std::free(m_pszOut);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }

    // Writes a file below the temporary directory (making its directories) and returns its path.
    std::string Write(const std::string &strName, const std::string &strContent)
    {
        const std::filesystem::path path = m_dir / strName;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << strContent;
        return path.string();
    }

    std::string Path(const std::string &strName) const { return (m_dir / strName).string(); }

    // Everything written to the output stream so far.
    std::string Output()
    {
        std::fflush(m_pOut);
        return std::string(m_pszOut, m_nOut);
    }

    static std::string Record(const std::string &strPath, const std::string &strDate, const std::string &strHost,
                              const std::string &strTag, const std::string &strMessage)
    {
        const std::string strName = strPath.substr(strPath.rfind('/') + 1);
        return "FI : " + strName + "\nPA : " + strPath + "\nDA : " + strDate + "\nSY : " + strHost +
               "\nTG : " + strTag + "\nMS : " + strMessage + "\n@\n";
    }

    std::filesystem::path m_dir;
    std::FILE *m_pOut = nullptr;
    char *m_pszOut = nullptr;
    std::size_t m_nOut = 0;
};
