#pragma once
// The process-wide speech engine: synthesis through espeak-ng into 8 kHz 16-bit mono WAV files
// in the private temporary folder, its voices, and the recognition of the speech in a WAV file
// through pocketsphinx (the en-us acoustic model, its language model and dictionary).
//
// The voice object is a flag over the one espeak-ng engine of the process, which is initialised
// once and kept: sapiInit sets it, sapiRelease clears it, and speaking fails while it is clear.
// speechLock() serialises voice selection with synthesis, and the voice listing.
#include <mutex>
#include <string>

namespace vq {

std::mutex& speechLock();

// Starts the engine (synchronous synthesis) and makes the voice object; false when espeak-ng
// cannot start.
bool sapiInit();
// Forgets the voice object; false when there was none.
bool sapiRelease();
// Speaks the text into a new "tts<n>.wav" in the private temporary folder; its path in path.
// False without a voice object or when the file cannot be written. The caller holds the speech
// lock.
bool sapiSpeakToFile(const std::string& text, std::string& path);
// Counts the voices up to n (1-based); at n, copies its name into name when given, otherwise
// (with select and a voice object) makes it the voice. Answers the number counted: n when the
// voice was reached, the count of voices when the list ran out. The caller holds the speech lock.
int sapiVoiceAt(int n, std::string* name, bool select);
// "0 = <name>,1 = <name>..." of the voices in the engine's order; empty when there are none.
std::string listVoices();
// Recognises the speech of a media file (any rate and channel count, read through the content
// engine and resampled to 16 kHz mono) as one utterance; true with the hypothesis in text when
// the recognition ran. The estimated duration (file size / 16,000 bytes a second) plus one
// second bounds the decoding; what was recognised by then is the answer.
bool sapiRecognizeFile(const std::string& path, std::string& text);

} // namespace vq
