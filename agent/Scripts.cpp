// Scripts: storing a script the console sends (op 16), under the signature policy, and running a
// stored script with its output and errors captured (op 15).
//
// Scripts live in the per-host script directory, one file per name the console gives. A name is
// one file directly inside that directory: an empty name, ".", "..", a name holding '/' and (for a
// run) a script named like its own output file are refused, so no request reaches another file.
// The directory itself must still be a real directory of the agent's user that no group or other
// may write when a request uses it; every file is opened relative to it, never through a link.
//
// A run starts the script itself, without a shell: its output file on descriptors 1 and 2, no
// other descriptor of the agent. A script without "#!" is handed to /bin/sh, as a shell would do.
// A script that cannot be started (its interpreter missing, not executable ...) gets one output
// line instead, as a shell would have written: "<script path>: cannot run: <system's text>".
#include "agent/Session.h"

#include "agent/AgentClock.h"
#include "agent/Browser.h"
#include "agent/TextLines.h"
#include "common/Config.h"
#include "common/Log.h"
#include "crypto/Signature.h"
#include "platform/ChildProcess.h"
#include "platform/Descriptor.h"
#include "transport/TransportLimits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace
{
// A signed script's time may differ from the agent's clock by this much either way.
constexpr int64_t SIGNATURE_WINDOW = 600;
// The kind of host a signature names; consoles sign this text.
constexpr const char *strServerType = "UNIX (Solaris)";
// Longest script or output path.
constexpr size_t SCRIPT_PATH_SIZE = 1024;
constexpr const char *SHELL_PATH = "/bin/sh";

// A name that stays one file directly inside the script directory.
bool IsScriptName(const char *szName)
{
    return szName && *szName && strcmp(szName, ".") != 0 && strcmp(szName, "..") != 0 && !strchr(szName, '/');
}

// The console's name: its computer text up to the blank before a part in parentheses. A text that
// begins with '(' or has none is used whole.
std::string ConsoleName(const char *szComputer)
{
    const char *pParen = strchr(szComputer, '(');
    if (!pParen || pParen == szComputer)
        return szComputer;
    return std::string(szComputer, size_t(pParen - szComputer) - 1);
}

// The log block of a script stored without a verified signature: the title underlined, who sent
// it and why it was stored.
void LogUnverified(const char *szTitle, const char *szConsole, const char *szUser, const char *szReason)
{
    Print("%s", szTitle);
    Print("%s", std::string(strlen(szTitle), '=').c_str());
    Print("Computer ...: %s", szConsole);
    Print("Username ...: %s", szUser);
    Print("Reason .....: %s", szReason);
    Print("%s", "");
}

// The console's signing time as the signature's header shows it, in UTC.
std::string SignatureDate(unsigned nTime)
{
    const time_t t = static_cast<time_t>(nTime);
    struct tm tmUTC {};
    gmtime_r(&t, &tmUTC);
    char szDate[64];
    snprintf(szDate, sizeof szDate, "%04d-%02d-%02d %02d:%02d:%02d UTC", tmUTC.tm_year + 1900, tmUTC.tm_mon + 1,
             tmUTC.tm_mday, tmUTC.tm_hour, tmUTC.tm_min, tmUTC.tm_sec);
    return szDate;
}

// The log block of a script file that could not be made: the title names the file, szMode (may be
// null) what was asked, then the system's error number and its message.
void ScriptFileError(const char *szTitle, const char *szPath, const char *szMode, int nError)
{
    const char *szMessage = SystemMessage(nError);
    Print("%s %s", szTitle, CPeerText(szPath).c_str());
    if (szMode)
        Print("  Mode .........: %s", szMode);
    Print("  Error code ...: %u", unsigned(nError));
    Print("  Error text ...: %s", szMessage ? szMessage : "");
    Print("%s", "");
}

// Why the script directory cannot be used now, or null when it can; fdDir then holds it open.
const char *OpenScriptDirectory(CDescriptor &fdDir)
{
    const char *szDir = m_szDir[0] ? m_szDir : ".";
    fdDir.Reset(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fdDir.Valid() || fstat(fdDir.Get(), &st) != 0)
        return "not a real directory";
    if (st.st_uid != geteuid())
        return "not owned by the agent's user";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "writable by group or others";
    return nullptr;
}

// The path of a script directory file: the directory, "/" and the name, or the name alone when no
// directory is set. False when it would pass the path limit.
bool ScriptPath(const char *szName, char (&szPath)[SCRIPT_PATH_SIZE])
{
    const int n = m_szDir[0] ? snprintf(szPath, sizeof szPath, "%s/%s", m_szDir, szName)
                             : snprintf(szPath, sizeof szPath, "%s", szName);
    return n >= 0 && size_t(n) < sizeof szPath;
}
} // namespace

