// Configuration lines, the SSL mode and the client-certificate whitelist.
#include "common/Config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "TempDir.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The list's elements below its count, joined with ','.
std::string Joined(const CTransStringArray &arr)
{
    std::string strText;
    for (int i = 0; i < arr.GetSize(); i++) {
        if (i > 0)
            strText += ',';
        // A null element is shown as "<null>" so an unset string appears in the failure message
        // instead of being appended through a null pointer, which std::string does not allow.
        const char *szElement = arr.GetAt(i).Data();
        strText += szElement != nullptr ? szElement : "<null>";
    }
    return strText;
}

// One setting as text, by the keyword that fills it.
std::string Setting(const std::string &strKey)
{
    // Numbers are compared as decimal text, so for example "UMASK 022" must read back as "18" and
    // "DEBUG 99999999999999" as the text of INT_MAX.
    if (strKey == "DEBUG") return std::to_string(m_nTraceLevel);
    if (strKey == "PORT_NO") return std::to_string(m_wPortNo);
    if (strKey == "TMP_DIR") return m_szTmp;
    if (strKey == "LOCAL_BIND") return std::to_string(m_nLocalBind);
    if (strKey == "ACCEPT_HOST") return m_pastrAcceptHosts ? Joined(*m_pastrAcceptHosts) : "<none>";
    if (strKey == "AUTH_CERT") return Joined(m_astrAuthServerCerts);
    // The mode is compared as its number: the cases expect FORCE or Required to give "2", TRUE
    // "1", and false or 0 "0".
    if (strKey == "SSL") return std::to_string(SSLMode());
    if (strKey == "SSL_CERT") return m_szSSLCertificate;
    if (strKey == "SSL_KEY") return m_szSSLPrivateKey;
    if (strKey == "SSL_CA") return Joined(m_astrSSLTrustedCACerts);
    if (strKey == "SSL_CRL") return Joined(m_astrSSLCRLs);
    if (strKey == "UMASK") return std::to_string(m_nUmask);
    // A keyword with no branch fails the test, so a misspelt key in a case cannot pass unnoticed
    // by comparing against "".
    ADD_FAILURE() << "no setting " << strKey;
    return "";
}

// A program directory holding the configuration file; the settings are restored before and
// after, and the accept-host list exists as start-up creates it.
class ConfigFixture : public testing::Test {
protected:
    // Runs before every case, so values left by an earlier case or suite never leak into this one.
    void SetUp() override
    {
        ResetConfigSettings();
        // A fresh list each time: a list kept from an earlier case would still hold its hosts, and
        // ACCEPT_HOST lines append to it.
        m_pastrAcceptHosts = std::make_unique<CTransStringArray>();
    }
    void TearDown() override
    {
        // The globals are shared with other test files, such as the start-up scan that expects
        // port 7251, so they are put back here too.
        ResetConfigSettings();
        m_pastrAcceptHosts.reset();
    }
    // Writes the text as the configuration file, reads it and returns what was printed.
    std::string Read(const std::string &strText)
    {
        // Only the program's directory matters: ConfigFile finds the file beside the program path,
        // which need not exist.
        WriteWholeFile(m_dir / "TalvikJOMAgent.cfg", strText);
        const std::string strExe = m_dir / "TalvikJOMAgent";
        // Capturing starts before the call because ConfigFile prints the "Filename" and "Entry"
        // lines; GetCapturedStdout ends the capture.
        CaptureStdout();
        ConfigFile(strExe.c_str(), "TalvikJOMAgent.cfg");
        return GetCapturedStdout();
    }
    TempDir m_dir;
};

// ---------------------------------------------------------------------------------------------
// Lines of the file and the settings they leave.

struct LineCase {
    // Also the test name's suffix, so it may hold only letters, digits and underscores.
    const char *szName;
    std::string strFile;
    std::vector<std::pair<std::string, std::string>> expected;  // keyword, setting as text
    const char *szReport;  // printed text expected beside the entries, or nullptr
};

