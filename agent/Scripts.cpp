// Scripts: storing (op 16) and running (op 15). Not built yet: answered like unsupported requests.
#include "agent/Session.h"

void CSession::RunScript(CSvrTrans &request)
{
    NotSupported(request);
}

void CSession::CreateScript(CSvrTrans &request)
{
    NotSupported(request);
}
