#pragma once
// What the emulated peripherals give an http layer below them: the gpio board's page and form
// posts, and the readout of a bmp280 found above the http layer.

namespace vq {

// Registers the gpio and bmp280 page builders and the gpio form handler with the http layer.
void installPeripheralPages();

} // namespace vq
