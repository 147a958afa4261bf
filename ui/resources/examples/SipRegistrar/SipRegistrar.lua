-- SipRegistrar: a SIP registrar that accepts registrations.
-- The configuration holds the virtual interface; the example's own layers (sip)
-- are added to it once the agent offers them.
function main()
    print("SipRegistrar: a SIP registrar that accepts registrations")
    print("SipRegistrar waits for the sip layers of its configuration")
end
