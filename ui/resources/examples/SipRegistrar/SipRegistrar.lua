-- SipRegistrar: a SIP registrar that accepts registrations.
-- The stack sits on the adapter end VQM-agent (192.168.21.14) and takes REGISTER requests on UDP
-- port 5060; the script counts the registrations it accepted and ends after three (or a minute).
-- Register with any SIP phone whose registrar is 192.168.21.14, e.g. sipp with a REGISTER scenario.
function main()
    local registrar = 'SipRegistrar_s1'
    print('SipRegistrar takes registrations at sip:192.168.21.14:5060')
    local asked, accepted = 0, 0
    for _ = 1, 600 do
        local event = getEvent(registrar, 100)
        if string.match(event, '^sip_request %x+ %(< REGISTER%)') then
            asked = asked + 1
        elseif asked > accepted and string.match(event, '^sip_reply %x+ %(200,> ') then
            accepted = accepted + 1
            print('SipRegistrar accepted registration ' .. accepted)
            if accepted == 3 then break end
        end
    end
    print('SipRegistrar accepted ' .. accepted .. ' of ' .. asked .. ' registrations')
    if accepted < 3 then error('SipRegistrar: fewer than three registrations within a minute') end
end
