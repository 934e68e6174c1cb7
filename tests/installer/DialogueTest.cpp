// The interactive installer, answers fed on standard input, run as root in the sandbox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>

#include "tests/installer/InstallerSandbox.h"
#include "tests/installer/TerminalShell.h"

using namespace installer_test;

// The fixture adds nothing to InstallerSandbox, and gtest builds a new fixture object for each
// TEST_F below.
class Dialogue : public InstallerSandbox {};

TEST_F(Dialogue, DefaultAnswersInstallWithSSLEnforcedAndNoKey)
{
    // Directory, port, two SSL questions, five SSL files, autostart, start now, and the two questions.
    const SandboxRun run = Run("./JOMInstaller", Answers(std::vector<std::string>(13, "")));
    // ASSERT rather than EXPECT: after a failed run, every later check would only repeat the
    // failure. The output is printed to show where the dialogue went.
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    // nAt carries each match position into the next find, so the titles must appear in this order.
    // If one is missing, nAt becomes npos, and every later find from npos also returns npos, so
    // each later title is reported as well.
    std::size_t nAt = 0;
    for (const char *pszTitle : {"Step 1/6 - Checking Inventory", "Step 2/6 - Directory", "Step 3/6 - Port Number",
                                 "Step 4/6 - Security Configuration", "Step 5/6 - Autostart", "Step 6/6 - Start Agent",
                                 "Confirmation", "Installation completed."}) {
        nAt = run.strPlain.find(pszTitle, nAt);
        EXPECT_NE(nAt, std::string::npos) << pszTitle;
    }
    EXPECT_EQ(run.strPlain.find("Security Key"), std::string::npos) << "no key is asked when SSL is enforced";
    EXPECT_NE(run.strPlain.find("  SSL .................: Enabled and enforced\n"), std::string::npos);
    EXPECT_NE(run.strPlain.find("  Take local copies ...: No\n"), std::string::npos);
    EXPECT_EQ(run.strPlain.find("Copy SSL files"), std::string::npos) << "no files, no question";
    EXPECT_NE(run.strPlain.find("  Key configuration ...: <skipped>\n"), std::string::npos);
    // This check uses strOutput, not strPlain, because it matches the escape sequences that show
    // the default answer in bold.
    EXPECT_NE(run.strOutput.find("Is this correct? [\x1b[1mYes\x1b[0m]"), std::string::npos);
    // The settings the run wrote follow a line holding only "#". The defaults give port 7251, and
    // SSL is FORCE because SSL was enforced.
    EXPECT_NE(Content("/opt/Talvik/JOM/TalvikJOMAgent.cfg").find("\n#\nPORT_NO\t7251\nSSL\tFORCE\n"), std::string::npos);
    // The default "Yes" to autostart leaves a boot-time link in run level 2.
    EXPECT_TRUE(Exists("/etc/rc2.d/S99Talvik"));
}

