/*
 * Checks how connection parameters are written to and read from a session's XML, and how server
 * connections are merged into their list. Most XML tests start from a record with its fields away
 * from their defaults, send it or a small fragment through the helpers, and compare records or
 * look up single elements. Reading works on top of what a record already holds, so the state
 * before a read is part of what is tested. The list tests work on the record alone and depend on
 * the order of their inserts.
 */
#include "records/console/MonitorConnectionParameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/tests/RecordTestSupport.h"

namespace {

// Writing appends the parameters' element below the parent it is given, whereas reading takes that
// element itself. That is why this helper passes the root and the one below has to look up the
// child first.
std::string WriteParameters(CMonitorConnectionParameters& parameters)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Session", GetSystemXMLNamespaceURI());
    parameters.WriteXML(root);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// Reads the session text's cvn:ConnectionParameters into the record.
void ReadParameters(const std::string& text, CMonitorConnectionParameters& parameters)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    // A failed assertion leaves this helper but not the test that called it, which then goes on
    // with the record unchanged.
    ASSERT_TRUE(root.IsValid()) << text;
    CXMLElement element = root.FindChild(L"cvn:ConnectionParameters");
    ASSERT_TRUE(element.IsValid()) << text;
    parameters.ReadXML(element);
}

std::string SessionFixture(const std::string& inner)
{
    // The prefix has to be bound to the system namespace, because a fragment that uses it would
    // otherwise not be found or even parsed.
    return "<cvn:Session xmlns:cvn=\"" + SystemNamespaceText() + "\"><cvn:ConnectionParameters>" + inner +
           "</cvn:ConnectionParameters></cvn:Session>";
}

SIPConfiguration Addresses(const wchar_t* wszHost)
{
    // Only the first value varies, so an empty host still leaves an entry with its other six
    // values filled.
    return {wszHost, L"255.255.255.0", L"10.0.0.255", L"10.0.0.0", L"10.0.0.1", L"10.0.0.2", L"10.0.0.3"};
}

SLocalNetworkParameters LocalNetwork(const wchar_t* wszHost)
{
    SLocalNetworkParameters local;
    local.AddressConfigMethod = AddressConfigManual;
    local.Addresses = Addresses(wszHost);
    local.EnableDHCPServer = true;
    local.EnableNATRouter = true;
    local.EnableVPN = true;
    local.NATExternalInterfaceType = NetworkInterfaceWiFi;
    local.ForwardingRules = {{L"10.0.0.7", 8080, TransportProtocolTCP}, {L"10.0.0.8", 53, TransportProtocolUDP}};
    // The second entry has no host address. It must still be written and read as an entry of its
    // own.
    local.StaticNetworkConfigurations = {Addresses(L"192.168.1.9"), Addresses(L"")};
    return local;
}

