// The built-in descriptions of the layers' parameter names: name, a type letter (B boolean,
// S text, N number) and a short description, one line each.
#include "ui/generators.h"

#include "core/util/textTokens.h"

#include <map>
#include <mutex>

namespace vq {

namespace {

const char* const parameterHelpTable = R"(100_Reliability:B:SIP 100 Reliability
Actuator_List:S:List of Actuators
Address:S:Ethernet/IPv4/IPv6 Address
Allow_Blocking_Event:B:Allow Blocking Events
Allow_Events_Presence:B:Allow Presence Events
Allow_Events_SIP:B:Allow SIP Events
Allow_Registrations:B:Accept Registrations
Allow_events_Msg_Wait:B:Allow Message Waiting Events
Apply_Downstream:B:Apply parameters to Lower Layers
Apply_Upstream:B:Apply parameters to Upper Layers
Authorization_Password:S:SIP Authorization Password
Authorization_Username:S:SIP Authorization Username
Auto_Answer:B:Answer Incoming Calls Automatically
Avoid_L3_Overlapping:B:Avoid Overlapping L3 Addresses
Base_Path:S:Base Path of Served Files
Bindee:S:Layer Bound To
Blocked:B:Block Traffic
Broadcast:B:Accept Broadcast Packets
Buffering:B:Buffer Packets
Capabilities:N:Capability Flags
Cert_Chain_Filename:S:Certificate Chain File
Cert_Filename:S:Certificate File
Cname:S:RTCP Canonical Name
Codecs:S:List of Codecs
Connect_Address:S:Address to Connect To
Connect_Port:N:Port to Connect To
Content:S:Message Content
Content_Type:S:Content Type of the Message
Counter:N:Counter Value
DHCP:B:Obtain the Address by DHCP
DNS:B:Resolve Names by DNS
DNS_Server:S:DNS Server Address
DTMF_Detection_Sequence:S:DTMF Sequence to Detect
Debug_Log_Level:N:Debug Log Level
Default_Gateway:S:Default Gateway Address
Dependencies:S:Files the Layer Depends On
Destination:S:Destination Address
Diff_L3_L4_STUN:B:STUN Server with Different Address and Port
Diff_L3_STUN:B:STUN Server with Different Address
Diff_L4_STUN:B:STUN Server with Different Port
Display_Name:S:SIP Display Name
Do_Not_Disturb:B:Reject Incoming Calls
Domain_Name:S:Domain Name
Encrypt_RTCP:B:Encrypt RTCP Packets
End:N:End of the Range
Escape_Request:B:Escape the Request URI
Event_Filter:S:Event Filter
Fancy_SDP:B:Extended SDP Offer
Filename:S:File Name
Filename_RX:S:Receive File Name
Filename_TX:S:Transmit File Name
Filter:B:Filter Packets
Force_Authenticationon_Client_Registration:B:Challenge Client Registrations
Force_Registration:B:Register Even Without Credentials
Force_Registration_Flag:B:Force Registration Flag
Frame_Rate:N:Video Frame Rate
Frequency_Detection_Sequence:S:Frequency Sequence to Detect
Height:N:Video Height in Pixels
High_Loss_State_Loss_Prob:N:Loss Probability in the High-Loss State
High_Loss_State_To_Low_Loss_State_Prob:N:Probability of Leaving the High-Loss State
History_Info:B:Send History-Info Headers
ICE_Support:B:Support ICE
Ignore_Payload_Type_Zero:B:Ignore Payload Type Zero
Include_Display_Name_In_Contact:B:Display Name in the Contact Header
Include_User_Type:B:Include user=phone
Includer_Port:B:Include the Port
Init:B:Initialise on Start
Keepalive_Include_User_Part:B:User Part in Keep-Alive Requests
Key_Filename:S:Private Key File
L3_Dst:S:Destination L3 Address
L4_Dst:N:Destination L4 Port
Link-Local:B:Use a Link-Local Address
List:S:List of Entries
Loopback:B:Loop Packets Back
Low_Loss_State_Loss_Prob:N:Loss Probability in the Low-Loss State
Low_Loss_State_To_High_Loss_State_Prob:N:Probability of Leaving the Low-Loss State
Mask:B:Mask the Value
Match_Payload_Type:B:Match the Offered Payload Type
Max_Event_Queue_Size:N:Maximum Size of the Event Queue
Max_Instances:N:Maximum Number of Instances
Max_Rate_Bps_Downstream:N:Maximum Downstream Rate in bit/s
Max_Rate_Bps_Upstream:N:Maximum Upstream Rate in bit/s
Media_Anchor:B:Anchor the Media
Media_Type:S:Media Type
Mime_Lowercase:B:Lower-Case MIME Types
Moved_Temporarily:B:Answer with Moved Temporarily
Moved_Temporarily_URL:S:Moved Temporarily Target URL
Msg_Method:S:Message Method
NAT:B:Translate Addresses
Name:S:Interface Name
Netmask:S:Network Mask
No_L2_Addresses:B:No L2 Addresses
OS_ICMP:B:Let the Operating System Answer ICMP
OS_Transport:B:Use the Operating System Transport
P-Access_Network_Info_Support:B:Support P-Access-Network-Info
P-Asserted_Indentity_Support:B:Support P-Asserted-Identity
P-Call_Id_Support:B:Support P-Call-Id
P-Preferred_Identity_Support:B:Support P-Preferred-Identity
PCAP_Broadcast:B:Capture Broadcast Packets
PCAP_Filename:S:Packet Capture File
PESQ_Player:S:PESQ Player Layer
PESQ_Reference:S:PESQ Reference File
POC_Enabled:B:Push-to-Talk over Cellular
Padding:B:Pad Packets
Passthrough:B:Pass Packets Through
Persistent_Connection:B:Keep the Connection Open
Pkt_Id:N:Packet Identifier
Playing_Sequence:S:Sequence to Play
Port:N:Transport Port
Port_Range:N:Number of Ports
Port_Skip:N:Step Between Ports
Post_Value:S:Value to Post
Proxy:S:SIP Proxy Address
Queue_In_Size:N:Size of the Input Queue
Queue_Out_Size:N:Size of the Output Queue
RX_Delay:N:Receive Delay in ms
RX_Delay_Distribution:S:Receive Delay Distribution
RX_Delay_Variance:N:Receive Delay Variance in ms
RX_Loss:N:Receive Loss in Percent
RX_Loss_Distribution:S:Receive Loss Distribution
RX_Loss_Variance:N:Receive Loss Variance
R_Instance:S:Remote Instance
Range:N:Size of the Range
Rate:N:Rate
Raw_Data_To_Inject:S:Raw Data to Inject
Raw_Dst_L2_To_Inject:S:L2 Destination of Injected Data
Raw_Dst_L3_To_Inject:S:L3 Destination of Injected Data
Raw_Dst_L4_To_Inject:S:L4 Destination of Injected Data
Realm:S:SIP Realm
Record_Audio:B:Record the Audio
Record_Video:B:Record the Video
Register_Forever:B:Keep Registering
Registration_Db:S:Registration Database
Registration_Expires:N:Registration Expiry in Seconds
Registration_Expires_Flag:B:Send the Registration Expiry
Return_to_Original_Port:B:Return to the Original Port
Rtp_Interface:S:RTP Interface
Rtp_Interfaces:S:RTP Interfaces
SDP_Mimic:B:Mimic the Remote SDP
SRTP_Authentication:S:SRTP Authentication
SRTP_Cypher:S:SRTP Cipher
STUN2_Support:B:Support STUN (RFC 5389)
Sdp_In_180_Ringing:B:SDP in 180 Ringing
Send_Connection_Parameter_At_Session_Level:B:Connection Line at Session Level
Send_Route_When_Needed:B:Send Route Headers When Needed
Sensor_List:S:List of Sensors
Server_L3_Addr:S:Server L3 Address
Server_L4_Addr:N:Server L4 Port
Server_Version:B:Send the Server Version
Show_Commands:B:Show the Commands
Show_Events:B:Show the Events
Skip:N:Number of Entries to Skip
Skip_1xx:B:Skip Provisional Replies
Start_PCAP:B:Start the Packet Capture
State:N:State Number
Symmetric_RFC2833:B:Symmetric RFC 2833 Payload Type
TLS_Method:S:TLS Method
TX_Delay:N:Transmit Delay in ms
TX_Delay_Distribution:S:Transmit Delay Distribution
TX_Delay_Variance:N:Transmit Delay Variance in ms
TX_Loss:N:Transmit Loss in Percent
TX_Loss_Distribution:S:Transmit Loss Distribution
TX_Loss_Variance:N:Transmit Loss Variance
Terminate_All_Calls_When_Deactivating:B:End All Calls When Stopping
Test_Signal:B:Send a Test Signal
Text:S:Text
Three_Way:B:Three-Way Handshake
Timers:B:Support Session Timers
URL:S:SIP URL
Url:S:URL
Use_Compressed_Headers:B:Use Compact Headers
Use_Original_SDP:B:Use the Original SDP
Use_Physical_L2:B:Use the Physical L2 Address
Use_Qop_Single_Quote:B:Quote qop with Single Quotes
Username:S:User Name
VoLTE:B:VoLTE Mode
Voice:B:Voice Activity
WAN_Interface:S:WAN Interface
Watch:B:Watch the Values
Width:N:Video Width in Pixels)";

struct parameterHelpEntry {
    int type = 2;
    std::string description;
};

} // namespace

bool lookupParameterHelp(const std::string& name, std::string& description, int& type) {
    static std::map<std::string, parameterHelpEntry> entries;
    static std::once_flag once;
    std::call_once(once, [] {
        const char* pos = parameterHelpTable;
        std::string line;
        while (pos) {
            pos = nextTextLine(pos, line, false, true, false);
            std::vector<std::string> fields;
            if (!matchPattern(line, "#:#:#", fields) || fields.size() != 3 || fields[0].empty()) continue;
            parameterHelpEntry entry;
            entry.type = fields[1] == "B" ? 0 : fields[1] == "S" ? 1 : 2;
            entry.description = fields[2];
            entries.emplace(fields[0], entry);
        }
    });
    const auto found = entries.find(name);
    if (found == entries.end()) return false;
    description = found->second.description;
    type = found->second.type;
    return true;
}

} // namespace vq