TEST_F(Dialogue, AnswersAskedAgainAndTheStepsRepeated)
{
    // Each rejected answer uses up one line and the prompt is asked again. The port takes "abc",
    // "0" and "70000" as three errors before "  7300" is taken as 7300, with its spaces dropped,
    // as the second pass's default shows. Key type "5" is asked again before "1". The "n" at "Is
    // this correct?" runs the six steps again. That second pass takes eight empty answers:
    // directory, port, SSL, key type, key, confirmation, autostart and start now.
    const SandboxRun run = Run("./JOMInstaller", Answers({
                                                     // first pass
                                                     "relative/dir", "/srv/jom/",         // directory
                                                     "abc", "0", "70000", "  7300",       // port
                                                     "n",                                 // SSL
                                                     "5", "1",                            // key type
                                                     "Kx9-first", "Kx9-other",            // mismatch
                                                     "Kx9-first", "Kx9-first",            // key, confirmation
                                                     "maybe", "n",                        // autostart
                                                     "N",                                 // start now
                                                     "x", "n",                            // Is this correct?
                                                     // second pass: every default kept
                                                     "", "", "", "", "", "", "", "",
                                                     "y",                                 // Is this correct?
                                                     "n",                                 // Start the installation now?
                                                 }));
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    const std::string &out = run.strPlain;
    EXPECT_NE(out.find("\nError: Invalid directory specification - must start with a / - try again.\n"), std::string::npos);
    // There are three port errors, one each for "abc", "0" and "70000".
    EXPECT_EQ(Count(out, "\nError: the port number must be a number from 1 to 65535 - try again.\n"), 3u);
    EXPECT_NE(out.find("Please select a key type from the above list [0] "), std::string::npos);
    EXPECT_NE(out.find("\nError: security key / confirmation mismatch - try again.\n"), std::string::npos);
    EXPECT_EQ(Count(out, "Start the agent when the system boots? [Yes] "), 2u) << "asked again after maybe";
    // The "n" at "Is this correct?" is what brings the Directory step back a second time.
    EXPECT_EQ(Count(out, "Step 2/6 - Directory"), 2u);

    // The second pass offers the first pass's answers; the key only as ########.
    for (const char *pszPrompt : {"Enter the directory [/srv/jom] ", "Enter the port number [7300] ",
                                  "Enable SSL support? [No] ", "Please select a key type from the above list [1] ",
                                  "Enter the security key [########] ", "Confirmation ......... [########] ",
                                  "Start the agent when the system boots? [No] ",
                                  "Start the agent after the installation? [No] "})
        EXPECT_NE(out.find(pszPrompt), std::string::npos) << pszPrompt;
    // rfind picks the second pass's summary. The "Confirmation ......... [" prompt is followed by
    // a space, not a newline, so it never matches "Confirmation\n".
    const std::string strSummary = out.substr(out.rfind("Confirmation\n"));
    for (const char *pszLine : {"  Directory ...........: /srv/jom\n", "  Port number .........: 7300\n",
                                "  SSL .................: Disabled\n", "  Security key ........: ########\n",
                                "  Autostart ...........: No\n", "  Start agent .........: No\n"})
        EXPECT_NE(strSummary.find(pszLine), std::string::npos) << pszLine;
    // With SSL disabled, the summary lists no certificate lines.
    EXPECT_EQ(strSummary.find("SSL certificate"), std::string::npos);
    // The search runs on the raw output, so no key text appears even among the escape sequences.
    EXPECT_EQ(run.strOutput.find("Kx9"), std::string::npos) << "keys are never shown";

    // "No" at "Start the installation now?": nothing installed.
    EXPECT_FALSE(Exists("/srv/jom"));
    // The answer "No" to starting the installation leaves no boot-time script either.
    EXPECT_FALSE(Exists("/etc/init.d/TalvikJOMStart"));
}

TEST_F(Dialogue, SSLFilesCopiedIntoTheInstallationDirectory)
{
    // The administrator's files lie in /etc/jom, but the Authorization Server certificate already
    // lies inside the installation directory. The empty answer takes the default for the copy
    // question, and the copy then runs, as the "Copying SSL files" heading shows.
    const SandboxRun run = Run("mkdir -p /etc/jom /opt/Talvik/JOM\n"
                               "for f in agent.pem agent.key ca.pem ca.crl; do echo \"admin $f\" > /etc/jom/$f; done\n"
                               "echo 'installed as.pem' > /opt/Talvik/JOM/as.pem\n"
                               "./JOMInstaller",
                               Answers({"", "",                                       // directory, port
                                        "y", "y",                                     // SSL, not enforced
                                        "/etc/jom/agent.pem", "/etc/jom/agent.key",   // certificate, key
                                        "/etc/jom/ca.pem", "/opt/Talvik/JOM/as.pem",  // CA, Authorization Server
                                        "/etc/jom/ca.crl", "",                        // CRL, copy them
                                        "1", "Kx9", "Kx9",                            // key
                                        "n", "n", "", ""}));
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    EXPECT_NE(run.strPlain.find("  SSL .................: Enabled\n"), std::string::npos);
    EXPECT_NE(run.strPlain.find("  Auth. Server cert ...: /opt/Talvik/JOM/as.pem\n"), std::string::npos);
    EXPECT_NE(run.strPlain.find("\nCopying SSL files\n"), std::string::npos);
    // The Authorization Server certificate is not copied, so no jom-as.crt is made. The
    // configuration names as.pem at its own path instead.
    EXPECT_NE(run.strPlain.find("  jom-as.crt... Skipped (not required)\n"), std::string::npos);

    const std::string strDir = "/opt/Talvik/JOM/";
    EXPECT_EQ(Content(strDir + "jom-agent.crt"), "admin agent.pem\n");
    EXPECT_EQ(Content(strDir + "jom-agent.key"), "admin agent.key\n");
    // The copied private key gets mode 0600, whatever its source file had.
    EXPECT_EQ(Mode(strDir + "jom-agent.key"), 0600u);
    EXPECT_EQ(Content(strDir + "jom-ca.crl"), "admin ca.crl\n");
    EXPECT_FALSE(Exists(strDir + "jom-as.crt"));
    const std::string strConfig = Content(strDir + "TalvikJOMAgent.cfg");
    // Every line after the "#" line is compared whole. The copied files appear under their jom-
    // names in the installation directory, and AUTH_CERT keeps the path that was given.
    EXPECT_EQ(strConfig.substr(strConfig.find("\n#\n")),
              "\n#\nPORT_NO\t7251\nSSL\tON\nSSL_CERT\t/opt/Talvik/JOM/jom-agent.crt\n"
              "SSL_KEY\t/opt/Talvik/JOM/jom-agent.key\nSSL_CA\t/opt/Talvik/JOM/jom-ca.crt\n"
              "AUTH_CERT\t/opt/Talvik/JOM/as.pem\nSSL_CRL\t/opt/Talvik/JOM/jom-ca.crl\n");
}

