-- CoAP-HTTP-Proxy: answers HTTP GETs with the resources of a CoAP server.
-- The stack sits on the adapter end VQM-agent (192.168.21.38); a GET of http://192.168.21.38/<path>
-- becomes a CoAP GET of coap://192.168.21.5/<path>, whose payload is the page (404 when CoAP
-- finds nothing). It ends after three requests. Try: curl http://192.168.21.38/time
local web, coap = 'CoAPHTTPProxy_w1', 'CoAPHTTPProxy_c1'
local server = 'coap://192.168.21.5'

-- One confirmable GET: the code and payload of its response, or nil within ms milliseconds.
local function get(url, ms)
    local ok, reply = pcall(coapGetConfirmable, coap, url)
    local token = ok and string.match(reply, '^GetConfirmable (%x+)')
    if not token then return nil end
    for _ = 1, ms / 100 do
        local code, data = string.match(getEvent(coap, 100), '^response ' .. token .. ' (%S+) "(.*)"')
        if code then return code, data end
    end
end

function main()
    -- Requests wait for the script's answer.
    set(web, 'Wait_To_Respond', '1')
    -- The server is asked once first, so that requests find it known.
    print('CoAP-HTTP-Proxy waits for the CoAP server ' .. server .. ' (start one there first, e.g. coap-server-notls -A 192.168.21.5)')
    local reached
    for _ = 1, 30 do
        reached = get(server .. '/', 5000)
        if reached then break end
        sleep(1000)
    end
    if not reached then error('CoAP-HTTP-Proxy: ' .. server .. ' does not answer') end
    print('CoAP-HTTP-Proxy forwards http://192.168.21.38/ to ' .. server .. '/')
    local proxied = 0
    for _ = 1, 600 do
        local path = string.match(getEvent(web, 100), '^request rx GET (%S+)')
        if path then
            local code, data = get(server .. path, 10000)
            code = code or 'no answer'
            -- Pushed content is the page; without any the layer answers 404. The query takes
            -- pages of any length (httpSetContent's command stops at 1023 characters).
            query(web, 'Push_Content none ' .. (code == '2.05' and data or ''))
            httpRespond(web)
            proxied = proxied + 1
            print('CoAP-HTTP-Proxy GET ' .. path .. ': CoAP ' .. code)
            if proxied == 3 then
                print('CoAP-HTTP-Proxy proxied ' .. proxied .. ' requests')
                return
            end
        end
    end
    error('CoAP-HTTP-Proxy: ' .. proxied .. ' requests within a minute')
end
