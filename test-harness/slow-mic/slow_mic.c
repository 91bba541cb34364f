// A PipeWire microphone that wakes slowly, as a USB device or an ALSA device whose
// start takes a while: after the graph suspended it (or before its first start) it
// delivers nothing for --wake-ms, then a steady tone. It drives its graph itself, so
// while it sleeps nothing downstream runs: no silence stands in for the wait.
//
// usage: mivex-slow-mic --name NAME [--wake-ms MS] [--rate HZ] [--tone HZ:AMP]

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#define PERIOD_FRAMES 480u

struct slow_mic {
  struct pw_main_loop* loop;
  struct pw_stream* stream;
  struct pw_loop* data_loop;  // the stream's: the timer drives the graph from there
  struct spa_source* timer;
  unsigned rate;
  unsigned wake_ms;
  double tone_hz;
  double tone_amp;
  double phase;
  uint32_t period_frames;
  uint64_t due_ns;  // the next cycle, CLOCK_MONOTONIC
  int asleep;       // no format since the last suspension: the next start wakes
};

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * SPA_NSEC_PER_SEC + (uint64_t)ts.tv_nsec;
}

// The timer and the cycles it triggers are the data thread's alone.
static void arm_at(struct slow_mic* mic, uint64_t when_ns) {
  struct timespec value = {.tv_sec = (time_t)(when_ns / SPA_NSEC_PER_SEC),
                           .tv_nsec = (long)(when_ns % SPA_NSEC_PER_SEC)};
  struct timespec interval = {0, 0};
  mic->due_ns = when_ns;
  pw_loop_update_timer(mic->data_loop, mic->timer, &value, &interval, true);
}

// One cycle of the graph per period, on a schedule of its own so that late wake-ups
// do not slow the clock.
static void on_timer(void* data, uint64_t expirations) {
  struct slow_mic* mic = data;
  (void)expirations;
  pw_stream_trigger_process(mic->stream);
  arm_at(mic, mic->due_ns + (uint64_t)mic->period_frames * SPA_NSEC_PER_SEC / mic->rate);
}

static int do_start(struct spa_loop* loop, bool async, uint32_t seq, const void* data, size_t size,
                    void* user_data) {
  struct slow_mic* mic = user_data;
  (void)loop, (void)async, (void)seq, (void)size;
  if (mic->timer == NULL) mic->timer = pw_loop_add_timer(mic->data_loop, on_timer, mic);
  arm_at(mic, *(const uint64_t*)data);
  return 0;
}

static int do_stop(struct spa_loop* loop, bool async, uint32_t seq, const void* data, size_t size,
                   void* user_data) {
  struct slow_mic* mic = user_data;
  (void)loop, (void)async, (void)seq, (void)data, (void)size;
  if (mic->timer != NULL) pw_loop_update_timer(mic->data_loop, mic->timer, NULL, NULL, false);
  return 0;
}

// On the data thread, within the cycle that its trigger starts.
static void on_process(void* data) {
  struct slow_mic* mic = data;
  struct pw_buffer* b = pw_stream_dequeue_buffer(mic->stream);
  if (b == NULL) return;
  struct spa_data* d = &b->buffer->datas[0];
  // The graph's quantum, which its followers may have made smaller than ours.
  if (b->requested != 0) mic->period_frames = (uint32_t)b->requested;
  uint32_t frames = SPA_MIN(mic->period_frames, d->maxsize / (uint32_t)sizeof(float));
  float* out = d->data;
  if (out != NULL) {
    double step = 2.0 * M_PI * mic->tone_hz / mic->rate;
    for (uint32_t i = 0; i < frames; i++) {
      out[i] = (float)(mic->tone_amp * sin(mic->phase));
      mic->phase = fmod(mic->phase + step, 2.0 * M_PI);
    }
    d->chunk->offset = 0;
    d->chunk->stride = sizeof(float);
    d->chunk->size = frames * sizeof(float);
  }
  pw_stream_queue_buffer(mic->stream, b);
}

static void on_state_changed(void* data, enum pw_stream_state old, enum pw_stream_state state,
                             const char* error) {
  struct slow_mic* mic = data;
  (void)old;
  fprintf(stderr, "slow-mic: %s%s%s\n", pw_stream_state_as_string(state), error ? ": " : "",
          error ? error : "");
  if (state == PW_STREAM_STATE_STREAMING) {
    uint64_t first_ns = now_ns() + (mic->asleep ? (uint64_t)mic->wake_ms * SPA_NSEC_PER_MSEC : 0);
    mic->asleep = 0;
    pw_loop_invoke(mic->data_loop, do_start, 0, &first_ns, sizeof first_ns, true, mic);
  } else {
    pw_loop_invoke(mic->data_loop, do_stop, 0, NULL, 0, true, mic);
  }
}