unsigned CSession::ScriptAccepted(const CSvrTrans &request, CTransString &strFailure)
{
    const CTransStringArray &astrScript = request.StringArrayScriptInput();
    const char *szSignature = request.StringSignature();
    const int64_t nDifference = int64_t(AgentNow()) - int64_t(request.UIntTime());
    const std::string strConsole = ConsoleName(m_szClientComputer);
    const bool bSSL = m_socket.IsSSL();

    if (!*szSignature) {
        if (bSSL) {
            strFailure = "No signature sent.";
            return 0;
        }
        LogUnverified("Unsigned Script Accepted", strConsole.c_str(), m_szClientUsername,
                      "No signature provided by pre-3.0 Management Console");
        return 1;
    }
    if (nDifference > SIGNATURE_WINDOW || nDifference < -SIGNATURE_WINDOW) {
        strFailure = "Time too different.";
        return 0;
    }
    if (SigningCertificateCount() <= 0) {
        if (bSSL) {
            strFailure = "No trusted Authorization Server certificates configured.";
            return 0;
        }
        LogUnverified("Signed Script Accepted without Verification", strConsole.c_str(), m_szClientUsername,
                      "Signature provided, but no SSL in use on this agent.");
        return 1;
    }

    // The header the Authorization Server signed ahead of the script lines: the console's texts as it
    // sent them, not the cleaned copies the log shows.
    CTransString strServer;
    if (bSSL)
        m_socket.GetSSL()->GetSubjectName(strServer);
    const std::string strDate = SignatureDate(request.UIntTime());
    const std::string astrHeader[] = {
        std::string("Server: ") + (strServer.Data() ? strServer.Data() : ""),
        std::string("Server-Type: ") + strServerType,
        std::string("Username: ") + m_szSentUsername,
        "Console: " + ConsoleName(m_szSentComputer),
        "Date: " + strDate,
        std::string("Action: ") + request.StringAction(),
        std::string("Script: ") + request.StringSource(),
        "",
    };
    CTransStringArray astrDetails;
    int nLine = 0;
    for (const std::string &strLine : astrHeader)
        astrDetails.SetAt(nLine++, strLine.c_str());

    CSignature signature;
    signature.UseCertificates(SigningCertificateList(), SigningCertificateCount());
    signature.InitVerify();
    signature.Update(astrDetails);
    signature.Update(astrScript);
    if (!signature.FinaliseAndVerify(szSignature, strFailure))
        return 0;

    Print("Signed Script Accepted");
    Print("======================");
    Print("Date .......: %s", strDate.c_str());
    Print("Action .....: %s", CPeerText(request.StringAction()).c_str());
    Print("Script .....: %s", CPeerText(request.StringSource()).c_str());
    Print("Computer ...: %s", strConsole.c_str());
    Print("Username ...: %s", m_szClientUsername);
    Print("%s", "");
    return 1;
}

unsigned CSession::StoreScript(const CSvrTrans &request)
{
    const char *szName = request.StringScriptFileInput();
    char szPath[SCRIPT_PATH_SIZE];
    const auto ReportCreate = [&](int nError) {
        ScriptFileError("Error creating file", szPath, nullptr, nError);
        return 0u;
    };
    if (!IsScriptName(szName) || !ScriptPath(szName, szPath)) {
        snprintf(szPath, sizeof szPath, "%s", szName);
        return ReportCreate(EINVAL);
    }
    CDescriptor fdDir;
    if (const char *szWhy = OpenScriptDirectory(fdDir)) {
        Print("Script directory %s refused: %s", m_szDir, szWhy);
        return ReportCreate(EACCES);
    }

    // Executable for the agent's user alone from the start; never through a link.
    CDescriptor fd(openat(fdDir.Get(), szName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRWXU));
    if (!fd.Valid())
        return ReportCreate(errno);

    // Reset removes what this session stored; a name stored twice is one file.
    bool bRecorded = false;
    for (int i = 0; i < m_nFiles && !bRecorded; ++i)
        bRecorded = !strcmp(m_aFiles.GetAt(i).Data() ? m_aFiles.GetAt(i).Data() : "", szPath);
    if (!bRecorded)
        m_aFiles.SetAt(m_nFiles++, szPath);

    // An existing file keeps its mode when it is emptied: the mode is set on what was opened.
    if (fchmod(fd.Get(), S_IRWXU) != 0) {
        ScriptFileError("Error chmod file", szPath, "S_IRWXU", errno);
        return 0;
    }
    if (!WriteTextLines(fd.Get(), request.StringArrayScriptInput()))
        return ReportCreate(errno);
    // A full disk may show only when the file is closed.
    if (close(fd.Release()) != 0)
        return ReportCreate(errno);
    return 1;
}

