-- IVR: an answering service on the adapter end VQM-agent (192.168.21.25, SIP port 5060). It answers
-- a call, plays its menus from the prompts in resources/ and follows the keys the caller presses
-- (RFC 2833 telephone events): 1 leaves a message, # ends it, 1 sends it; then it hangs up.
local sip, player, detector = 'IVR_s1', 'IVR_p1', 'IVR_d1'

-- Plays one prompt into the call and waits until it has been played.
local function prompt(file)
    playerPlay(player, file)
    for _ = 1, 300 do
        if string.match(getEvent(player, 100), '^finished ') then
            print('IVR played ' .. file)
            return
        end
    end
    error('IVR: ' .. file .. ' did not finish within 30 seconds')
end

-- The next key the caller pressed (keys pressed during a prompt wait their turn), or nil.
local function key(ms)
    for _ = 1, ms / 100 do
        local digit = string.match(getEvent(detector, 100), '^([%d#*])\n?$')
        if digit then
            print('IVR heard digit ' .. digit)
            return digit
        end
    end
end

-- Plays a menu until the caller presses one of the keys it offers: that key, or nil when the
-- caller pressed nothing for 20 seconds.
local function menu(file, offered)
    for _ = 1, 10 do
        prompt(file)
        local digit = key(20000)
        if not digit or string.find(offered, digit, 1, true) then return digit end
    end
end

-- The caller speaks a message (the example keeps no recording), presses # and then sends it (1)
-- or speaks it again (2): true once sent.
local function leaveMessage()
    for _ = 1, 10 do
        prompt('leave.wav')
        if key(60000) ~= '#' then return false end
        local choice = menu('msgmenu.wav', '12')
        if choice then print('IVR message menu choice ' .. choice) end
        if choice ~= '2' then return choice == '1' end
    end
    return false
end

function main()
    for _, digit in ipairs({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '#', '*'}) do
        detectorAddDtmf(detector, digit)
    end
    print('IVR answers calls at sip:192.168.21.25:5060')
    local session
    for _ = 1, 600 do
        session = string.match(getEvent(sip, 100), '^invite_ack (%x+)')
        if session then break end
    end
    if not session then error('IVR: no call came within a minute') end
    print('IVR answered a call')
    prompt('init.wav')
    local sent = false
    repeat
        local choice = menu('mm.wav', '129')
        if choice then print('IVR menu choice ' .. choice) end
        if choice == '2' then
            prompt('message.wav')
        elseif choice == '1' then
            sent = leaveMessage()
            if sent then prompt('sent.wav') end
        end
    until sent or choice ~= '2'
    prompt('goodbye.wav')
    sipBye(sip, session)
    if not sent then error('IVR: the caller sent no message') end
    print('IVR took the caller through its menus and hung up')
end
