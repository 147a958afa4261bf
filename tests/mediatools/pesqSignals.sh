#!/bin/sh
# Writes the scoring table's signals into folder $1 as raw 16-bit mono files: espeak-ng speech
# (en-us) as the reference, at 8000 and 16000 Hz, and degraded versions of it made
# deterministically with sox (fixed noise seed). $2 = "short" speaks a shorter text.
set -e
out="$1"
text="The quick brown fox jumps over the lazy dog. A test of speech quality, one two three four five six seven. Please call me back tomorrow."
[ "$2" = short ] && text="The quick brown fox jumps over the lazy dog, one two three."
espeak-ng -v en-us -w "$out/speech.wav" "$text"
for rate in 8000 16000; do
    raw="-t raw -r $rate -c 1 -b 16 -e signed"
    ref="$out/ref-$rate.raw"
    sox "$out/speech.wav" $raw "$ref"
    cp "$ref" "$out/identical-$rate.raw"
    sox $raw "$ref" $raw "$out/delayed-$rate.raw" pad 0.1 0
    sox $raw "$ref" $raw "$out/quiet-$rate.raw" vol 0.25
    sox $raw "$ref" -t raw -r $rate -c 1 -e u-law "$out/ulaw.ul"
    sox -t raw -r $rate -c 1 -e u-law "$out/ulaw.ul" $raw "$out/ulaw-$rate.raw"
    sox $raw "$ref" $raw "$out/clipped-$rate.raw" vol 4 2>/dev/null
    rms=$(sox $raw "$ref" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
    for snr in 20 5; do
        # White noise of uniform amplitude a has an RMS of a / sqrt(3).
        amp=$(awk -v r="$rms" -v s="$snr" 'BEGIN { printf "%.6f", r / 10 ^ (s / 20) * 1.7320508 }')
        sox -R $raw "$ref" $raw "$out/noise.raw" synth whitenoise vol "$amp" 2>/dev/null
        sox -R -m $raw "$ref" $raw "$out/noise.raw" $raw "$out/noise$snr-$rate.raw"
    done
    sox "$out/speech.wav" -r $rate -c 1 -b 16 "$out/ref-$rate.wav"
done
rm -f "$out/ulaw.ul" "$out/noise.raw"