static void on_param_changed(void* data, uint32_t id, const struct spa_pod* param) {
  struct slow_mic* mic = data;
  // A suspended node loses its format; an idle one keeps it and starts at once.
  if (id == SPA_PARAM_Format && param == NULL) {
    mic->asleep = 1;
    fprintf(stderr, "slow-mic: suspended\n");
  }
}

static const struct pw_stream_events stream_events = {
    PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state_changed,
    .param_changed = on_param_changed,
    .process = on_process,
};

static void on_quit(void* data, int signal_number) {
  (void)signal_number;
  pw_main_loop_quit(((struct slow_mic*)data)->loop);
}

static int usage(void) {
  fprintf(stderr, "usage: mivex-slow-mic --name NAME [--wake-ms MS] [--rate HZ] [--tone HZ:AMP]\n");
  return 2;
}

int main(int argc, char* argv[]) {
  struct slow_mic mic = {.rate = 48000,
                         .wake_ms = 300,
                         .tone_hz = 440,
                         .tone_amp = 0.3,
                         .period_frames = PERIOD_FRAMES,
                         .asleep = 1};
  const char* name = NULL;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--name") == 0)
      name = argv[i + 1];
    else if (strcmp(argv[i], "--wake-ms") == 0)
      mic.wake_ms = (unsigned)strtoul(argv[i + 1], NULL, 10);
    else if (strcmp(argv[i], "--rate") == 0)
      mic.rate = (unsigned)strtoul(argv[i + 1], NULL, 10);
    else if (strcmp(argv[i], "--tone") == 0 &&
             sscanf(argv[i + 1], "%lf:%lf", &mic.tone_hz, &mic.tone_amp) == 2)
      continue;
    else
      return usage();
  }
  if (name == NULL || argc % 2 == 0 || mic.rate == 0) return usage();

  pw_init(&argc, &argv);
  mic.loop = pw_main_loop_new(NULL);
  struct pw_loop* loop = pw_main_loop_get_loop(mic.loop);
  pw_loop_add_signal(loop, SIGINT, on_quit, &mic);
  pw_loop_add_signal(loop, SIGTERM, on_quit, &mic);

  // The real-time client configuration: a device's thread, whose lateness on a busy
  // machine would lose cycles downstream.
  struct pw_context* context =
      pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", NULL), 0);
  struct pw_core* core = context ? pw_context_connect(context, NULL, 0) : NULL;
  if (core == NULL) {
    fprintf(stderr, "slow-mic: cannot connect to pipewire: %s\n", strerror(errno));
    return 1;
  }
  mic.data_loop = pw_data_loop_get_loop(pw_context_get_data_loop(context));

  char latency[32];
  snprintf(latency, sizeof latency, "%u/%u", PERIOD_FRAMES, mic.rate);
  mic.stream = pw_stream_new(
      core, name,
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_NODE_NAME, name,
                        PW_KEY_NODE_DESCRIPTION, name, PW_KEY_NODE_LATENCY, latency,
                        PW_KEY_PRIORITY_DRIVER, "30000", PW_KEY_PRIORITY_SESSION, "100", NULL));
  struct spa_hook listener;
  pw_stream_add_listener(mic.stream, &listener, &stream_events, &mic);

  uint8_t buffer[1024];
  struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  const struct spa_pod* params[1];
  params[0] = spa_format_audio_raw_build(
      &builder, SPA_PARAM_EnumFormat,
      &SPA_AUDIO_INFO_RAW_INIT(.format = SPA_AUDIO_FORMAT_F32, .channels = 1, .rate = mic.rate,
                               .position = {SPA_AUDIO_CHANNEL_MONO}));
  int res = pw_stream_connect(
      mic.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS, params, 1);
  if (res < 0) {
    fprintf(stderr, "slow-mic: cannot connect: %s\n", spa_strerror(res));
    return 1;
  }
  pw_main_loop_run(mic.loop);

  pw_stream_destroy(mic.stream);
  pw_core_disconnect(core);
  pw_context_destroy(context);
  pw_main_loop_destroy(mic.loop);
  pw_deinit();
  return 0;
}
