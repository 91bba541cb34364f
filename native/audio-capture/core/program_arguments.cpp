/*
 * Turns the command line into a request and builds the text that answers it.
 * parseProgramArguments() picks the request; textReply() answers help, version and misuse from
 * constants, while listDevicesReply() asks the platform and formats each device through
 * deviceListingLine(). Replies are returned as values, with nothing printed here, and no state is
 * shared between calls.
 */
#include "core/program_arguments.h"

#include <string_view>

#include "core/status_log.h"
#include "mivex_version.h"

namespace mivex {
namespace {

constexpr std::string_view kProgram = "mivex-audio-capture";

constexpr char kUsage[] = "usage: mivex-audio-capture [--help | --version | --list-devices]\n";

// Begins with a newline because textReply() joins it straight onto kUsage, which leaves a blank
// line between the two.
constexpr char kHelp[] =
    "\n"
    "Captures the microphone and the system audio and writes them, mixed to mono\n"
    "16 kHz signed 16-bit little-endian PCM, on standard output. Reads the commands\n"
    "START, STOP, DEVICES and QUIT as lines on standard input and writes JSON status\n"
    "lines on standard error; capture_started gives the byte offset on standard\n"
    "output where the capture's PCM begins (pcm_offset), capture_stopped its length\n"
    "(pcm_bytes), first_audio when the capture's audio really flows (latency_ms).\n"
    "A host starts it without arguments.\n"
    "\n"
    "  START [key=value ...]  settings for one capture, over the environment's:\n"
    "      mic=SOURCE system=SINK record_dir=PATH echo_cancel=SWITCH\n"
    "      mode=default|mic_only|system_only output=mix|tracks; \"double quotes\"\n"
    "      around blanks, \\\" and \\\\ inside them\n"
    "  DEVICES                the --list-devices lines, typed \"device\", on standard\n"
    "                         error, between devices_begin and devices_end\n"
    "\n"
    "  --list-devices  one JSON line per audio source and sink, then exit\n"
    "  --version       the version, then exit\n"
    "  --help          this text, then exit\n"
    "\n"
    "A SWITCH is 1/0, true/false, yes/no or on/off, in any case.\n"
    "Environment, read at each START:\n"
    "  MIVEX_RECORD_DIR         records mic.wav and system.wav into that directory\n"
    "  MIVEX_RECORD_NAMING      capture: mic-<n>.wav, system-<n>.wav, n counting up\n"
    "  MIVEX_AUDIO_MIC_ONLY     a switch: the microphone only\n"
    "  MIVEX_AUDIO_SYSTEM_ONLY  a switch: system audio only\n"
    "  MIVEX_AUDIO_ECHO_CANCEL  a switch: the microphone without the speakers' echo\n"
    "  MIVEX_AUDIO_OUTPUT       tracks: two channels, microphone and system audio\n"
    "  MIVEX_AUDIO_TAIL_MS      0-2000: STOP goes on capturing this long (0)\n"
    "  PULSE_SOURCE             the microphone by name (--list-devices)\n"
    "  PULSE_SINK               the sink whose monitor is captured, by name\n"
    "read at start-up:\n"
    "  MIVEX_AUDIO_VERBOSE      a switch: debug lines mix#, mic_buf# and sys_buf#\n"
    "                           (mic_format_full and sys_format come without it)\n"
    "  MIVEX_AUDIO_RESAMPLER    linear: unfiltered conversion to 16 kHz\n"
    "  MIVEX_AUDIO_FRAGMENT_MS  10-100 in tens: the fragment asked of the server\n"
    "                           (40; 20 with the echo canceller or two tracks)\n"
    "  MIVEX_AUDIO_PREROLL_MS   0-3000: each capture begins with that much audio from\n"
    "                           before its START; the sources stay open (0)\n"
    "  MIVEX_AUDIO_WARM         a switch: the sources open at start-up and stay open\n"
    "  MIVEX_AUDIO_WARM_SECONDS 1-86400: open sources close after that long without a\n"
    "                           capture (60)\n"
    "  MIVEX_AUDIO_BACKEND      none: a backend without devices, for tests\n"
    "read by the audio client library:\n"
    "  PULSE_SERVER             the audio server; by default the user's own\n"
    "  PULSE_RUNTIME_PATH       where the user's server is looked for, else in\n"
    "  XDG_RUNTIME_DIR          its pulse/ directory\n"
    "\n"
    "See mivex-audio-capture(1).\n";

// Escapes first and adds the outer quotes afterwards; the other way round, the delimiters would be
// escaped too.
std::string quoted(std::string_view text) {
  return "\"" + escapeJsonText(text) + "\"";
}

const char* flag(bool value) {
  return value ? "true" : "false";
}

}  // namespace

ProgramRequest parseProgramArguments(int argc, const char* const* argv) {
  // An argc of 0 is a plain run as well, so argv[1] is read only when argc is exactly 2.
  if (argc <= 1) return ProgramRequest::run;
  // Options don't combine: --help --version gives usage, though either alone is accepted.
  if (argc > 2) return ProgramRequest::usage;
  std::string_view argument = argv[1];
  if (argument == "--help") return ProgramRequest::help;
  if (argument == "--version") return ProgramRequest::version;
  if (argument == "--list-devices") return ProgramRequest::listDevices;
  return ProgramRequest::usage;
}

ProgramReply textReply(ProgramRequest request) {
  switch (request) {
    case ProgramRequest::help:
      return {std::string(kUsage) + kHelp, "", 0};
    case ProgramRequest::version:
      return {std::string(kProgram) + " " + MIVEX_VERSION + "\n", "", 0};
    // Takes run and listDevices too, so a caller must handle those two before coming here. The
    // usage text goes in the second field, leaving the first empty, and the 2 tells misuse apart
    // from the 1 of a failed device listing.
    default:
      return {"", kUsage, 2};
  }
}

ProgramReply listDevicesReply(Platform& platform) {
  PlatformError error;
  auto devices = platform.listDevices(error);
  // A failed listing differs from an empty one: failure gives the platform's description and 1,
  // while a list without devices gives an empty out and no error.
  if (!devices) {
    return {"",
            std::string(kProgram) + ": cannot list the audio devices: " + error.description + "\n",
            1};
  }
  ProgramReply reply;
  for (const DeviceListing& device : *devices) reply.out += deviceListingLine(device);
  return reply;
}

// One JSON object closed by a newline, so listDevicesReply() can append the lines without a
// separator. The texts pass through quoted(), since a quote mark in a description would otherwise
// end the string early; rate, channels and the two flags stand bare, as JSON numbers and booleans.
std::string deviceListingLine(const DeviceListing& device) {
  // Any kind other than source is listed as a sink, so a new kind needs its own case here.
  const char* kind = device.kind == DeviceListing::Kind::source ? "source" : "sink";
  return std::string("{\"kind\":") + quoted(kind) + ",\"name\":" + quoted(device.name) +
         ",\"description\":" + quoted(device.description) +
         ",\"rate\":" + std::to_string(device.rate) +
         ",\"channels\":" + std::to_string(device.channels) +
         ",\"default\":" + flag(device.isDefault) + ",\"monitor\":" + flag(device.isMonitor) +
         "}\n";
}

}  // namespace mivex
