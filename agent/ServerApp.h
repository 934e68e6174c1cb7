// The server object: it owns the listener and the sessions and runs the loop until it ends.
//
// Rules callers rely on:
//  - main calls, after the whole start-up: ProcessInit; when Start succeeds, Run (which returns
//    only when the loop ends) and Stop; ProcessTerminate in either case.
//  - Start returns 0 when the server cannot listen; the process then ends with status 1.
#pragma once

class CServerApp {
public:
    unsigned ProcessInit(int nArgc, char **pArgv);
    unsigned Start();
    void Run();
    void Stop();
    void ProcessTerminate();
};

// The one server object of the process.
CServerApp *ServerApp();