// Prints just the name, so a failing case is named in the output instead of shown as the struct's
// raw bytes.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.szName; }

class ConfigLines : public ConfigFixture, public testing::WithParamInterface<LineCase> {};

TEST_P(ConfigLines, Settings)
{
    const LineCase &c = GetParam();
    const std::string strOutput = Read(c.strFile);
    // Each pair names its keyword in the message, so a case checking several settings shows which
    // one differs.
    for (const auto &[strKey, strValue] : c.expected)
        EXPECT_EQ(Setting(strKey), strValue) << strKey;
    // The report is found as a substring, so other printed lines may come before or after it.
    if (c.szReport != nullptr) {
        EXPECT_NE(strOutput.find(c.szReport), std::string::npos) << strOutput;
    }
}

// A 511-character value is the longest kept; at 512 the line is refused and the earlier value
// stays, as "Text511Kept" and "Text512KeepsEarlier" check.
const std::string k512(512, 'p');
const std::string k511(511, 'p');

// The last argument names each instance from szName, for example
// Keys/ConfigLines.Settings/DebugLastWins.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigLines,
    testing::Values(
        // Numbers.
        LineCase{"DebugNothingAfter", "DEBUG\n", {{"DEBUG", "0"}}, nullptr},
        LineCase{"DebugOnlyBlanks", "DEBUG 4\nDEBUG   \n", {{"DEBUG", "4"}}, nullptr},
        LineCase{"DebugLeadingBlankIgnored", " DEBUG 9\n", {{"DEBUG", "0"}}, nullptr},
        LineCase{"DebugHashIsNoComment", "# DEBUG 9\n#DEBUG 9\n", {{"DEBUG", "0"}}, nullptr},
        LineCase{"DebugCaseSensitive", "debug 9\n", {{"DEBUG", "0"}}, nullptr},
        LineCase{"DebugNeedsWhiteSpace", "DEBUG9\nDEBUG_X 9\n", {{"DEBUG", "0"}}, nullptr},
        LineCase{"DebugLastWins", "DEBUG 4\nDEBUG 2\n", {{"DEBUG", "2"}}, nullptr},
        LineCase{"DebugTabAndTrailingText", "DEBUG\t\t7 and more\n", {{"DEBUG", "7"}}, nullptr},
        LineCase{"DebugNoDigitsGivesZero", "DEBUG 4\nDEBUG x\n", {{"DEBUG", "0"}}, nullptr},
        LineCase{"DebugNegative", "DEBUG -1\n", {{"DEBUG", "-1"}}, nullptr},
        LineCase{"DebugHugeClamped", "DEBUG 99999999999999\n",
                 {{"DEBUG", std::to_string(INT_MAX)}}, nullptr},
        LineCase{"PortNo", "PORT_NO 7300\n", {{"PORT_NO", "7300"}}, nullptr},
        LineCase{"PortNoOverRangeKeepsThePort", "PORT_NO 7300\nPORT_NO 70000\n", {{"PORT_NO", "7300"}},
                 "Bad port .....: 70000 outside 1 to 65535 (port stays 7300)"},
        LineCase{"PortNoZeroKeepsThePort", "PORT_NO 0\n", {{"PORT_NO", "7251"}}, "Bad port"},
        LineCase{"PortNoHugeKeepsThePort", "PORT_NO 99999999999999999999\n", {{"PORT_NO", "7251"}},
                 "Bad port"},
        LineCase{"PortNoHighest", "PORT_NO 65535\n", {{"PORT_NO", "65535"}}, nullptr},
        LineCase{"PortNoAbsent", "LOCAL_BIND 1\n", {{"PORT_NO", "7251"}, {"LOCAL_BIND", "1"}},
                 nullptr},
        LineCase{"LastLineWithoutNewline", "PORT_NO 7300", {{"PORT_NO", "7300"}}, nullptr},
        // Umask forms.
        LineCase{"UmaskOctal", "UMASK 022\n", {{"UMASK", "18"}}, nullptr},
        LineCase{"UmaskHex", "UMASK 0x12\n", {{"UMASK", "18"}}, nullptr},
        LineCase{"UmaskDecimal", "UMASK 18\n", {{"UMASK", "18"}}, nullptr},
        LineCase{"UmaskZero", "UMASK 0\n", {{"UMASK", "0"}}, nullptr},
        LineCase{"UmaskTrailingBlank", "UMASK 022 \n", {{"UMASK", "18"}}, nullptr},
        LineCase{"UmaskTrailingText", "UMASK 022x\n", {{"UMASK", "-1"}}, "Bad umask ....: 022x"},
        LineCase{"UmaskNoNumber", "UMASK rw\n", {{"UMASK", "-1"}}, "Bad umask"},
        LineCase{"UmaskAbsent", "DEBUG 1\n", {{"UMASK", "-1"}}, nullptr},
        // SSL words.
        LineCase{"SslForce", "SSL FORCE\n", {{"SSL", "2"}}, nullptr},
        LineCase{"SslRequiredMixedCase", "SSL Required\n", {{"SSL", "2"}}, nullptr},
        LineCase{"SslFalse", "SSL false\n", {{"SSL", "0"}}, nullptr},
        LineCase{"SslFalseTrailingBlank", "SSL false \n", {{"SSL", "0"}}, nullptr},
        LineCase{"SslZero", "SSL 0\n", {{"SSL", "0"}}, nullptr},
        LineCase{"SslTrueLastWins", "SSL 0\nSSL TRUE\n", {{"SSL", "1"}}, nullptr},
        LineCase{"SslOffIsUnknown", "SSL OFF\n", {{"SSL", "1"}}, "Bad SSL mode .: OFF"},
        LineCase{"SslOnIsUnknown", "SSL on\n", {{"SSL", "1"}}, "Bad SSL mode .: on"},
        LineCase{"SslEmptyChangesNothing", "SSL\nSSL   \n", {{"SSL", "1"}}, nullptr},
        LineCase{"SslCertIsNotSsl", "SSL_CERT /etc/agent.pem\n",
                 {{"SSL", "1"}, {"SSL_CERT", "/etc/agent.pem"}}, nullptr},
        // Texts.
        LineCase{"TextTrailingBlankRemoved", "SSL_CERT /etc/agent.pem \t\n",
                 {{"SSL_CERT", "/etc/agent.pem"}}, nullptr},
        LineCase{"TextInnerBlanksKept", "TMP_DIR /my tmp dir\n", {{"TMP_DIR", "/my tmp dir"}},
                 nullptr},
        LineCase{"TextLastWins", "SSL_KEY /a.key\nSSL_KEY /b.key\n", {{"SSL_KEY", "/b.key"}},
                 nullptr},
        LineCase{"Text511Kept", "TMP_DIR " + k511 + "\n", {{"TMP_DIR", k511}}, nullptr},
        LineCase{"Text512KeepsEarlier", "TMP_DIR /old\nTMP_DIR " + k512 + "\n",
                 {{"TMP_DIR", "/old"}}, "Too long .....: TMP_DIR value of 512 characters"},
        // A line longer than 1023 characters is refused whole: its tail is no line of its own.
        LineCase{"LongLineRefusedWhole",
                 "SSL_CA " + std::string(1016, 'x') + "DEBUG 9\nSSL_CA /ok.pem\n",
                 {{"SSL_CA", "/ok.pem"}, {"DEBUG", "0"}}, "Too long .....: line ignored"},
        // Lists append in file order.
        LineCase{"Lists",
                 "ACCEPT_HOST 127.0.0.9\nAUTH_CERT /as.crt\nACCEPT_HOST console\nSSL_CRL /a.crl\n"
                 "SSL_CA /ca1.pem\nSSL_CRL /b.crl\nSSL_CA /ca2.pem\n",
                 {{"ACCEPT_HOST", "127.0.0.9,console"}, {"AUTH_CERT", "/as.crt"},
                  {"SSL_CRL", "/a.crl,/b.crl"}, {"SSL_CA", "/ca1.pem,/ca2.pem"}},
                 nullptr},
        // Files written with CR LF line ends read as the same settings.
        LineCase{"CrLf",
                 "DEBUG 4\r\nSSL FORCE\r\nSSL_CERT /a.pem\r\nUMASK 022\r\nACCEPT_HOST h1\r\n"
                 "DEBUG\r\n",
                 {{"DEBUG", "4"}, {"SSL", "2"}, {"SSL_CERT", "/a.pem"}, {"UMASK", "18"},
                  {"ACCEPT_HOST", "h1"}},
                 "Entry ........: SSL FORCE\n"}),
    [](const testing::TestParamInfo<LineCase> &info) { return info.param.szName; });

