// Machine data and setting the clock (ops 11 and 28). Not built yet: answered like unsupported requests.
#include "agent/Session.h"

void CSession::MachineData(CSvrTrans &request)
{
    NotSupported(request);
}
