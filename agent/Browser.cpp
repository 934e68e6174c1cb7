// The file-system browser (op 26). Not built yet: answered like an unsupported request.
#include "agent/Session.h"

void CSession::ServerBrowser(CSvrTrans &trans)
{
    NotSupported(trans);
}
