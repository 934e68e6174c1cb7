// The command line: option letters, values, the yes-or-no forms and what counts as a bad parameter.
#include "installer/Options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "installer/Settings.h"

namespace {

struct Scan {
    int nConfirm = 1;
    int bBad = 0;
    std::string strRefused;
    std::vector<std::string> argvAfter;
};

// Scans a copy of the arguments, as the program's own vector, and keeps what the scan left in it.
Scan ScanArgs(std::vector<std::string> args)
{
    ResetSettings();
    args.insert(args.begin(), "JOMInstaller");
    std::vector<std::vector<char>> storage;
    std::vector<char *> argv;
    for (const std::string &strArg : args)
        storage.emplace_back(strArg.c_str(), strArg.c_str() + strArg.size() + 1);
    for (std::vector<char> &arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    Scan scan;
    ScanOptions(static_cast<int>(args.size()), argv.data(), scan.nConfirm, scan.bBad, scan.strRefused);
    for (std::size_t i = 1; i < args.size(); i++)
        scan.argvAfter.push_back(argv[i]);
    return scan;
}

}  // namespace

TEST(Options, ValuesAndLetters)
{
    Scan scan = ScanArgs({"-D", "/srv/jom", "-p", "7300", "-S", "n", "-Autostart", "0", "-c", "N"});
    EXPECT_EQ(scan.bBad, 0);
    EXPECT_EQ(szDirectory, "/srv/jom");
    EXPECT_EQ(szPort, "7300");
    EXPECT_EQ(nStartNow, 0);
    EXPECT_EQ(nAutostart, 0);
    EXPECT_EQ(scan.nConfirm, 0);

    // Words are consumed but change nothing; arguments without "-" are skipped.
    scan = ScanArgs({"stray", "-a", "no", "-s", "maybe", "-a", "yes", "-c", "y"});
    EXPECT_EQ(scan.bBad, 0);
    EXPECT_EQ(nAutostart, 1);
    EXPECT_EQ(nStartNow, 1);
    EXPECT_EQ(scan.nConfirm, 1);

    // The later of -k and -i wins.
    ScanArgs({"-k", "secret", "-i", "127.0.0.2:KEY"});
    EXPECT_EQ(nKeyType, KEY_INSTALLATION);
    EXPECT_EQ(szSecurityKey, "127.0.0.2:KEY");
    ScanArgs({"-i", "127.0.0.2:KEY", "-K", "secret"});
    EXPECT_EQ(nKeyType, KEY_SECURITY);
    EXPECT_EQ(szSecurityKey, "secret");
}

TEST(Options, BadParameters)
{
    const std::vector<std::vector<std::string>> aCases = {
        {"-x", "1"},
        {"-"},
        {"-d"},                                  // no value
        {"-p", "70000"},
        {"-p", "0"},
        {"-p", "7300\nSSL\t0"},                  // would add a configuration line
        {"-p", "7300abc"},
        {"-d", "relative/dir"},
        {"-d", "/opt/x\nSSL 0"},
        {"-k", std::string(239, 'k')},
        {"-d", "/" + std::string(1023, 'd')},  // over 1023 characters
        {"-k", "ok", "-q", "1", "-p", "7300"},   // the scan ends at the bad one
    };
    for (const auto &args : aCases) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1].substr(0, 20) : ""));
        EXPECT_EQ(ScanArgs(args).bBad, 1);
    }
    EXPECT_EQ(szPort, "");  // the last case stopped before its -p
    EXPECT_EQ(ScanArgs({"-k", std::string(238, 'k'), "-d", "/" + std::string(1022, 'd')}).bBad, 0);
}

TEST(Options, KeysAreWipedFromTheArgumentVector)
{
    const Scan scan = ScanArgs({"-k", "top secret", "-d", "/srv/jom", "-I", "as:KEY", "-x", "-k", "after-bad"});
    EXPECT_EQ(scan.bBad, 1);
    const std::vector<std::string> expected = {"-k", "xxxxxxxxxx", "-d", "/srv/jom", "-I", "xxxxxx",
                                               "-x", "-k", "xxxxxxxxx"};
    EXPECT_EQ(scan.argvAfter, expected);
}