TEST_F(ConfigFixture, EveryLineIsPrintedUnderTheFileName)
{
    // Three lines: the last, empty one, from the final "\n\n", is printed as an empty entry;
    // comment lines are printed too.
    const std::string strOutput = Read("DEBUG 2\n# note\n\n");
    const std::string strPath = m_dir / "TalvikJOMAgent.cfg";
    // No other text surrounds the block: nothing is printed for the settings themselves.
    EXPECT_EQ(strOutput, "Filename .....: " + strPath +
                             "\nEntry ........: DEBUG 2\nEntry ........: # note\n"
                             "Entry ........: \n");
}

TEST_F(ConfigFixture, MissingFileChangesNothing)
{
    // Set to a value other than the initial 7251 so the check shows that the failed read resets
    // nothing.
    m_wPortNo = 7400;
    const std::string strExe = m_dir / "TalvikJOMAgent";
    CaptureStdout();
    ConfigFile(strExe.c_str(), "absent.cfg");
    const std::string strOutput = GetCapturedStdout();
    // The reason is the system's error text for the failed open.
    EXPECT_NE(strOutput.find("Not opened ...: No such file or directory"), std::string::npos);
    EXPECT_EQ(m_wPortNo, 7400);
    EXPECT_EQ(SSLMode(), SSL_ON);
    EXPECT_EQ(m_nUmask, -1);
    // With no whitelist configured, every subject passes.
    EXPECT_EQ(m_nSSLClientRegexps, 0u);
    EXPECT_TRUE(IsSSLClientCertificateAllowed("/CN=anyone"));
}

