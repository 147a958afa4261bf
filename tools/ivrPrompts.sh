#!/bin/sh
# Speaks the prompts of the IVR and IVRQualityTest examples into their resources folders as
# 8000 Hz 16-bit mono WAV files (espeak-ng, en-us; sox resamples). Run from the source folder.
set -e
here=$(dirname "$0")/..
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
say() {
    espeak-ng -v en-us -s 160 -w "$tmp/$1.wav" "$2"
    sox "$tmp/$1.wav" -r 8000 -c 1 -b 16 -e signed-integer "$tmp/$1-8k.wav"
    for example in IVR IVRQualityTest; do
        cp "$tmp/$1-8k.wav" "$here/ui/resources/examples/$example/resources/$1.wav"
    done
}
say init "Welcome to the answering service."
say mm "Main menu. To leave a message, press one. To hear your messages, press two. To end the call, press nine."
say leave "Please speak your message now. Press the pound key when you are done."
say msgmenu "To send your message, press one. To record it again, press two."
say sent "Your message has been sent."
say message "You have no new messages."
say goodbye "Thank you for calling. Goodbye."
