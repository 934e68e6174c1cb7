// Find files (op 27). Not built yet: answered like an unsupported request.
#include "agent/Session.h"

void CSession::FindFiles(CSvrTrans &request)
{
    NotSupported(request);
}
