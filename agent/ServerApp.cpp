#include "agent/ServerApp.h"

#include "common/Log.h"

// Placeholder until the server loop is built: the agent must never pretend to listen.

unsigned CServerApp::ProcessInit(int, char **)
{
    return 1;
}

unsigned CServerApp::Start()
{
    Print("server loop not built");
    return 0;
}

void CServerApp::Run() {}

void CServerApp::Stop() {}

void CServerApp::ProcessTerminate() {}

CServerApp *ServerApp()
{
    static CServerApp theServerApp;
    return &theServerApp;
}