void CSession::CreateScript(CSvrTrans &request)
{
    Trace(2, "CSession::CreateScript()");
    Trace(2, "  Script Input ......: %s", CPeerText(request.StringScriptFileInput()).c_str());
    Trace(2, "  Script Output .....: %s", CPeerText(request.StringScriptFileOutput()).c_str());
    Trace(2, "  Script Errors .....: %s", CPeerText(request.StringScriptFileErrors()).c_str());
    Trace(2, "%s", "");
    Trace(2, "%s", "");

    const unsigned bReply = request.UIntReplySender() != 0;
    CTransString strFailure;
    if (!ScriptAccepted(request, strFailure)) {
        const char *szFailure = strFailure.Data() ? strFailure.Data() : "";
        Trace(9, "StoreScript() - Signature Verification");
        Trace(9, "  Failed ...: %s", szFailure);
        Trace(9, "%s", "");
        Print("Signature Verification Failed: %s", szFailure);
        if (bReply) {
            CSvrTrans reply;
            reply.Encrypt(request.Encrypt());
            reply.Initialise(MSG_SEND_SCRIPT);
            reply.CmpUse(request.CmpUse());
            reply.AddStatus(0);
            reply.AddError("Signature verification failed.");
            reply.Send(ReplyConnection(ROUTE_ACCEPTED, 0));
        }
        return;
    }

    const unsigned bStatus = StoreScript(request);
    if (bReply) {
        // This reply keeps a new message's compression setting, not the request's.
        CSvrTrans reply;
        reply.Encrypt(request.Encrypt());
        reply.Initialise(MSG_SEND_SCRIPT);
        reply.AddStatus(bStatus);
        reply.Send(ReplyConnection(ROUTE_ACCEPTED, 0));
    }
}

