/*
 * The entry point hands the whole command line to RunInstaller, which ends the process itself.
 */
#include "installer/Installer.h"

int main(int argc, char **argv)
{
    RunInstaller(argc, argv);
}