// Every field away from its default.
CMonitorConnectionParameters FullRecord()
{
    // The round trip can notice a lost field only if its value here differs from the default, so a
    // field added to the record needs a line here as well. Other tests count and look up these
    // very values, so changing one can mean changing them too.
    CMonitorConnectionParameters p;
    p.ConnectionType = ConnectionTypeMultiple;
    p.ServerAddress = L"relay.example:4000";
    p.UserName = L"op\u00e9rator";
    // Needs escaping, both as element text and as an attribute.
    p.Password = L"p<&>\"w";
    p.ConnectPeers = true;
    p.TransportProtocol = TransportProtocolUDP;
    p.EnableMaxIdleTime = false;
    p.MaxIdleTime = -5;
    p.SleepManagementActionMinutes = 12;
    p.EntryName = L"entry";
    p.AccessPointName = L"apn.example";
    p.ModemDialString = L"*99#";
    p.ModemCommand = L"AT+CGDCONT=1";
    p.ConnSMSPhoneNum = L"+15550100";
    p.PPPAuthenticationType = PPPAuthenticationCHAP;
    p.ModemConfigMethod = ModemConfigAutomatic;
    p.ModemInterfaceType = ModemInterfaceQMI;
    p.CellRadTechPref = 3;
    p.CellRatPref = -2;
    p.ModemDiagnostics = true;
    p.EnableRoaming = false;
    p.EnableHardwareReset = true;
    p.NetworkConnectionsProvider = L"provider";
    p.Secure = true;
    p.EnableReferenceConnection = true;
    p.ReferenceServerAddress = L"ref.example";
    p.ReferencePortNumber = 65535;
    p.LocalNetwork = LocalNetwork(L"10.0.0.5");
    p.Sim = {L"1234", L"2345", L"3456", L"12345678", L"23456789", L"34567890"};
    p.EnableWiFi = true;
    p.AccessPointRole = AccessPointRoleHost;
    p.ServiceSetIdentifier = L"net";
    p.EncryptionPassPhrase = L"pass phrase";
    p.WiFiLocalNetwork = LocalNetwork(L"10.1.0.5");
    // Leaves the Wi-Fi network with one rule against two in the other network, so mixing up the
    // two would show in more than the host address.
    p.WiFiLocalNetwork.ForwardingRules.pop_back();
    p.SMSOutputServiceType = OutputServiceGPRSPreferred;
    p.MultipleConnections.EnableLocalServer = true;
    p.MultipleConnections.ShareDevicesAmongServers = true;
    // The second entry has no texts and no flags set, to show that an empty connection is kept and
    // not dropped on the way.
    p.MultipleConnections.ServerConnections = {
        {true, true, TransportProtocolTCP, L"A", L"a.example", L"eth0", L"u1", L"s1"},
        {false, false, TransportProtocolAny, L"", L"", L"", L"", L""},
    };
    // Has to be enabled, since the details of a disabled target are not written.
    p.SocialNetwork = {true, true, TransportProtocolTCP, L"social.example", L"chan", L"name", L"desc", L"cat", L"loc", L"g1"};
    p.EnableVPN = true;
    p.InterfaceUtilizationPolicy = InterfaceUtilizationAllTogether;
    p.LocalServerAddress = L"127.0.0.1";
    p.WebMapScriptAddress = L"http://127.0.0.1:8080/maps/api/js";
    p.EnableNetworkTime = false;
    p.NetworkTimeServerHostName = L"127.0.0.61";
    return p;
}

TEST(MonitorConnectionParametersTest, RoundTripOfEveryField)
{
    CMonitorConnectionParameters source = FullRecord();
    const std::string text = WriteParameters(source);
    CMonitorConnectionParameters target;
    ReadParameters(text, target);
    // Compares whole records, so the text is printed to help find the field that differs.
    EXPECT_TRUE(target == source) << text;

    CMonitorConnectionParameters fresh;
    CMonitorConnectionParameters back;
    // The second half goes the other way: a fresh record is read over a full one. It can end up
    // equal to the fresh record only if default values are written out too, because whatever is
    // missing from the text would keep its old value.
    back = source;
    ReadParameters(WriteParameters(fresh), back);
    // A disabled social-network target is written and read by its Enable
    // alone, so the rest of it stays as it was.
    EXPECT_FALSE(back.SocialNetwork.Enable);
    EXPECT_EQ(back.SocialNetwork.Name, L"name");
    // Replaces the one part that was rightly left alone, so that the comparison of the whole can
    // cover everything else.
    back.SocialNetwork = fresh.SocialNetwork;
    EXPECT_TRUE(back == fresh);
    // Reset has to bring back all the defaults, including the part that reading leaves alone.
    source.Reset();
    EXPECT_TRUE(source == fresh);
}

std::vector<std::wstring> ChildNames(const CXMLElement& element)
{
    std::vector<std::wstring> names;
    std::wstring name;
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        child.GetName(name);
        names.push_back(name);
    }
    return names;
}

