-- GPIOHTTP: switches a GPIO line from a web page.
-- The configuration holds the virtual interface; the example's own layers (tcp, http and gpio)
-- are added to it once the agent offers them.
function main()
    print("GPIOHTTP: switches a GPIO line from a web page")
    print("GPIOHTTP waits for the tcp, http and gpio layers of its configuration")
end
