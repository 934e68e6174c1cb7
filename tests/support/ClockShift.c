/* A stand-in for the wall clock of a program under test: loaded before the program's libraries, it
 * answers time() with the real time plus the whole seconds written in the file that
 * JOM_TEST_CLOCK_SHIFT names (0 while the file is missing or unreadable). The test changes the
 * file while the program runs; the system clock is never touched. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static long long Shift(void)
{
    const char *szPath = getenv("JOM_TEST_CLOCK_SHIFT");
    if (!szPath)
        return 0;
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char szText[32];
    const ssize_t n = read(fd, szText, sizeof szText - 1);
    close(fd);
    if (n <= 0)
        return 0;
    szText[n] = '\0';
    return strtoll(szText, NULL, 10);
}

time_t time(time_t *pNow)
{
    struct timeval now;
    gettimeofday(&now, NULL);
    const time_t shifted = (time_t)(now.tv_sec + Shift());
    if (pNow)
        *pNow = shifted;
    return shifted;
}