TEST_F(Dialogue, UnusableAnswersAndTheEndOfInput)
{
    // Each case runs out of answers right after the one under test. So besides its own message,
    // each case ends with "End of input.", status 1, and no installation directory.
    const struct {
        const char *szName;
        std::vector<std::string> answers;
        const char *szExpected;
    } aCases[] = {
        {"no input", {}, "\nEnd of input.\nInstallation aborting....\n"},
        {"answer over 1023 characters", {"/" + std::string(1100, 'd')},
         "\nError: an answer may hold at most 1023 characters - try again.\n"},
        {"control character", {"/opt/\x01x"}, "control characters are not allowed - try again.\n"},
        {"the kit directory itself", {Kit()}, "is the kit directory - the kit cannot be installed into itself"},
        {"end of input at the hidden key", {"", "", "n", "1"}, "Enter the security key [] \n\n\nEnd of input.\n"},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        const SandboxRun run = Run("./JOMInstaller", Answers(c.answers));
        EXPECT_EQ(run.nStatus, 1) << run.strOutput;
        EXPECT_NE(run.strPlain.find(c.szExpected), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find("End of input."), std::string::npos);
        EXPECT_FALSE(Exists("/opt/Talvik/JOM"));
    }
}

// Every answer but the last, then the end of standard input, whatever its kind: the run says so at
// "Start the installation now?" and installs nothing. A named pipe's writer, and the pipe's, have
// gone before the first prompt.
TEST_F(Dialogue, EveryKindOfStandardInputEnds)
{
    // The default answers of a whole dialogue are 13 empty lines.
    const std::string strAnswers = Answers(std::vector<std::string>(12, ""));
    // The KILL after 60 seconds bounds a run that misses the end of its input. Without it, such a
    // run would hang the test.
    const std::string strRun = "timeout -s KILL 60 ./JOMInstaller";
    // The terminal is fed the twelve answers, then Ctrl-D. At the start of a line, Ctrl-D makes
    // the terminal report end of file.
    const TestTerminal terminal = OpenTerminal(strAnswers + "\x04");
    ASSERT_TRUE(terminal.fdTerminal.Valid());
    int aSockets[2];
    // The answers are written into one end of a stream socket pair. Leaving the inner scope closes
    // fdPeer, so reading from fdSocket yields the answers and then end of file.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, aSockets), 0);
    const CDescriptor fdSocket(aSockets[0]);
    {
        const CDescriptor fdPeer(aSockets[1]);
        ASSERT_EQ(write(fdPeer.Get(), strAnswers.data(), strAnswers.size()), static_cast<ssize_t>(strAnswers.size()));
    }
    WriteWholeFile(m_dir / "answers", strAnswers);
    const CDescriptor fdFile(open((m_dir / "answers").c_str(), O_RDONLY | O_CLOEXEC));
    // Twelve answers reach "Start the installation now?" before input ends. /dev/null and a closed
    // standard input end the run at the first prompt instead.
    const std::string strAtTheEnd = "\nStart the installation now? [Yes]\n\nEnd of input.\n";
    const std::string strAtOnce = "Enter the directory [/opt/Talvik/JOM] \n\nEnd of input.\n";
    const struct {
        const char *szName;
        std::string strScript;
        // The cases with -1 set up standard input inside their own script, through a redirection
        // or a pipe.
        int fdInput;  // the script's standard input
        const std::string &strEnd;
    } aCases[] = {
        {"a named pipe", "mkfifo \"$T/fifo\"\ncat \"$T/answers\" > \"$T/fifo\" &\n" + strRun + " < \"$T/fifo\"", -1,
         strAtTheEnd},
        {"a pipe", "cat \"$T/answers\" | " + strRun, -1, strAtTheEnd},
        {"a terminal, Ctrl-D", strRun, terminal.fdTerminal.Get(), strAtTheEnd},
        {"a socket", strRun, fdSocket.Get(), strAtTheEnd},
        {"a regular file", strRun, fdFile.Get(), strAtTheEnd},
        {"/dev/null", strRun + " < /dev/null", -1, strAtOnce},
        {"closed", strRun + " <&-", -1, strAtOnce},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        // The shell's echo reports the installer's exit status, because the installer runs inside
        // a script.
        const SandboxRun run = RunWithInput(c.strScript + "; echo \"status=$?\"\n", c.fdInput);
        EXPECT_NE(run.strPlain.find("status=1\n"), std::string::npos) << run.strPlain;
        EXPECT_NE(run.strPlain.find(c.strEnd + "Installation aborting....\n"), std::string::npos) << run.strPlain;
        EXPECT_FALSE(Exists("/opt/Talvik/JOM"));
    }
}

