/*
 * Out-of-line bodies for the interface's non-pure slots. Each reports success or zero and touches
 * no store; SetEventSink only records the sink pointer that later notifications use.
 */
#include "MAPI/src/pimstore/IMAMailPIM.h"

IMAMailPIM::~IMAMailPIM() = default;

MSG_INTERFACE_RET_CODE IMAMailPIM::GetChanges()
{
    return MSG_INTERFACE_RET_OK;
}

void IMAMailPIM::SetEventSink(IEngineSink* sink)
{
    m_pSink = sink;
}

int IMAMailPIM::GetAccount(CMAAccount&)
{
    return 0;
}

void IMAMailPIM::SetAccount(CMAAccount&) {}

void IMAMailPIM::ClearPersistentData(const CDBFTItem*) {}

void IMAMailPIM::GetLastError(MSG_INTERFACE_RET_CODE& code, CRMString&)
{
    code = MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE IMAMailPIM::BeginWriteBatch()
{
    return MSG_INTERFACE_RET_OK;
}

MSG_INTERFACE_RET_CODE IMAMailPIM::EndWriteBatch(int)
{
    return MSG_INTERFACE_RET_OK;
}
