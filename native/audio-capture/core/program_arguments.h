#pragma once

#include <string>

#include "platform/platform.h"

namespace mivex {

// What the command line asks of the audio tool. Hosts pass no argument: run.
enum class ProgramRequest { run, help, version, listDevices, usage };

ProgramRequest parseProgramArguments(int argc, const char* const* argv);

// What a request other than run prints, and the exit status it ends with.
struct ProgramReply {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 0;
};

// Help, version or the usage line; not for run or listDevices.
ProgramReply textReply(ProgramRequest request);

// One JSON line per device on standard output, status 0; when the system cannot
// be asked, one plain line on standard error and status 1.
ProgramReply listDevicesReply(Platform& platform);

// {"kind":"source","name":…,"description":…,"rate":48000,"channels":2,
//  "default":true,"monitor":false} and a line feed.
std::string deviceListingLine(const DeviceListing& device);

}  // namespace mivex