TEST_F(ConfigFixture, ProgramWithoutSlashReadsFromCurrentDirectory)
{
    WriteWholeFile(m_dir / "TalvikJOMAgent.cfg", "PORT_NO 7999\n");
    char szCwd[PATH_MAX];
    ASSERT_NE(getcwd(szCwd, sizeof szCwd), nullptr);
    // The program name has no slash, so the file must come from the current directory, and the
    // printed name stays relative.
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    CaptureStdout();
    ConfigFile("TalvikJOMAgent", "TalvikJOMAgent.cfg");
    const std::string strOutput = GetCapturedStdout();
    // Restored before the checks: a failing ASSERT after this point leaves the test without
    // leaving the process in the temporary directory, which is removed.
    ASSERT_EQ(chdir(szCwd), 0);
    EXPECT_EQ(m_wPortNo, 7999);
    EXPECT_NE(strOutput.find("Filename .....: TalvikJOMAgent.cfg\n"), std::string::npos);
}

TEST_F(ConfigFixture, ResetRestoresInitialValuesForARead)
{
    // One line for each kind of setting, numbers, SSL, umask, list, accept hosts and whitelist, so
    // the reset is checked across all of them.
    Read("DEBUG 9\nPORT_NO 1\nSSL 0\nUMASK 0\nSSL_CA /x\nACCEPT_HOST h\nSSL_CLIENT /CN=a\n");
    ResetConfigSettings();
    EXPECT_EQ(m_nTraceLevel, 0);
    EXPECT_EQ(m_wPortNo, 7251);
    EXPECT_EQ(SSLMode(), SSL_ON);
    EXPECT_EQ(m_nUmask, -1);
    EXPECT_EQ(m_astrSSLTrustedCACerts.GetSize(), 0);
    // The reset empties the accept-host list but keeps it; the pointer is still valid here.
    EXPECT_EQ(m_pastrAcceptHosts->GetSize(), 0);
    EXPECT_EQ(m_nSSLClientRegexps, 0u);
    EXPECT_TRUE(IsSSLClientCertificateAllowed("/CN=b"));
}

