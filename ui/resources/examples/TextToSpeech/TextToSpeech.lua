-- TextToSpeech: speaks a text into a call.
-- The configuration holds the virtual interface; the example's own layers (sip, rtp and tts)
-- are added to it once the agent offers them.
function main()
    print("TextToSpeech: speaks a text into a call")
    print("TextToSpeech waits for the sip, rtp and tts layers of its configuration")
end
