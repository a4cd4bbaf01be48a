// Opens a media input for the engine, limited to local files and pipes: a path that names a
// network or nested-input protocol fails like a file that cannot be opened.
#pragma once

#include <string>

struct AVFormatContext;

namespace veltrane {

// avformat_open_input on *input with the protocol whitelist "file,pipe"; returns its status.
int openInput(AVFormatContext** input, const std::string& path);

}  // namespace veltrane