TEST(MonitorConnectionParametersTest, FreshRecordForm)
{
    CMonitorConnectionParameters parameters;
    const std::string text = WriteParameters(parameters);
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    CXMLElement element = root.FindChild(L"cvn:ConnectionParameters");
    // The exact order matters here, so an element that is added or moved has to be entered in the
    // list. User name and password are absent from this level because they are written inside the
    // remote access element, as the next list shows.
    const std::vector<std::wstring> order = {
        L"cvn:ConnectionType",     L"cvn:ServerAddress",          L"cvn:ConnectPeers",
        L"cvn:TransportProtocol",  L"cvn:MaxIdleTime",            L"cvn:RemoteAccessConnection",
        L"cvn:EnableHardwareReset", L"cvn:NetworkConnectionsProvider", L"cvn:Secure",
        L"cvn:ReferenceConnection", L"cvn:LocalNetworkParameters", L"cvn:SimParameters",
        L"cvn:WiFi",               L"cvn:SMS",                    L"cvn:MultipleConnectionParameters",
        L"cvn:SocialNetwork1",     L"cvn:VPNParams",              L"cvn:InterfaceUtilizationPolicy",
        L"cvn:LocalServer",        L"cvn:NetworkTime",
    };
    EXPECT_EQ(ChildNames(element), order) << text;
    EXPECT_EQ(ChildNames(element.FindChild(L"cvn:RemoteAccessConnection")),
              (std::vector<std::wstring>{L"cvn:EntryName", L"cvn:AccessPointName", L"cvn:UserName", L"cvn:Password",
                                         L"cvn:ModemDialString", L"cvn:ModemCommand", L"cvn:ConnSMSPhoneNum",
                                         L"cvn:PPPAuthenticationType", L"cvn:ModemConfigMethod", L"cvn:Roaming"}));
    CXMLElement local = element.FindChild(L"cvn:LocalNetworkParameters");
    const std::vector<std::wstring> localOrder = {
        L"cvn:AddressConfigMethod", L"cvn:HostAddress",       L"cvn:SubnetMask",
        L"cvn:BroadcastAddress",    L"cvn:SubnetAddress",     L"cvn:GatewayAddress",
        L"cvn:NameserverAddress",   L"cvn:NameserverAddress2", L"cvn:EnableDHCPServer",
        L"cvn:EnableNATRouter",     L"cvn:VPNParams",         L"cvn:ForwardingRules",
        L"cvn:StaticNetworkConfigurations",
    };
    EXPECT_EQ(ChildNames(local), localOrder);

    // Shared by the checks below. Each one first requires that the lookup succeeded and only then
    // compares, so a missing element or attribute fails instead of passing on a value left from
    // the check before.
    std::wstring value;
    CXMLElement idle = element.FindChild(L"cvn:MaxIdleTime");
    EXPECT_TRUE(idle.GetAttribute(L"cvn:Enable", value) && value == L"True");
    // This element holds a text of its own next to a child element, and the text must come back as
    // 30 without anything from the child.
    EXPECT_TRUE(idle.GetText(value) && value == L"30");
    EXPECT_TRUE(idle.FindChild(L"cvn:SleepManagementAction").GetAttribute(L"cvn:Minutes", value) && value == L"0");
    CXMLElement remote = element.FindChild(L"cvn:RemoteAccessConnection");
    EXPECT_TRUE(remote.FindChild(L"cvn:ModemConfigMethod").GetText(value) && value == L"Manual");
    EXPECT_TRUE(remote.FindChild(L"cvn:Roaming").GetAttribute(L"cvn:Enable", value) && value == L"True");
    CXMLElement wifi = element.FindChild(L"cvn:WiFi");
    EXPECT_TRUE(wifi.GetAttribute(L"cvn:AccessPointRole", value) && value == L"Client");
    EXPECT_TRUE(element.FindChild(L"cvn:SMS").GetAttribute(L"cvn:OutputServiceType", value) &&
                value == L"Circuit Switched");
    // Both local networks are written in the same form, so the same checks run on the one at the
    // top level and the one inside the Wi-Fi element. Their lists carry the erase option even when
    // they are empty.
    for (const CXMLElement& each : {local, wifi.FindChild(L"cvn:LocalNetworkParameters")}) {
        EXPECT_TRUE(each.GetAttribute(L"cvn:NATExternalInterfaceType", value) && value == L"Cellular");
        EXPECT_TRUE(each.FindChild(L"cvn:ForwardingRules").GetAttribute(L"__merge_options", value) &&
                    value == L"erase_children");
        EXPECT_TRUE(each.FindChild(L"cvn:StaticNetworkConfigurations").GetAttribute(L"__merge_options", value) &&
                    value == L"erase_children");
    }
    EXPECT_TRUE(element.FindChild(L"cvn:MultipleConnectionParameters")
                    .FindChild(L"cvn:ServerConnections")
                    .GetAttribute(L"__merge_options", value) &&
                value == L"erase_children");
    // Empty secrets are written all the same, as empty attributes.
    EXPECT_TRUE(element.FindChild(L"cvn:SimParameters").GetAttribute(L"cvn:PUK2", value) && value.empty());

    // A disabled social-network target carries its Enable attribute alone.
    CXMLElement social = element.FindChild(L"cvn:SocialNetwork1");
    std::wstring attributes;
    social.GetAttributesTextWithoutNamespaces(attributes);
    // The leading space belongs to the attribute text. Comparing all of it shows that no other
    // attribute was written.
    EXPECT_EQ(attributes, L" cvn:Enable=\"False\"");
    EXPECT_FALSE(social.GetFirstChild().IsValid());
}

