// The challenge (op 24) and the response (op 25). They join with the key store; until then they are
// answered like unsupported requests and no console can log in.
#include "agent/Session.h"

void CSession::SvrChallenge(CSvrTrans &trans)
{
    NotSupported(trans);
}

void CSession::SvrResponse(CSvrTrans &trans)
{
    NotSupported(trans);
}
