--[[ block ( ]] x = "str \" --" .. 'q'
while true do print(udp1) end