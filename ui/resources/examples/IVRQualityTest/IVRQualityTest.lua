-- IVRQualityTest: calls the answering service and scores the voice quality of its prompts.
-- The configuration holds the virtual interface; the example's own layers (sip, rtp, recorder and qos)
-- are added to it once the agent offers them.
function main()
    print("IVRQualityTest: calls the answering service and scores the voice quality of its prompts")
    print("IVRQualityTest waits for the sip, rtp, recorder and qos layers of its configuration")
end
