// Opens a media input for the engine: a regular local file, through the file protocol alone, in
// one of the containers the module reads. Anything else (another protocol, a descriptor, a FIFO or
// device, a path cut by a NUL, a playlist or script naming other inputs) fails like a file that
// cannot be opened.
#pragma once

#include <string>

struct AVFormatContext;

namespace veltrane {

// avformat_open_input on *input with the protocol whitelist "file" and the demuxer whitelist;
// returns its status, or a negative code when the path is refused before opening.
int openInput(AVFormatContext** input, const std::string& path);

}  // namespace veltrane