TEST(MonitorConnectionParametersTest, ReadingKeepsWhatIsMissing)
{
    CMonitorConnectionParameters parameters = FullRecord();
    // Taken before the read, so that the parts the fragment does not mention can be compared
    // afterwards.
    const CMonitorConnectionParameters before = parameters;
    ReadParameters(SessionFixture("<cvn:ConnectionType>Connection to server</cvn:ConnectionType>"
                                  "<cvn:TransportProtocol>tcp</cvn:TransportProtocol>"
                                  "<cvn:SocialNetwork1 cvn:Enable=\"False\" cvn:Name=\"ignored\"/>"),
                   parameters);
    // The value that is present and valid is taken, even though the protocol right after it cannot
    // be used.
    EXPECT_EQ(parameters.ConnectionType, ConnectionTypeToServer);
    // A name in the wrong case matches no row.
    EXPECT_EQ(parameters.TransportProtocol, TransportProtocolUDP);
    // The disabled target's other attributes are not read.
    EXPECT_FALSE(parameters.SocialNetwork.Enable);
    EXPECT_EQ(parameters.SocialNetwork.Name, L"name");
    // None of these containers is in the fragment, so their lists stay as well as their plain
    // values.
    EXPECT_EQ(parameters.MultipleConnections, before.MultipleConnections);
    EXPECT_EQ(parameters.LocalNetwork, before.LocalNetwork);
    EXPECT_EQ(parameters.WiFiLocalNetwork, before.WiFiLocalNetwork);
    EXPECT_EQ(parameters.Sim, before.Sim);

    // A present but empty list empties the record's list.
    ReadParameters(SessionFixture("<cvn:MultipleConnectionParameters><cvn:ServerConnections/>"
                                  "</cvn:MultipleConnectionParameters>"),
                   parameters);
    EXPECT_TRUE(parameters.MultipleConnections.ServerConnections.empty());
    // The container was present but said nothing about this flag, so the flag keeps its value
    // while the list beside it is emptied. A missing flag and an empty list are thus treated
    // differently.
    EXPECT_TRUE(parameters.MultipleConnections.EnableLocalServer);
}

