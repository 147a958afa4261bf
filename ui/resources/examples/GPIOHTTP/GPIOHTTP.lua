-- GPIOHTTP: switches a GPIO line of the emulated board from a web page.
-- The stack sits on the adapter end VQM-agent (192.168.21.39); http://192.168.21.39/ is the
-- board's page, whose form sets output port 17. The script prints each setting the page posts
-- and ends after two. Try: curl -d value=1 http://192.168.21.39/port_17
local function fromHex(hex)
    return (string.gsub(hex, '%x%x', function(byte) return string.char(tonumber(byte, 16)) end))
end

function main()
    local web = 'GPIOHTTP_w1'
    print('GPIOHTTP serves the page of its board at http://192.168.21.39/')
    local settings = 0
    for _ = 1, 600 do
        local port, body = string.match(getEvent(web, 100), '^response postBodyRx %d+ /port_(%d+) (%x+)')
        if port then
            local level = string.match(fromHex(body), 'value=(%d)')
            print('GPIOHTTP: the page set port ' .. port .. ' to ' .. (level or '?'))
            settings = settings + 1
            if settings == 2 then return end
        end
    end
    error('GPIOHTTP: ' .. settings .. ' settings posted within a minute')
end
