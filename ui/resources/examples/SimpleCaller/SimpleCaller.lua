-- SimpleCaller: a call between two sip layers, with media both ways.
-- s1 (192.168.21.50) calls s2 (192.168.21.51) over the virtual Ethernet medium; s2 answers by itself,
-- each end sends a tone into the call for two seconds and the script counts the RTP packets both ways.
function main()
    local caller, callee = 'SimpleCaller_s1', 'SimpleCaller_s2'
    print('SimpleCaller: s1 calls sip:callee@192.168.21.51:5060')
    sipInvite(caller, 'sip:callee@192.168.21.51:5060')
    local session = sipWaitForCallEstablished(caller, 20000)
    if session == '' then error('SimpleCaller: the call was not answered') end
    print('SimpleCaller: call established')
    generatorSingle('SimpleCaller_g1', '440')
    generatorSingle('SimpleCaller_g2', '660')
    sleep(2000)
    generatorStop('SimpleCaller_g1')
    generatorStop('SimpleCaller_g2')
    sleep(200)
    local stats = {}
    for _, layer in ipairs({'r1', 'r2'}) do
        stats[layer] = {sent = tonumber(getStats('SimpleCaller_' .. layer, 'Downstream_Packet_Count')) or 0,
                        received = tonumber(getStats('SimpleCaller_' .. layer, 'Upstream_Packet_Count')) or 0}
        print('SimpleCaller: ' .. layer .. ' sent ' .. stats[layer].sent .. ' and received ' .. stats[layer].received ..
              ' RTP packets')
    end
    sipBye(caller, session)
    local ended = false
    for _ = 1, 100 do
        if string.match(getEvent(callee, 100), '^call_terminated ') then ended = true break end
    end
    if not ended then error('SimpleCaller: s2 did not see the call end') end
    print('SimpleCaller: call ended')
    for _, layer in ipairs({'r1', 'r2'}) do
        if stats[layer].sent < 50 or stats[layer].received < 50 then
            error('SimpleCaller: too few RTP packets on ' .. layer)
        end
    end
    print('SimpleCaller: media flowed both ways')
    -- Ends the run and stops the stacks (a capture set on a layer is fetched then).
    exit(true)
end