TEST(MonitorConnectionParametersTest, LocalServerAndNetworkTime)
{
    CMonitorConnectionParameters fresh;
    EXPECT_TRUE(fresh.LocalServerAddress.empty());
    EXPECT_TRUE(fresh.WebMapScriptAddress.empty());  // the public map service
    EXPECT_TRUE(fresh.EnableNetworkTime);
    EXPECT_EQ(fresh.NetworkTimeServerHostName, L"pool.ntp.org");

    struct SCase {
        const char* szInner;
        const wchar_t* wszAddress;
        bool bNetworkTime;
        const wchar_t* wszHost;
    };
    // Each read starts from a record that has all three away from default.
    const SCase cases[] = {
        // An older file has neither element: everything stays.
        {"<cvn:ConnectionType>Connection as a server</cvn:ConnectionType>", L"127.0.0.1", false, L"127.0.0.61"},
        {"<cvn:LocalServer><cvn:Address>10.0.0.2</cvn:Address></cvn:LocalServer>", L"10.0.0.2", false, L"127.0.0.61"},
        // Empty means every address.
        {"<cvn:LocalServer><cvn:Address></cvn:Address></cvn:LocalServer>", L"", false, L"127.0.0.61"},
        {"<cvn:LocalServer/>", L"127.0.0.1", false, L"127.0.0.61"},
        {"<cvn:NetworkTime><cvn:Enable>True</cvn:Enable></cvn:NetworkTime>", L"127.0.0.1", true, L"127.0.0.61"},
        {"<cvn:NetworkTime><cvn:ServerHostName>ntp.example</cvn:ServerHostName></cvn:NetworkTime>", L"127.0.0.1",
         false, L"ntp.example"},
    };
    for (const SCase& c : cases) {
        // Built anew for each row, so that a value changed by one fragment cannot reach the next.
        CMonitorConnectionParameters parameters = FullRecord();
        ReadParameters(SessionFixture(c.szInner), parameters);
        EXPECT_EQ(parameters.LocalServerAddress, c.wszAddress) << c.szInner;
        // The two children of the network time element are independent: giving one of them leaves
        // the other as it was.
        EXPECT_EQ(parameters.EnableNetworkTime, c.bNetworkTime) << c.szInner;
        EXPECT_EQ(parameters.NetworkTimeServerHostName, c.wszHost) << c.szInner;
    }
}

TEST(MonitorConnectionParametersTest, ListEntriesStartFromDefaults)
{
    CMonitorConnectionParameters parameters = FullRecord();
    // The record already holds two rules and two server connections, so values left over from them
    // would be visible. The element between the rules has an unknown name and must be skipped
    // without taking up a place in the list.
    ReadParameters(SessionFixture("<cvn:LocalNetworkParameters><cvn:ForwardingRules>"
                                  "<cvn:ForwardingRule cvn:Address=\"a\" cvn:PortNumber=\"80\"/>"
                                  "<cvn:Other/>"
                                  "<cvn:ForwardingRule cvn:Protocol=\"UDP\"/>"
                                  "</cvn:ForwardingRules></cvn:LocalNetworkParameters>"
                                  "<cvn:MultipleConnectionParameters><cvn:ServerConnections>"
                                  "<cvn:ClientParameters cvn:ServerAddress=\"s\"/>"
                                  "</cvn:ServerConnections></cvn:MultipleConnectionParameters>"),
                   parameters);
    const std::vector<SNetworkAddress> rules = {{L"a", 80, TransportProtocolAny}, {L"", 0, TransportProtocolUDP}};
    EXPECT_EQ(parameters.LocalNetwork.ForwardingRules, rules);
    // The container was there, so its other list is emptied too.
    EXPECT_TRUE(parameters.LocalNetwork.StaticNetworkConfigurations.empty());
    // Everything but the address comes from a newly made connection, not from the entry that stood
    // first in the record.
    SServerConnection expected;
    expected.ServerAddress = L"s";
    // Guards the access to the first element below.
    ASSERT_EQ(parameters.MultipleConnections.ServerConnections.size(), 1u);
    EXPECT_EQ(parameters.MultipleConnections.ServerConnections[0], expected);
}

