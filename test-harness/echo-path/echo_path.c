// A room's echo path that holds still: records a sink's monitor and plays it into the
// room's sink a fixed time later, scaled, optionally through a room's response and at
// a clock a few ppm off. Both streams are the server's clock; the client only keeps a
// fixed count of frames between them. Its playback queue holds most of the delay, so
// that a stall of the client shorter than that never lets the room's sink run dry
// (which would play the rest late and move the echo).
//
// usage: mivex-echo-path --source NAME --sink NAME --delay-ms MS [--gain-db DB]
//                        [--response F32LE_FILE] [--skew-ppm PPM]
// Prints "ready DELAY_MS" on stdout once the path is set short of the delay (by the
// servers' latencies), then runs until killed; "shift FRAMES" on stdin delays the echo
// by that many frames more (or less, when negative: as far as its queue holds them).

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/simple.h>
#include <soxr.h>

#include "room_convolver.h"

#define RATE 48000u
#define BLOCK 256u  // frames: 5.3 ms
#define HELD_MAX (8u * BLOCK)
#define CALIBRATION_BLOCKS 40u  // about 0.2 s of latency readings
#define QUEUE_MARGIN_MS 25.0    // of the delay, for the record side and the sink
#define AIM_SHORT_MS 40.0

struct options {
  const char* source;
  const char* sink;
  double delay_ms;
  double gain_db;
  const char* response;
  double skew_ppm;
};

struct path {
  pa_simple* record;
  pa_simple* play;
  soxr_t skew;  // NULL without skew
  struct room_convolver* room;
  float gain;
  float held[HELD_MAX];  // processed frames not yet written
  size_t held_frames;
};

static void die(const char* what, int error) {
  fprintf(stderr, "mivex-echo-path: %s: %s\n", what, error ? pa_strerror(error) : strerror(errno));
  exit(1);
}

static void usage(void) {
  fprintf(stderr,
          "usage: mivex-echo-path --source NAME --sink NAME --delay-ms MS [--gain-db DB]\n"
          "                       [--response F32LE_FILE] [--skew-ppm PPM]\n");
  exit(2);
}

static struct options parse(int argc, char** argv) {
  struct options o = {0};
  o.delay_ms = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const char* key = argv[i];
    const char* value = argv[i + 1];
    if (!strcmp(key, "--source"))
      o.source = value;
    else if (!strcmp(key, "--sink"))
      o.sink = value;
    else if (!strcmp(key, "--delay-ms"))
      o.delay_ms = atof(value);
    else if (!strcmp(key, "--gain-db"))
      o.gain_db = atof(value);
    else if (!strcmp(key, "--response"))
      o.response = value;
    else if (!strcmp(key, "--skew-ppm"))
      o.skew_ppm = atof(value);
    else
      usage();
  }
  if (argc % 2 == 0 || !o.source || !o.sink || o.delay_ms < 0 || fabs(o.skew_ppm) > 10000) usage();
  return o;
}

static float* read_response(const char* name, size_t* length) {
  FILE* f = fopen(name, "rb");
  if (f == NULL) die(name, 0);
  size_t cap = RATE, n = 0;
  float* samples = malloc(cap * sizeof *samples);
  for (;;) {
    if (samples == NULL) die("response", 0);
    n += fread(samples + n, sizeof *samples, cap - n, f);
    if (n < cap) break;
    cap *= 2;
    samples = realloc(samples, cap * sizeof *samples);
  }
  fclose(f);
  if (n == 0) die("empty response", 0);
  *length = n;
  return samples;
}

static void open_streams(struct path* p, const struct options* o) {
  const pa_sample_spec format = {.format = PA_SAMPLE_FLOAT32LE, .rate = RATE, .channels = 1};
  const uint32_t block_bytes = BLOCK * sizeof(float);
  // A long record queue: a stalled client catches up rather than losing frames.
  const pa_buffer_attr record_attr = {.maxlength = 4 * RATE * sizeof(float),
                                      .fragsize = block_bytes,
                                      .tlength = (uint32_t)-1,
                                      .prebuf = (uint32_t)-1,
                                      .minreq = (uint32_t)-1};
  double queue_ms = o->delay_ms - QUEUE_MARGIN_MS;
  uint32_t queue_bytes = (uint32_t)(queue_ms * RATE / 1000.0) * sizeof(float);
  const pa_buffer_attr play_attr = {
      .maxlength = (uint32_t)-1,
      .tlength = queue_bytes > 4 * block_bytes ? queue_bytes : 4 * block_bytes,
      .prebuf = 0,
      .minreq = block_bytes,
      .fragsize = (uint32_t)-1};
  int error = 0;
  p->record = pa_simple_new(NULL, "mivex-echo-path", PA_STREAM_RECORD, o->source, "echo path",
                            &format, NULL, &record_attr, &error);
  if (p->record == NULL) die(o->source, error);
  p->play = pa_simple_new(NULL, "mivex-echo-path", PA_STREAM_PLAYBACK, o->sink, "echo path",
                          &format, NULL, &play_attr, &error);
  if (p->play == NULL) die(o->sink, error);
}

