# The ThreadSanitizer pass (VQ_TSAN, `make tsan`): which cases of each agent-side test program
# run under it. A filter is a gtest filter: the whole program, less the cases that test no
# threads and cost minutes under the sanitizer, or that time what the slowed program does (the
# ASan run checks those).
#
# A case that reported anything ends with exitcode, so a race or a lock-order cycle fails CI like
# an assertion does. It runs to its end first: stopped at the report, a case would leave its
# namespace peers running with the output open, and ctest would wait for them until its time-out.
# A program the case starts (quillmar) inherits the options and fails its case the same way.
set(VQ_TSAN_OPTIONS "halt_on_error=0:exitcode=66:second_deadlock_stack=1:history_size=4")

set(vq_tsan_filter_core "*")
set(vq_tsan_filter_framework "*")
set(vq_tsan_filter_net "*")
set(vq_tsan_filter_emulation "*")
set(vq_tsan_filter_link "*")
# 15,000 nested block headers are built by copying a string 15,000 times (minutes of shadow
# checks for one thread); the file transfer's pacing, the impairment's delays on the wire and the
# router's floods of 130,000 flows measure what the slowed program does against the wall clock.
set(vq_tsan_filter_agent
    "-agentHostilePeers.nestedBlocksNeitherNestNorRunBeforeValidation:emulationVeth.fileTransferOverUdpMatchesWhatSocatSendsAndGets:impairOnTheWire.*:oneTranslatingRouter.afterMoreFlowsThanPortsAnOldFlowLosesNothingAndTheAgentIdles")
# The media stacks: linking and unlinking a ring while its stacks mix and send, codec stacks
# freed in a ring while another stack encodes on them, a voice recording ended while frames are
# written; the rtp layer sending and receiving over lwIP on a veth pair (its timer writes packets
# down while lwIP's thread passes packets up) and its pacing
# thread writing down what the tick queued; the codecs, whose coders the first frame starts on
# the encoding or the receiving thread; an rtp layer removed while its rtcp layer's cycle reads
# its call legs; one leg ending or starting while the pacing thread sends the others' queued
# packets; calls on several codecs reading the layer's input on the tick. H.264 coded under the sanitizer falls behind the picture rate (received pictures are
# lost, the camera's 640x480 pictures leave too late for the peer's count): those two cases
# count pictures, so they run in the other builds only.
set(vq_tsan_filter_media
    "rtpStackThreads.*:rtpCallVeth.*:rtpCall.SendRoadPacketsPerLeg:rtpCall.SignalRecordsBecomeTelephoneEvents:rtpCall.EndOfOneLegKeepsTheOtherLegsQueuedPackets:rtpCall.NewLegKeepsTheOtherLegsQueuedPackets:cases/rtpCallSharedInput.*:codecs/rtpCodecsVeth.*:rtcpLayerRemoval.*-rtpCallVeth.ReceivedH264ReachesARecorderPictureByPicture:rtpCallVeth.CameraVgaH264DecodesInFfmpegFromItsFirstPicture")
# The media tools: the sound card's flags, ticks, capture thread and ringback thread; the player's
# tick against its commands; the speaking and recording layers.
set(vq_tsan_filter_mediatools "soundCardTest.*:audioLayerTest.*:player.*:recorderLayer.*:ttsLayer.*:asrLayer.*")