TEST(MonitorConnectionParametersTest, RewritingKeepsOneEntryPerItem)
{
    CMonitorConnectionParameters parameters = FullRecord();
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Session", GetSystemXMLNamespaceURI());
    CXMLElement element = root.AppendChild(L"cvn:ConnectionParameters", GetSystemXMLNamespaceURI());
    // Works directly on the parameters' element and writes when the flag is true. Calling it twice
    // on the same element is the case of saving into a document that was saved before.
    parameters.SyncXML(element, true);
    // One rule fewer for the second write. The list in the document must shrink from two entries
    // to one, so old entries have to be removed and not just overwritten.
    parameters.LocalNetwork.ForwardingRules.resize(1);
    parameters.SyncXML(element, true);
    EXPECT_EQ(ChildNames(element.FindChild(L"cvn:LocalNetworkParameters").FindChild(L"cvn:ForwardingRules")).size(),
              1u);
    // Two connections written twice stay two. Without clearing the list first there would be four.
    EXPECT_EQ(ChildNames(element.FindChild(L"cvn:MultipleConnectionParameters").FindChild(L"cvn:ServerConnections"))
                  .size(),
              2u);
    CMonitorConnectionParameters back;
    back.ReadXML(element);
    // Reading the rewritten element confirms that the entries left are the current ones and not
    // remains of the first write.
    EXPECT_TRUE(back == parameters);
}

// The pointers borrow the text of the record's own strings, so an entry is good only until the
// record's list is changed.
struct SEntry {
    const wchar_t* wszName;
    const wchar_t* wszAddress;
    const wchar_t* wszUser;
    const wchar_t* wszPassword;
};

std::vector<SEntry> EntriesOf(const CMonitorConnectionParameters& parameters)
{
    std::vector<SEntry> entries;
    // The loop variable must be a reference. With a copy, the pointers would refer to strings that
    // are gone after each step.
    for (const SServerConnection& c : parameters.MultipleConnections.ServerConnections)
        entries.push_back({c.Name.c_str(), c.ServerAddress.c_str(), c.UserName.c_str(), c.Password.c_str()});
    return entries;
}

void ExpectEntries(const CMonitorConnectionParameters& parameters, const std::vector<SEntry>& expected)
{
    const std::vector<SEntry> entries = EntriesOf(parameters);
    // Stops before the loop if the sizes differ, since the loop uses one index for both lists.
    ASSERT_EQ(entries.size(), expected.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_STREQ(entries[i].wszName, expected[i].wszName) << i;
        EXPECT_STREQ(entries[i].wszAddress, expected[i].wszAddress) << i;
        EXPECT_STREQ(entries[i].wszUser, expected[i].wszUser) << i;
        EXPECT_STREQ(entries[i].wszPassword, expected[i].wszPassword) << i;
    }
}