// ---------------------------------------------------------------------------------------------
// Whitelist: configured patterns against certificate subjects.

struct WhitelistCase {
    const char *szName;
    std::string strFile;
    // The certificate subject checked against the whitelist built from strFile.
    const char *szSubject;
    bool bAllowed;
    const char *szReport;  // printed text expected, or nullptr
};

void PrintTo(const WhitelistCase &c, std::ostream *os) { *os << c.szName; }

class Whitelist : public ConfigFixture, public testing::WithParamInterface<WhitelistCase> {};

TEST_P(Whitelist, Subject)
{
    const WhitelistCase &c = GetParam();
    const std::string strOutput = Read(c.strFile);
    // The function returns an unsigned value; comparing it with 0 turns it into the bool the case
    // holds.
    EXPECT_EQ(IsSSLClientCertificateAllowed(c.szSubject) != 0, c.bAllowed);
    if (c.szReport != nullptr) {
        EXPECT_NE(strOutput.find(c.szReport), std::string::npos) << strOutput;
    }
}

// SSL_CLIENT entries are wildcards: '*' matches any text, letter case is ignored, '.', '[' and '('
// are literal, and the whole subject must match. SSL_CLIENT_REGEXP entries are regular expressions
// compiled inside "^(" and ")$", as the report "^(()$ (" shows, so an alternation cannot escape
// the anchors.
INSTANTIATE_TEST_SUITE_P(
    Patterns, Whitelist,
    testing::Values(
        WhitelistCase{"NoneConfiguredAllowsAll", "DEBUG 0\n", "/C=GB/O=Example/CN=agent7", true,
                      nullptr},
        WhitelistCase{"WildcardAgent", "SSL_CLIENT */CN=agent*\n", "/C=GB/O=Example/CN=agent7",
                      true, nullptr},
        WhitelistCase{"WildcardIgnoresCase", "SSL_CLIENT */CN=agent*\n", "/O=Example/CN=AGENT7",
                      true, nullptr},
        WhitelistCase{"WildcardComponentAfter", "SSL_CLIENT */CN=agent*\n", "/CN=agent7/OU=x",
                      true, nullptr},
        WhitelistCase{"WildcardOtherCn", "SSL_CLIENT */CN=agent*\n", "/O=Example/CN=other",
                      false, nullptr},
        WhitelistCase{"WildcardCnNotAtStart", "SSL_CLIENT */CN=agent*\n", "/CN=xagent7", false,
                      nullptr},
        WhitelistCase{"WildcardWithoutLeadingStar", "SSL_CLIENT CN=agent*\n", "/CN=agent7",
                      false, nullptr},
        WhitelistCase{"WildcardDotLiteral", "SSL_CLIENT */CN=a.b\n", "/CN=a.b", true, nullptr},
        WhitelistCase{"WildcardDotNotAny", "SSL_CLIENT */CN=a.b\n", "/CN=axb", false, nullptr},
        WhitelistCase{"WildcardBracketLiteral", "SSL_CLIENT */CN=[x]\n", "/CN=[x]", true,
                      nullptr},
        WhitelistCase{"WildcardBracketNotClass", "SSL_CLIENT */CN=[x]\n", "/CN=x", false,
                      nullptr},
        WhitelistCase{"WildcardTrailingCrIgnored", "SSL_CLIENT */CN=agent*\r\n", "/CN=agent1",
                      true, nullptr},
        WhitelistCase{"WildcardParenKeptLiteral", "SSL_CLIENT (\n", "(", true, nullptr},
        WhitelistCase{"WildcardParenOnlyItself", "SSL_CLIENT (\n", "/CN=x", false, nullptr},
        // The alternation stays inside the anchors.
        WhitelistCase{"AlternationFirst", "SSL_CLIENT_REGEXP /CN=a|/CN=b\n", "/CN=a", true,
                      nullptr},
        WhitelistCase{"AlternationSecond", "SSL_CLIENT_REGEXP /CN=a|/CN=b\n", "/CN=b", true,
                      nullptr},
        WhitelistCase{"AlternationLongerSubject", "SSL_CLIENT_REGEXP /CN=a|/CN=b\n", "/CN=a/CN=x",
                      false, nullptr},
        WhitelistCase{"AlternationLongerPrefix", "SSL_CLIENT_REGEXP /CN=a|/CN=b\n", "/O=x/CN=b",
                      false, nullptr},
        WhitelistCase{"WildcardBarIsAlternation", "SSL_CLIENT /CN=a|/CN=b\n", "/CN=a/O=x", false,
                      nullptr},
        WhitelistCase{"RegexpAnchoredWhole", "SSL_CLIENT_REGEXP /CN=agent[0-9]\n", "/CN=agent12",
                      false, nullptr},
        // Entries that do not compile.
        WhitelistCase{"BadEntryReported", "SSL_CLIENT_REGEXP (\nSSL_CLIENT */CN=ok\n", "/CN=ok",
                      true, "Bad regexp ...: ^(()$ ("},
        WhitelistCase{"AllBadRefusesEverything", "SSL_CLIENT_REGEXP (\n", "/CN=anyone", false,
                      "Bad regexp"},
        WhitelistCase{"AllBadRefusesEmptySubject", "SSL_CLIENT_REGEXP [\n", "", false,
                      "Bad regexp"}),
    [](const testing::TestParamInfo<WhitelistCase> &info) { return info.param.szName; });

