-- WebOfThings: a sensor whose readouts a browser reads over HTTP.
-- The stack sits on the adapter end VQM-agent (192.168.21.40); http://192.168.21.40/ links the
-- sensor's temperature and light level, each page its current value. The script prints every
-- readout and ends after two pages. Try: curl http://192.168.21.40/Temperature
local web, sensor = 'WebOfThings_w1', 'WebOfThings_s1'

-- Prints the readouts that came in; whether there was one.
local function readout(ms)
    local name, value = string.match(getEvent(sensor, ms), '^readout (%S+) (%S+)')
    if name then print('WebOfThings readout ' .. name .. ' ' .. value) end
    return name ~= nil
end

function main()
    print('WebOfThings serves http://192.168.21.40/')
    local served = 0
    for _ = 1, 600 do
        readout(50)
        local page = string.match(getEvent(web, 50), '^response tx 200 (%S+)')
        if page then
            served = served + 1
            print('WebOfThings served ' .. page)
            if served == 2 then
                while readout(50) do end
                return
            end
        end
    end
    error('WebOfThings: ' .. served .. ' pages asked for within a minute')
end