// The calls build on each other: each insert sees the names and entries left by the ones before
// it, so they cannot be reordered. The arguments are address, user, password, the secure flag and
// the protocol.
TEST(MonitorConnectionParametersTest, InsertServerConnectionMerges)
{
    CMonitorConnectionParameters p;
    p.InsertServerConnectionParameters(L"srv", L"ann", L"a1", false, TransportProtocolAny);
    // With a single entry for an address, the address itself serves as the name and no user mark
    // is needed.
    ExpectEntries(p, {{L"srv", L"srv", L"ann", L"a1"}});
    // Refers into the list and may no longer be valid once the next insert makes the list grow. It
    // is therefore used right away, and the later checks take a new reference.
    const SServerConnection& first = p.MultipleConnections.ServerConnections[0];
    EXPECT_FALSE(first.Enable);
    EXPECT_TRUE(first.NetworkInterface.empty());

    // A second user of the same server: both names get their user marks.
    p.InsertServerConnectionParameters(L"srv", L"bob", L"b1", true, TransportProtocolTCP);
    // The insert also changes the entry that was already there: srv becomes srv (ann), so that the
    // two can be told apart.
    ExpectEntries(p, {{L"srv (ann)", L"srv", L"ann", L"a1"}, {L"srv (bob)", L"srv", L"bob", L"b1"}});

    // The same address and user: updated in place; name, enable and
    // interface stay.
    p.MultipleConnections.ServerConnections[0].Enable = true;
    // Neither value is an argument of the insert, so both must survive the update that follows.
    p.MultipleConnections.ServerConnections[0].NetworkInterface = L"wlan0";
    p.InsertServerConnectionParameters(L"srv", L"ann", L"a2", true, TransportProtocolUDP);
    // Still two entries in the same order. Only the password has changed among the texts.
    ExpectEntries(p, {{L"srv (ann)", L"srv", L"ann", L"a2"}, {L"srv (bob)", L"srv", L"bob", L"b1"}});
    const SServerConnection& updated = p.MultipleConnections.ServerConnections[0];
    EXPECT_TRUE(updated.Enable);
    EXPECT_TRUE(updated.Secure);
    EXPECT_EQ(updated.TransportProtocol, TransportProtocolUDP);
    EXPECT_EQ(updated.NetworkInterface, L"wlan0");

    // A third user: marks already there are not doubled.
    p.InsertServerConnectionParameters(L"srv", L"cy", L"c1", false, TransportProtocolAny);
    // The base name is found by taking the user's own mark off an existing name: srv (ann) gives
    // srv, which then becomes srv (cy). Without that step the new name would grow to srv (ann)
    // (cy).
    ExpectEntries(p, {{L"srv (ann)", L"srv", L"ann", L"a2"},
                      {L"srv (bob)", L"srv", L"bob", L"b1"},
                      {L"srv (cy)", L"srv", L"cy", L"c1"}});

    // No user: named after the base, without a mark.
    p.InsertServerConnectionParameters(L"srv", L"", L"", false, TransportProtocolAny);
    // The pointer stays good after the temporary list is gone, because the text belongs to the
    // record.
    EXPECT_STREQ(EntriesOf(p)[3].wszName, L"srv");

    // Another address is a list of its own; the address matches exactly.
    p.InsertServerConnectionParameters(L"SRV", L"ann", L"x", false, TransportProtocolAny);
    // The user ann is already listed under srv, but that is another address, so the new entry
    // counts as the first of its own and gets no mark.
    EXPECT_STREQ(EntriesOf(p)[4].wszName, L"SRV");
}

TEST(MonitorConnectionParametersTest, InsertNextToRenamedAndUserlessEntries)
{
    CMonitorConnectionParameters p;
    // An entry without a user, renamed by the operator.
    p.MultipleConnections.ServerConnections.push_back({true, false, TransportProtocolAny, L"Head office", L"srv", L"",
                                                       L"", L""});
    p.InsertServerConnectionParameters(L"srv", L"ann", L"a1", false, TransportProtocolAny);
    // The base is taken from the existing entry's name and not from the address, so the operator's
    // name carries over to the new user. The old entry has no user and therefore stays without a
    // mark.
    ExpectEntries(p, {{L"Head office", L"srv", L"", L""}, {L"Head office (ann)", L"srv", L"ann", L"a1"}});

    // A name that is exactly the mark is not taken as a base plus mark.
    CMonitorConnectionParameters q;
    // The name consists of nothing but the mark for the entry's user bob. Taking it off would
    // leave an empty base.
    q.MultipleConnections.ServerConnections.push_back({false, false, TransportProtocolAny, L" (bob)", L"srv", L"",
                                                       L"bob", L""});
    q.InsertServerConnectionParameters(L"srv", L"ann", L"", false, TransportProtocolAny);
    // The whole name is kept as the base, so the old entry gets a second mark and the new one is
    // built on the same text.
    ExpectEntries(q, {{L" (bob) (bob)", L"srv", L"bob", L""}, {L" (bob) (ann)", L"srv", L"ann", L""}});
}