TEST_F(Dialogue, RefusedKeyShowsTheKeyMenuAgain)
{
    // The run uses the JOM_STANDIN_KIT kit. After its key "refused-key" is reported invalid, the
    // remaining answers carry the run through the key menu again to completion, with status 0.
    const SandboxRun run = Run("./JOMInstaller -a n",
                               Answers({"", "", "n", "1", "refused-key", "refused-key", "", "n", "y", "y", "9"}),
                               JOM_STANDIN_KIT);
    ASSERT_EQ(run.nStatus, 0) << run.strOutput;
    // The search starts at the key installation heading, so the key menu shown earlier in the
    // dialogue cannot satisfy the finds below.
    const std::string strAfterKey = run.strPlain.substr(run.strPlain.find("\nInstalling Security Key\n"));
    EXPECT_NE(strAfterKey.find("  Key 0 ...: Invalid\n"), std::string::npos);
    EXPECT_NE(strAfterKey.find("\nThe specified installation key could not be used.\n\nKey Configuration:\n"),
              std::string::npos)
        << strAfterKey;
    EXPECT_NE(strAfterKey.find("\nInstallation completed.\n"), std::string::npos);
}

TEST_F(Dialogue, EchoIsRestoredWhenTheRunIsTerminatedAtTheKey)
{
    // Directory, port, SSL off, a security key: the run then waits at the key with the echo off.
    const TestTerminal terminal = OpenTerminal("\n\nn\n1\n");
    ASSERT_TRUE(terminal.fdTerminal.Valid());

    // fd 3 keeps the terminal for stty, while the installer reads it as standard input. While echo
    // is on, stty -a shows " echo "; once it is off, it shows "-echo". The loop polls every 0.1 s,
    // at most 300 times, about 30 s, and then sends SIGTERM.
    const SandboxRun run = RunWithInput("exec 3<&0\n"
                                        "./JOMInstaller <&3 3<&- &\n"
                                        "pid=$!\n"
                                        "i=0\n"
                                        "while stty -a <&3 | grep -q ' echo ' && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                                        "kill -TERM $pid; wait $pid; echo \"status=$?\"\n",
                                        terminal.fdTerminal.Get());
    EXPECT_NE(run.strPlain.find("Enter the security key [] "), std::string::npos) << run.strPlain;
    // 143 is 128 plus 15, SIGTERM's number: the run was ended by the signal.
    EXPECT_NE(run.strPlain.find("status=143"), std::string::npos) << run.strPlain;
    struct termios attributes;
    ASSERT_EQ(tcgetattr(terminal.fdTerminal.Get(), &attributes), 0);
    // Even after termination by SIGTERM, the terminal's echo flag is set again.
    EXPECT_NE(attributes.c_lflag & ECHO, 0u);
}