static void open_stages(struct path* p, const struct options* o) {
  p->gain = (float)pow(10.0, o->gain_db / 20.0);
  if (o->skew_ppm != 0) {
    // Frames played at RATE * (1 + ppm) reach a microphone clocked at RATE.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_error_t error = NULL;
    p->skew = soxr_create(RATE * (1.0 + o->skew_ppm * 1e-6), RATE, 1, &error, &io, &quality, NULL);
    if (error) {
      fprintf(stderr, "mivex-echo-path: soxr: %s\n", error);
      exit(1);
    }
  }
  if (o->response) {
    size_t length = 0;
    float* response = read_response(o->response, &length);
    p->room = room_convolver_new(response, length, BLOCK);
    free(response);
    if (p->room == NULL) die("convolver", 0);
  }
}

static void write_frames(struct path* p, const float* frames, size_t n) {
  int error = 0;
  if (n && pa_simple_write(p->play, frames, n * sizeof *frames, &error) < 0) die("write", error);
}

static void write_silence(struct path* p, size_t n) {
  static const float zeros[BLOCK];
  while (n) {
    size_t k = n < BLOCK ? n : BLOCK;
    write_frames(p, zeros, k);
    n -= k;
  }
}

// One block from the monitor through skew, room and gain to the room's sink.
static void pass_block(struct path* p, const float* in) {
  if (p->skew) {
    size_t done = 0, made = 0;
    soxr_error_t error = soxr_process(p->skew, in, BLOCK, &done, p->held + p->held_frames,
                                      HELD_MAX - p->held_frames, &made);
    if (error || done != BLOCK) {
      fprintf(stderr, "mivex-echo-path: soxr: %s\n", error ? error : "input left over");
      exit(1);
    }
    p->held_frames += made;
  } else {
    memcpy(p->held + p->held_frames, in, BLOCK * sizeof *in);
    p->held_frames += BLOCK;
  }
  size_t at = 0;
  for (; p->held_frames - at >= BLOCK; at += BLOCK) {
    float* out = p->held + at;
    if (p->room) room_convolver_run(p->room, out, out);
    for (size_t k = 0; k < BLOCK; ++k) out[k] *= p->gain;
    write_frames(p, out, BLOCK);
  }
  p->held_frames -= at;
  memmove(p->held, p->held + at, p->held_frames * sizeof *p->held);
}

static void read_block(struct path* p, float* in) {
  int error = 0;
  if (pa_simple_read(p->record, in, BLOCK * sizeof *in, &error) < 0) die("read", error);
}

// The delay, in ms, of the frame just read: its wait in the record queue, the frames
// held here and its wait in the playback queue.
static double path_ms(struct path* p) {
  int error = 0;
  pa_usec_t record = pa_simple_get_latency(p->record, &error);
  if (error) die("record latency", error);
  pa_usec_t play = pa_simple_get_latency(p->play, &error);
  if (error) die("play latency", error);
  double held = p->held_frames;
  return (double)(record + play) / 1000.0 + held * 1000.0 / RATE;
}

static int compare(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double measured_ms(struct path* p, float* in) {
  double readings[CALIBRATION_BLOCKS];
  for (unsigned i = 0; i < CALIBRATION_BLOCKS; ++i) {
    read_block(p, in);
    pass_block(p, in);
    readings[i] = path_ms(p);
  }
  // The least: a sink's rendering ahead only ever adds to a reading.
  qsort(readings, CALIBRATION_BLOCKS, sizeof *readings, compare);
  return readings[0];
}

// Changes the count of frames between the streams: silence added, or monitor frames
// left out (whole blocks, the excess made up in silence).
static void shift(struct path* p, long frames, float* in) {
  for (; frames < 0; frames += BLOCK) read_block(p, in);
  write_silence(p, (size_t)frames);
}

// Sets the count of frames between the streams from the servers' latencies, which
// differ from the delay the room hears by as much as a sink renders ahead (tens of
// ms either way): it aims short, so that "shift FRAMES" on stdin mostly adds.
static double calibrate(struct path* p, double target_ms, float* in) {
  for (unsigned i = 0; i < 2 * CALIBRATION_BLOCKS; ++i) {  // the streams settle
    read_block(p, in);
    pass_block(p, in);
  }
  target_ms = target_ms > AIM_SHORT_MS ? target_ms - AIM_SHORT_MS : 0.0;
  double now = measured_ms(p, in);
  for (int round = 0; round < 3 && fabs(now - target_ms) > 0.5; ++round) {
    shift(p, lround((target_ms - now) * RATE / 1000.0), in);
    now = measured_ms(p, in);
  }
  return now;
}

// Between blocks: the shifts asked for on stdin, which never blocks.
static void take_commands(struct path* p, float* in) {
  static char line[64];
  static size_t used;
  ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
  if (n <= 0) return;
  used += (size_t)n;
  char* end;
  while ((end = memchr(line, '\n', used)) != NULL) {
    *end = '\0';
    long frames = 0;
    if (sscanf(line, "shift %ld", &frames) == 1 && labs(frames) < (long)RATE) shift(p, frames, in);
    used -= (size_t)(end + 1 - line);
    memmove(line, end + 1, used);
  }
  if (used == sizeof line - 1) used = 0;  // no line that long is ours
}

int main(int argc, char** argv) {
  struct options o = parse(argc, argv);
  struct path p = {0};
  open_stages(&p, &o);
  open_streams(&p, &o);
  float in[BLOCK];
  double delay = calibrate(&p, o.delay_ms, in);
  printf("ready %.1f\n", delay);
  fflush(stdout);
  if (fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK) < 0) die("stdin", 0);
  for (;;) {
    read_block(&p, in);
    pass_block(&p, in);
    take_commands(&p, in);
  }
}
