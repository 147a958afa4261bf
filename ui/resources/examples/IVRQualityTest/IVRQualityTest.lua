-- IVRQualityTest: an answering service (192.168.21.26) and a caller (192.168.21.27) on the virtual
-- Ethernet medium. The caller scores the menu prompt it hears (P.862, against what the service's
-- player sent), then presses 9 as an RFC 2833 event; the service says goodbye and hangs up.
local service, player, detector = 'IVRQualityTest_s1', 'IVRQualityTest_p1', 'IVRQualityTest_d1'
local caller, recorder, keypad = 'IVRQualityTest_s2', 'IVRQualityTest_q1', 'IVRQualityTest_g1'

-- The service plays one prompt into the call and waits until it has been played.
local function prompt(file)
    playerPlay(player, file)
    for _ = 1, 300 do
        if string.match(getEvent(player, 100), '^finished ') then
            print('IVRQualityTest service played ' .. file)
            return
        end
    end
    error('IVRQualityTest: ' .. file .. ' did not finish within 30 seconds')
end

-- The first event of the layer that matches the pattern within ms milliseconds: its captures.
local function await(layer, pattern, ms)
    for _ = 1, ms / 100 do
        local found = {string.match(getEvent(layer, 100), pattern)}
        if #found > 0 then return table.unpack(found) end
    end
end

function main()
    detectorAddDtmf(detector, '9')
    print('IVRQualityTest calls sip:ivr@192.168.21.26:5060')
    sipInvite(caller, 'sip:ivr@192.168.21.26:5060')
    local session = sipWaitForCallEstablished(caller, 20000)
    if session == '' then error('IVRQualityTest: the service did not answer') end
    local answered = await(service, '^invite_ack (%x+)', 10000)
    if not answered then error('IVRQualityTest: the service saw no call') end
    print('IVRQualityTest call established')
    prompt('init.wav')
    -- The menu is scored: the recorder captures from here on, the player keeps what it sends.
    recorderStartPESQ(recorder)
    prompt('mm.wav')
    sleep(500)
    local score = recorderStopPESQ(recorder)
    print(string.format('IVRQualityTest P.862 score of mm.wav: %.2f', score))
    generatorDtmf(keypad, '9', 200)
    local digit = await(detector, '^([%d#*])\n?$', 10000)
    if digit then print('IVRQualityTest service heard digit ' .. digit) end
    if digit == '9' then prompt('goodbye.wav') end
    sipBye(service, answered)
    if not await(caller, '^call_terminated ', 10000) then sipBye(caller, session) end
    if digit ~= '9' then error('IVRQualityTest: the service did not hear the 9') end
    if score < 3.0 then error('IVRQualityTest: the prompt path scores below 3.0') end
    print('IVRQualityTest scored the menu and hung up')
end
