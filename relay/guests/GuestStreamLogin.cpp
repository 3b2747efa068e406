/*
 * Cuts the query off a stream name and turns its "up" parameter into the credentials the relay's
 * identification handler checks; the name is split first, since the login reads only the query.
 */
#include "relay/guests/GuestStreamLogin.h"

#include "core/digest/URLParametersMap.h"
#include "core/text/UTF8.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/MessagingProtocolManagement.h"

void SplitStreamQuery(const std::string& name, std::string& base, std::string& query)
{
    const size_t question = name.find('?');
    base = name.substr(0, question);
    query = question == std::string::npos ? std::string() : name.substr(question + 1);
}

bool LogInStreamUser(CMessagingProtocolManagement& relay, CMessagingConnectionContext* pContext,
                     const std::string& query)
{
    CURLParametersMap parameters;
    parameters.FromBuffer(query.data(), query.size());
    std::string value;
    if (!parameters.GetValue("up", value))
        return true;
    // The search starts at 1, so a leading comma belongs to the name: ",a,b" gives the user ",a"
    // and the password "b".
    const size_t comma = value.size() > 1 ? value.find(',', 1) : std::string::npos;
    CMonitorIdentification identification;
    UTF8ToWide(value.data(), comma == std::string::npos ? value.size() : comma, identification.m_userName);
    if (comma != std::string::npos)
        UTF8ToWide(value.data() + comma + 1, value.size() - comma - 1, identification.m_password);
    return relay.HandleMonitorIdentification(pContext, identification, false);
}
