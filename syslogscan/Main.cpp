// syslogscan [filter file]: prints the records of the local log files named in the syslog configuration.
// Exit status 0 once every file was read; 1 when the filter file or the configuration cannot be
// opened, or when the listing could not be written.
#include "syslogscan/SyslogScan.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kSyslogConfig = "/etc/syslog.conf";

// A listing cut short by a full disk or a closed pipe must not end as a success.
int Finish(int nStatus)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "syslogscan: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return nStatus;
}

}  // namespace

int main(int argc, char *argv[])
{
    CScanContext ctx(stdout);
    if (argc > 1 && !ParseStartupFile(ctx, argv[1]))
        return Finish(1);
    if (!LoadFilenames(ctx, kSyslogConfig))
        return Finish(1);
    return Finish(0);
}