// The same two entries in both orders; regexp entries take the first slots in m_aSSLClientRegexps
// either way.
TEST_F(ConfigFixture, RegexpEntriesComeBeforeWildcardsWhateverTheFileOrder)
{
    for (const char *szFile : {"SSL_CLIENT_REGEXP /CN=re\nSSL_CLIENT /CN=wild\n",
                               "SSL_CLIENT /CN=wild\nSSL_CLIENT_REGEXP /CN=re\n"}) {
        SCOPED_TRACE(szFile);
        // SetUp runs once for the whole test, so each pass of the loop resets by itself; without
        // it the second read would add to the first pass's two entries.
        ResetConfigSettings();
        Read(szFile);
        // Both entries compiled; a failure here stops the test before reading past the count.
        ASSERT_EQ(m_nSSLClientRegexps, 2u);
        // regexec returns 0 on a match; no match positions are asked for.
        EXPECT_EQ(regexec(m_aSSLClientRegexps[0].get(), "/CN=re", 0, nullptr, 0), 0);
        EXPECT_EQ(regexec(m_aSSLClientRegexps[1].get(), "/CN=wild", 0, nullptr, 0), 0);
    }
}

// A plain test without the fixture, so it resets the settings by itself before and after.
TEST(SSLClientRegexp, NullSubjectRefusedOnceAWhitelistExists)
{
    ResetConfigSettings();
    // The pattern is passed already anchored, as ConfigFile would build it, and it matches any
    // non-null subject.
    AddSSLClientRegexp("^(.*)$");
    // Once a whitelist exists, a missing subject is refused even though the pattern would match
    // any text.
    EXPECT_EQ(IsSSLClientCertificateAllowed(nullptr), 0u);
    EXPECT_EQ(IsSSLClientCertificateAllowed("/CN=x"), 1u);
    ResetConfigSettings();
}

}  // namespace
