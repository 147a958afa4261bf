-- WebServer: serves the page resources/index.html over HTTP.
-- The stack sits on the adapter end VQM-agent (192.168.21.13) and listens on port 80; the script
-- waits up to a minute for a browser to fetch the page, then says what it served.
-- Fetch it with: curl http://192.168.21.13/index.html
function main()
    local web = 'WebServer_w1'
    print('WebServer serves http://192.168.21.13/index.html')
    local served
    for _ = 1, 600 do
        local event = getEvent(web, 100)
        served = string.match(event, '^response tx 200 (%S+)')
        if served then break end
    end
    if not served then error('WebServer: no page was asked for within a minute') end
    print('WebServer served ' .. served .. ' with status 200')
end
