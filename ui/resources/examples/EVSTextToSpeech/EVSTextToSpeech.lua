-- EVSTextToSpeech: speaks a text into a call with the EVS codec.
-- The configuration holds the virtual interface; the example's own layers (sip, rtp and tts)
-- are added to it once the agent offers them.
function main()
    print("EVSTextToSpeech: speaks a text into a call with the EVS codec")
    print("EVSTextToSpeech waits for the sip, rtp and tts layers of its configuration")
end
