/*
 * Copies the peer's feature values in and out under the field lock, and picks the link to send on:
 * the provider's preferred one, otherwise this one.
 */
#include "messaging/HasPreferredConnectionContext.h"
#include "messaging/context/MessagingConnectionContext.h"

void CMessagingConnectionContext::SetPeerFeatures(const int32_t (&aiValues)[kPeerFeatureCount])
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    for (int i = 0; i < kPeerFeatureCount; ++i)
        m_aiPeerFeatures[i] = aiValues[i];
    // The last feature value doubles as the fragment switch: any nonzero value, say 2, turns it
    // on.
    m_bFragmentsAllowed = aiValues[kPeerFeatureCount - 1] != 0;
}

void CMessagingConnectionContext::GetPeerFeatures(int32_t (&aiValues)[kPeerFeatureCount])
{
    CMutualExclusionLock lock(m_csFields, kInfiniteWait);
    for (int i = 0; i < kPeerFeatureCount; ++i)
        aiValues[i] = m_aiPeerFeatures[i];
}

CRecordingsList CMessagingConnectionContext::GetPeerRecordings()
{
    return ReadField(m_PeerRecordings);
}

CMessagingConnectionContext* CMessagingConnectionContext::GetSendingConnection(
    CStickyPtr<CMessagingConnectionContext>& holder)
{
    CStickyPtr<IHasPreferredConnectionContext> provider;
    IHasPreferredConnectionContext* pProvider = GetSendingContextProvider(provider);
    // The result is read from holder, so the provider must fill it whenever it returns non-null.
    if (pProvider != nullptr && pProvider->GetPreferredConnectionContext(this, holder) != nullptr)
        return holder.Get();
    // With no provider or no preference, the link sends for itself.
    holder.Assign(this);
    return this;
}