// At the key prompt of a run in a shell with job control: Ctrl-Z, then fg (or bg, then fg), at the
// key and again at its confirmation. The shell puts back its own terminal modes while the run is
// stopped; back in the foreground the run hides what is typed again, so the key never shows.
TEST_F(Dialogue, AHiddenKeyStaysHiddenHoweverOftenTheRunIsStoppedAndContinued)
{
    // This text is looked for later in everything the shell showed, and it must never appear.
    const std::string strKey = "Kx9-typed-at-the-terminal";
    const struct {
        const char *szName;
        std::vector<std::string> commands;  // typed at the shell once the run has stopped
    } aCases[] = {
        {"Ctrl-Z and fg", {"fg"}},
        {"Ctrl-Z, bg and fg", {"bg", "fg"}},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        TerminalShell shell(Sandbox(""));
        ASSERT_TRUE(shell.Valid());
        shell.Type("./JOMInstaller -a n -s n\n");
        ASSERT_TRUE(shell.Answer("Enter the directory [", ""));
        ASSERT_TRUE(shell.Answer("Enter the port number [", ""));
        ASSERT_TRUE(shell.Answer("Enable SSL support? [", "n"));
        ASSERT_TRUE(shell.Answer("Please select a key type from the above list [", "1"));
        // Both hidden prompts, the key and its confirmation, go through the same stop and
        // continue.
        for (const char *pszPrompt : {"Enter the security key [] ", "Confirmation ......... [] "}) {
            SCOPED_TRACE(pszPrompt);
            ASSERT_TRUE(shell.Await(pszPrompt)) << Plain(shell.Shown());
            // The test waits until the terminal modes show hidden input before it sends Ctrl-Z.
            // That way the stop comes while echo is off, and the shell must put its own modes
            // back.
            ASSERT_TRUE(shell.AwaitModes(HiddenPrompt));
            // "\x1a" is Ctrl-Z, the terminal's suspend character. The shell then reports the job
            // as "Stopped".
            shell.Type("\x1a");
            ASSERT_TRUE(shell.Await("Stopped")) << Plain(shell.Shown());
            for (const std::string &strCommand : c.commands) {
                shell.Type(strCommand + "\n");
                if (strCommand == "bg") {
                    // Its read at the terminal stops it again.
                    EXPECT_TRUE(shell.Await("Stopped")) << Plain(shell.Shown());
                }
            }
            // The 10-second wait gives the continued run time to hide the input again before the
            // key is typed.
            EXPECT_TRUE(shell.AwaitModes(HiddenPrompt, std::chrono::seconds(10))) << "hidden again in the foreground";
            shell.Type(strKey + "\n");
        }
        ASSERT_TRUE(shell.Answer("Start the agent when the system boots? [", ""));
        ASSERT_TRUE(shell.Answer("Start the agent after the installation? [", ""));
        ASSERT_TRUE(shell.Answer("Is this correct? [", ""));
        ASSERT_TRUE(shell.Answer("Start the installation now? [", ""));
        EXPECT_TRUE(shell.Await("\nInstallation completed.")) << Plain(shell.Shown());
        shell.Type("echo \"status=$?\"\n");
        EXPECT_TRUE(shell.Await("status=0")) << Plain(shell.Shown());
        shell.End();
        EXPECT_EQ(shell.Shown().find(strKey), std::string::npos) << Plain(shell.Shown());
        // The key typed at the terminal was stored in the key store, as slot 0's file.
        EXPECT_TRUE(Exists("/opt/Talvik/JOM/Sun_security_key_0.arc"));
    }
}

// An unattended run put in the background of a shell with job control, which is editing its next
// command line meanwhile: the run changes no terminal mode from there, and completes.
TEST_F(Dialogue, AnUnattendedRunInTheBackgroundCompletes)
{
    TerminalShell shell(Sandbox(kMakeCertificates));
    ASSERT_TRUE(shell.Valid());
    // With confirmation off and a key given, no question is asked. All output goes to $T/log, and
    // the trailing & puts the run in the background of the job-control shell.
    shell.Type("./JOMInstaller -c n -k key -a n -s n > \"$T/log\" 2>&1 &\n");
    // "Done" is the shell's report that the background job has ended.
    EXPECT_TRUE(shell.Await("Done")) << Plain(shell.Shown());
    shell.End();
    // No "Stopped" report means the background run never changed the terminal's modes, which would
    // have stopped it.
    EXPECT_EQ(shell.Shown().find("Stopped"), std::string::npos) << Plain(shell.Shown());
    EXPECT_NE(ReadWholeFile(m_dir / "log").find("\nInstallation completed.\n"), std::string::npos);
}
