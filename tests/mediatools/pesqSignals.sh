#!/bin/sh
# Writes the scoring table's signals into folder $1 as raw 16-bit mono files: espeak-ng speech
# (en-us) as the reference, at 8000 and 16000 Hz, and degraded versions of it made
# deterministically with sox (fixed noise seed) and ffmpeg. $2 = "short" speaks a shorter text;
# $3 names the espeak-ng voice (en-us when not given), or is "recorded": the reference is then
# recorded human speech, the channel names of ALSA's speaker test 0.4 s apart (about 14 s); or
# "telephone": the same recorded speech limited to the telephone band (300 to 3400 Hz), as
# narrowband codec tests prepare their source speech.
set -e
# The same random numbers (dither, noise) on every run: the signals are the same each time.
export SOX_OPTS="-R"
out="$1"
voice="${3:-en-us}"
text="The quick brown fox jumps over the lazy dog. A test of speech quality, one two three four five six seven. Please call me back tomorrow."
[ "$2" = short ] && text="The quick brown fox jumps over the lazy dog, one two three."
speaker="$voice"
if [ "$voice" = recorded ] || [ "$voice" = telephone ]; then
    speaker=en-us
    sounds=/usr/share/sounds/alsa
    sox -n -r 48000 -c 1 -b 16 "$out/pause.wav" trim 0 0.4
    set --
    for name in Front_Left Front_Center Front_Right Rear_Left Rear_Center Rear_Right Side_Left Side_Right; do
        set -- "$@" "$sounds/$name.wav" "$out/pause.wav"
    done
    sox "$@" "$out/speech.wav"
    rm -f "$out/pause.wav"
    if [ "$voice" = telephone ]; then
        sox "$out/speech.wav" "$out/band.wav" sinc -t 100 300-3400
        mv "$out/band.wav" "$out/speech.wav"
    fi
else
    espeak-ng -v "$voice" -w "$out/speech.wav" "$text"
fi
for rate in 8000 16000; do
    raw="-t raw -r $rate -c 1 -b 16 -e signed"
    ref="$out/ref-$rate.raw"
    sox "$out/speech.wav" $raw "$ref"
    cp "$ref" "$out/identical-$rate.raw"
    sox $raw "$ref" $raw "$out/delayed-$rate.raw" pad 0.1 0
    sox $raw "$ref" $raw "$out/quiet-$rate.raw" vol 0.25
    # G.711 quantises without dither: sox would add its own at the law's resolution.
    sox -D $raw "$ref" -t raw -r $rate -c 1 -e u-law "$out/ulaw.ul"
    sox -t raw -r $rate -c 1 -e u-law "$out/ulaw.ul" $raw "$out/ulaw-$rate.raw"
    sox $raw "$ref" $raw "$out/clipped-$rate.raw" vol 4 2>/dev/null
    rms=$(sox $raw "$ref" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
    for snr in 30 20 10 5 0; do
        # White noise of uniform amplitude a has an RMS of a / sqrt(3).
        amp=$(awk -v r="$rms" -v s="$snr" 'BEGIN { printf "%.6f", r / 10 ^ (s / 20) * 1.7320508 }')
        sox -R $raw "$ref" $raw "$out/noise.raw" synth whitenoise vol "$amp" 2>/dev/null
        sox -R -m $raw "$ref" $raw "$out/noise.raw" $raw "$out/noise$snr-$rate.raw"
    done
    sox "$out/speech.wav" -r $rate -c 1 -b 16 "$out/ref-$rate.wav"
    # What a muted or one-way call delivers: digital silence, the constant that A-law silence
    # decodes to, a constant offset, and noise a few steps of the samples high.
    sox $raw "$ref" $raw "$out/silence-$rate.raw" vol 0
    sox $raw "$ref" -t al "$out/alaw.al" vol 0
    sox -t al -r $rate -c 1 "$out/alaw.al" $raw "$out/alawsilence-$rate.raw"
    sox $raw "$ref" $raw "$out/offset-$rate.raw" vol 0 dcshift 0.05
    sox -R $raw "$ref" $raw "$out/nearsilence-$rate.raw" synth whitenoise vol 0.0001
    # Three phrases 3 s apart, and the silence of their length: the pauses must not make a
    # muted call look better.
    espeak-ng -v "$speaker" -w "$out/p1.wav" "The quick brown fox jumps over the lazy dog."
    espeak-ng -v "$speaker" -w "$out/p2.wav" "One two three four five."
    sox "$out/p1.wav" -r $rate -c 1 -b 16 "$out/p1r.wav"
    sox "$out/p2.wav" -r $rate -c 1 -b 16 "$out/p2r.wav"
    sox -n -r $rate -c 1 -b 16 "$out/gap.wav" trim 0 3
    sox "$out/p1r.wav" "$out/gap.wav" "$out/p2r.wav" "$out/gap.wav" "$out/p1r.wav" $raw "$out/sparse-$rate.raw"
    sox $raw "$out/sparse-$rate.raw" $raw "$out/sparsesilence-$rate.raw" vol 0
    # Narrowband codecs, through 8000 Hz at 16000: GSM 06.10 (sox) and G.726 at 16 kbit/s (ffmpeg).
    sox $raw "$ref" -r 8000 -t gsm "$out/gsm.gsm"
    sox "$out/gsm.gsm" $raw "$out/gsm-$rate.raw"
    if command -v ffmpeg >/dev/null; then
        ffmpeg -v error -y -f s16le -ar $rate -ac 1 -i "$ref" -ar 8000 -c:a g726 -b:a 16k -f wav "$out/g726.wav"
        ffmpeg -v error -y -i "$out/g726.wav" -f s16le -ar $rate -ac 1 "$out/g726-$rate.raw"
    fi
    # The phrases 1 s apart; the same with the first pause longer and the second shorter by 25,
    # 80 and 100 ms (a delay that changes in the pauses, as an adaptive jitter buffer does), and
    # the whole 100 ms late.
    for gap in 1.0 1.025 0.975 1.08 0.92 1.1 0.9; do sox -n -r $rate -c 1 -b 16 "$out/gap$gap.wav" trim 0 $gap; done
    sox "$out/p1r.wav" "$out/gap1.0.wav" "$out/p2r.wav" "$out/gap1.0.wav" "$out/p1r.wav" $raw "$out/phrases-$rate.raw"
    sox $raw "$out/phrases-$rate.raw" $raw "$out/phrasesdelayed-$rate.raw" pad 0.1 0
    for jump in 25:1.025:0.975 80:1.08:0.92 100:1.1:0.9; do
        ms=${jump%%:*}; rest=${jump#*:}; longer=${rest%%:*}; shorter=${rest#*:}
        sox "$out/p1r.wav" "$out/gap$longer.wav" "$out/p2r.wav" "$out/gap$shorter.wav" "$out/p1r.wav" \
            $raw "$out/jump$ms-$rate.raw"
    done
done
rm -f "$out/ulaw.ul" "$out/alaw.al" "$out/noise.raw" "$out"/p?.wav "$out"/p?r.wav "$out"/gap*.wav \
    "$out/gsm.gsm" "$out/g726.wav"