TEST(MonitorConnectionParametersTest, SingleServerConnection)
{
    CMonitorConnectionParameters p;
    p.ServerAddress = L"srv";
    p.UserName = L"ann";
    p.Password = L"pw";
    p.Secure = true;
    p.TransportProtocol = TransportProtocolTCP;

    // Only a "Connection to server" with an address counts.
    p.InsertSingleServerConnection();
    // The connection type is still the default here, so the insert does nothing even though an
    // address is set.
    EXPECT_TRUE(p.MultipleConnections.ServerConnections.empty());
    p.ConnectionType = ConnectionTypeToServer;
    p.InsertSingleServerConnection();
    ASSERT_EQ(p.MultipleConnections.ServerConnections.size(), 1u);
    // The record's own address, user, password, secure flag and protocol are what is looked for,
    // and the result is an index into the list, or -1 if there is no match.
    EXPECT_EQ(p.FindSingleServerConnection(), 0);
    EXPECT_EQ(p.FindServerConnectionMatch(L"srv", L"ann", L"pw", true, TransportProtocolTCP), 0);

    // Each row changes one of the five values and leaves the other four matching: a trailing
    // space, a capital in the user, a capital in the password, the secure flag and the protocol. A
    // comparison that forgot one of them would return 0 for its row.
    const struct {
        const wchar_t *wszAddress, *wszUser, *wszPassword;
        bool bSecure;
        ETransportProtocol eProtocol;
    } misses[] = {
        {L"srv ", L"ann", L"pw", true, TransportProtocolTCP}, {L"srv", L"Ann", L"pw", true, TransportProtocolTCP},
        {L"srv", L"ann", L"pW", true, TransportProtocolTCP},  {L"srv", L"ann", L"pw", false, TransportProtocolTCP},
        {L"srv", L"ann", L"pw", true, TransportProtocolAny},
    };
    for (const auto& m : misses)
        EXPECT_EQ(p.FindServerConnectionMatch(m.wszAddress, m.wszUser, m.wszPassword, m.bSecure, m.eProtocol), -1);

    for (const EConnectionType eType : {ConnectionTypeNone, ConnectionTypeAsServer, ConnectionTypeMultiple}) {
        // The matching entry is still in the list, so it is the type alone that makes the search
        // fail.
        p.ConnectionType = eType;
        EXPECT_EQ(p.FindSingleServerConnection(), -1) << eType;
    }
    p.ConnectionType = ConnectionTypeToServer;
    // With the right type restored, an empty address is enough on its own to find nothing.
    p.ServerAddress.clear();
    EXPECT_EQ(p.FindSingleServerConnection(), -1);
}

TEST(Interop_xmllint, ConnectionParametersDocument)
{
    REQUIRE_TOOL("xmllint");
    // The full record includes a password made of markup characters and a quote, which makes this
    // a check of escaping by an outside parser.
    CMonitorConnectionParameters parameters = FullRecord();
    ExpectXmllintAccepts(WriteParameters(parameters));
}

TEST(Interop_xmlstarlet, ConnectionParametersPaths)
{
    REQUIRE_TOOL("xmlstarlet");
    CMonitorConnectionParameters parameters = FullRecord();
    const std::string text = WriteParameters(parameters);
    // Paths into the written text of the full record with the values an outside tool should find.
    // The five merge options are one on the server connections and two in each of the two local
    // networks. The three rules are two plus one, because the Wi-Fi network gives one up. The four
    // host addresses are two per network, empty ones included. Positions in a path count from 1,
    // so the second client entry is the one with the protocol Any.
    const struct {
        const char* szPath;
        const char* szValue;
    } cases[] = {
        // The merge option is the one attribute without a namespace.
        {"//cvn:ServerConnections/@__merge_options", "erase_children"},
        {"count(//@*[local-name()='__merge_options' and namespace-uri()=''])", "5"},
        {"count(//cvn:ForwardingRule)", "3"},
        {"count(//cvn:StaticNetworkConfiguration/cvn:HostAddress)", "4"},
        {"//cvn:WiFi/cvn:LocalNetworkParameters/cvn:HostAddress", "10.1.0.5"},
        {"//cvn:ClientParameters[2]/@cvn:TransportProtocol", "Any"},
        {"//cvn:RemoteAccessConnection/@cvn:ModemInterfaceType", "QMI"},
        {"//cvn:SocialNetwork1/cvn:Description", "desc"},
        {"//cvn:MaxIdleTime/cvn:SleepManagementAction/@cvn:Minutes", "12"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(XmlstarletValue(text, c.szPath), c.szValue) << c.szPath;
}

} // namespace
