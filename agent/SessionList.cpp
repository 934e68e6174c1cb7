// The session list (op 29) and dropping idle sessions (op 34). Not built yet: answered like
// unsupported requests.
#include "agent/Session.h"

void CSession::ConnexData(CSvrTrans &request)
{
    NotSupported(request);
}

void CSession::DropConnex(CSvrTrans &request)
{
    NotSupported(request);
}