namespace
{
// Runs the script of the request into its output file and reads the output into astrOutput; 0 when
// the output would not fit in a message.
unsigned RunStoredScript(const CSvrTrans &request, const char *szScriptPath, const char *szOutputPath,
                         CTransStringArray &astrOutput)
{
    const char *szInput = request.StringScriptFileInput();
    const char *szOutput = request.StringScriptFileOutput();
    if (!IsScriptName(szInput) || !IsScriptName(szOutput) || !strcmp(szInput, szOutput) || !*szScriptPath ||
        !*szOutputPath) {
        Print("Script not run: invalid script or output file name");
        return 1;
    }
    CDescriptor fdDir;
    if (const char *szWhy = OpenScriptDirectory(fdDir)) {
        Print("Script directory %s refused: %s", m_szDir, szWhy);
        return 1;
    }

    // The child gets the script's absolute path: a relative directory is taken from here.
    std::string strProgram = szScriptPath;
    if (strProgram[0] != '/') {
        char szCwd[SCRIPT_PATH_SIZE];
        if (getcwd(szCwd, sizeof szCwd))
            strProgram = std::string(szCwd) + "/" + strProgram;
    }

    unlinkat(fdDir.Get(), szOutput, 0);
    CDescriptor fdOutput(
        openat(fdDir.Get(), szOutput, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    ChildResult result;
    result.nErrno = fdOutput.Valid() ? 0 : errno;

    ChildProgram program;
    program.argv = {strProgram};
    program.nOutputFd = fdOutput.Get();
    std::string strCommand = strProgram;
    if (fdOutput.Valid()) {
        RunChild(program, result);
        // A script without "#!" is what the shell runs itself.
        if (!result.bStarted && result.nErrno == ENOEXEC) {
            program.argv = {SHELL_PATH, strProgram};
            strCommand = std::string(SHELL_PATH) + " " + strProgram;
            result = ChildResult();
            RunChild(program, result);
        }
    }

    // The code as the caller of a shell saw it: the start error, or the wait status.
    int nCode = 0;
    char szText[BROWSE_ERROR_SIZE] = "OK";
    if (!result.bStarted) {
        nCode = result.nErrno;
        if (nCode == 0)
            snprintf(szText, sizeof szText, "%s", "Success");
        else
            ErrorText(szText, nCode);
    } else if (result.nSignal != 0 || result.nExitStatus != 0) {
        nCode = result.nSignal != 0 ? result.nSignal : result.nExitStatus << 8;
        ErrorText(szText, nCode);
    }
    Trace(2, "Run command");
    Trace(2, "  Command ......: %s > %s 2>&1", CPeerText(strCommand.c_str()).c_str(),
          CPeerText(szOutputPath).c_str());
    Trace(2, "  Error code ...: %u", unsigned(nCode));
    Trace(2, "  Error Text ...: %s", szText);
    Trace(2, "%s", "");

    if (!fdOutput.Valid()) {
        FileErrorBlock("Error reading file", szOutputPath, "r", result.nErrno);
        return 1;
    }
    // A script that never started wrote nothing: the console reads why in its output instead.
    if (!result.bStarted) {
        CTransStringArray astrWhy;
        astrWhy.SetAt(0, (std::string(szScriptPath) + ": cannot run: " + szText).c_str());
        WriteTextLines(fdOutput.Get(), astrWhy);
    }
    // The output is read from the file the script wrote, not from whatever its name leads to now.
    bool bTooLarge = false;
    if (lseek(fdOutput.Get(), 0, SEEK_SET) != 0 ||
        !ReadTextLines(fdOutput.Get(), astrOutput, REPLY_LIST_LIMIT, bTooLarge)) {
        if (bTooLarge)
            FileErrorBlock("Error reading file", szOutputPath, "r", "too large to send");
        else
            FileErrorBlock("Error reading file", szOutputPath, "r", errno);
    }
    unlinkat(fdDir.Get(), szOutput, 0);
    Trace(2, "Removing %s", CPeerText(szOutputPath).c_str());
    return bTooLarge ? 0 : 1;
}
} // namespace

void CSession::RunScript(CSvrTrans &request)
{
    const char *szInput = request.StringScriptFileInput();
    const char *szOutput = request.StringScriptFileOutput();
    Trace(2, "CSession::RunScript()");
    Trace(2, "  Script Input ......: %s", CPeerText(szInput).c_str());
    Trace(2, "  Script Output .....: %s", CPeerText(szOutput).c_str());
    Trace(2, "%s", "");

    char szScriptPath[SCRIPT_PATH_SIZE];
    char szOutputPath[SCRIPT_PATH_SIZE];
    if (!ScriptPath(szInput, szScriptPath))
        szScriptPath[0] = '\0';
    if (!ScriptPath(szOutput, szOutputPath))
        szOutputPath[0] = '\0';
    Trace(2, "  Script Input ......: %s", CPeerText(szScriptPath).c_str());
    Trace(2, "  Script Output .....: %s", CPeerText(szOutputPath).c_str());
    Trace(2, "%s", "");

    CTransStringArray astrOutput;
    const unsigned bFits = RunStoredScript(request, szScriptPath, szOutputPath, astrOutput);

    const CTransStringArray astrNone;
    CSvrTrans reply;
    StartReply(reply, request, MSG_RUN_SCRIPT);
    reply.AddScriptErrors(astrNone);
    reply.AddScriptOutput(astrOutput);
    if (!bFits || reply.BuildFailed()) {
        // The console learns why it gets no lines; the agent goes on serving.
        char szError[PEER_TEXT_SIZE + 64];
        snprintf(szError, sizeof szError, "Output of %s is too large to send.", CPeerText(szInput).c_str());
        Print("%s", szError);
        StartReply(reply, request, MSG_RUN_SCRIPT);
        reply.AddScriptErrors(astrNone);
        reply.AddScriptOutput(astrNone);
        reply.AddStatus(0);
        reply.AddError(szError);
    }

    CUniConn &conn = ReplyConnection(ROUTE_SENDER_CHOICE, request.UIntReplySender());
    if (&conn == &m_client)
        Trace(2, "Replying to client %u", unsigned(m_client.Socket()));
    else
        Trace(2, "Replying to socket %u", unsigned(m_socket.Socket()));
    reply.Send(conn);
    Trace(2, "Replied");
}
