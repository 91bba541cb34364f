"""Private audio servers for tests: PulseAudio, or PipeWire with its pulse server.

Each server lives in its own temporary directory, listens only on a socket
there and owns a microphone source fed through a FIFO and optional null sinks.
"""

import dataclasses
import os
import select
import shutil
import subprocess
import tempfile

import processes

MIC_SOURCE = "mic"
START_TIMEOUT = 10.0
# The virtual room: what is played into ROOM_SINK reaches the default microphone
# ROOM_MIC; echo paths from the other sinks are added by the test (add_echo_path).
ROOM_SINK = "room"
ROOM_MIC = "roommic"
# A second microphone that wakes slowly after suspension (PipeWire only: PulseAudio
# holds a suspended source until it is resumed, which tests do themselves).
SLOW_MIC_SOURCE = "slowmic"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SLOW_MIC_BIN = os.path.join(ROOT, "build", "bin", "mivex-slow-mic")
ECHO_PATH_BIN = os.path.join(ROOT, "build", "bin", "mivex-echo-path")
ROOM_RATE = 48000  # the room's sink, and the rate of a response for add_echo_path
ECHO_DELAY_MS = 3.0  # near enough to the delay asked for (mivex-echo-path's paths)


@dataclasses.dataclass
class ServerConfig:
    mic_rate: int = 48000
    mic_channels: int = 1
    sinks: tuple = ("speakers",)  # the first one is the default sink
    mic: bool = True  # without it the server has no source until a client loads one
    room: bool = False  # the default microphone is the room's (then mic is False)
    wake_ms: int = 0  # above 0: SLOW_MIC_SOURCE, which takes that long to wake


def pactl(env, *args, timeout=5.0):
    """Runs pactl against the server in env; returns its stdout."""
    done = subprocess.run(["pactl", *args], env=env, capture_output=True, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError(f"pactl {' '.join(args)}: {done.stderr.strip()}")
    return done.stdout


def server_info(env):
    """The 'Key: value' lines of pactl info as a dict, or None when unreachable."""
    try:
        out = pactl(env, "info", timeout=2.0)
    except (RuntimeError, subprocess.TimeoutExpired):
        return None
    info = {}
    for line in out.splitlines():
        key, sep, value = line.partition(": ")
        if sep:
            info[key.strip()] = value.strip()
    return info


def short_list(env, kind):
    """Names from 'pactl list short sinks|sources'."""
    return [line.split("\t")[1] for line in pactl(env, "list", "short", kind).splitlines()
            if "\t" in line]


class AudioServer:
    """Shared lifecycle; subclasses start the processes of one server kind."""

    kind = ""

    def __init__(self, config):
        self.config = config
        self.dir = tempfile.mkdtemp(prefix=f"mivex-{self.kind}-")
        self.runtime_dir = os.path.join(self.dir, "runtime")
        os.mkdir(self.runtime_dir, 0o700)
        self.mic_fifo = os.path.join(self.dir, "mic.fifo")
        self.procs = []
        self.pulse_proc = None  # the process that speaks the pulse protocol

    def client_env(self):
        env = dict(os.environ)
        env.update(self._private_env())
        env.update({
            "PULSE_SERVER": "unix:" + self.socket_path(),
            "PULSE_COOKIE": os.path.join(self.dir, "cookie"),
            "MIVEX_HARNESS_SERVER": self.kind,
            "MIVEX_HARNESS_DIR": self.dir,
            "MIVEX_HARNESS_PID": str(os.getpid()),
            "MIVEX_SINKS": ",".join(self.config.sinks),
        })
        if self.config.room:
            env.update({"MIVEX_ROOM_SINK": ROOM_SINK, "MIVEX_MIC_SOURCE": ROOM_MIC})
        if self.config.mic:
            env.update({
                "MIVEX_MIC_SOURCE": MIC_SOURCE,
                "MIVEX_MIC_FIFO": self.mic_fifo,
                "MIVEX_MIC_RATE": str(self.config.mic_rate),
                "MIVEX_MIC_CHANNELS": str(self.config.mic_channels),
            })
        if self.config.wake_ms:
            env.update({"MIVEX_SLOW_MIC_SOURCE": SLOW_MIC_SOURCE,
                        "MIVEX_HARNESS_WAKE_MS": str(self.config.wake_ms)})
        return env

    def _private_env(self):
        return {"XDG_RUNTIME_DIR": self.runtime_dir}

    def _spawn(self, name, argv, env):
        proc = processes.spawn(argv, env, os.path.join(self.dir, name + ".log"))
        self.procs.append(proc)
        return proc

    def _spawn_pulse(self, name, argv, env):
        self._pulse_start = (name, argv, env)
        self.pulse_proc = self._spawn(name, argv, env)

    def _write_pid_file(self):
        # Written once the server answered, and atomically, so that a client
        # waiting for it after a restart may load its own devices at once.
        path = os.path.join(self.dir, "pulse-server.pid")
        with open(path + ".new", "w") as out:
            out.write(f"{self.pulse_proc.pid}\n")
        os.replace(path + ".new", path)

    def start(self):
        self._start_processes()
        if self.config.room:
            self._make_room()
        self.wait_ready()
        self._write_pid_file()

    def _make_room(self):
        pass

    def restart_pulse_server(self):
        """Starts the pulse-protocol server again, after a test killed it."""
        processes.stop(self.pulse_proc)
        self.procs.remove(self.pulse_proc)
        self._before_restart()
        self._spawn_pulse(*self._pulse_start)
        try:
            self.wait_ready()
        finally:
            self._write_pid_file()

    def _before_restart(self):
        pass

    def _default_source(self):
        if self.config.room:
            return ROOM_MIC
        return MIC_SOURCE if self.config.mic else None

    def wait_ready(self):
        env = self.client_env()
        want_sink = self.config.sinks[0] if self.config.sinks else None
        want_source = self._default_source()

        def ready():
            self._check_alive()
            info = server_info(env)
            if not info or (want_source and info.get("Default Source") != want_source):
                return False
            try:
                sinks = short_list(env, "sinks")
                if self.config.wake_ms and SLOW_MIC_SOURCE not in short_list(env, "sources"):
                    return False
            except (RuntimeError, subprocess.TimeoutExpired):
                return False
            if want_sink is None:
                return not sinks
            return info.get("Default Sink") == want_sink and set(self.config.sinks) <= set(sinks)

        processes.wait_until(ready, START_TIMEOUT, f"{self.kind} to come up")

    def _check_alive(self):
        for proc in self.procs:
            if proc.poll() is not None:
                raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}; "
                                   f"logs in {self.dir}")

    def stop(self, keep_dir=False):
        for proc in reversed(self.procs):
            processes.stop(proc)
        self.procs.clear()
        if not keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def logs(self):
        text = []
        for name in sorted(os.listdir(self.dir)):
            if name.endswith(".log"):
                with open(os.path.join(self.dir, name), errors="replace") as log:
                    text.append(f"--- {name}\n{log.read()}")
        return "\n".join(text)


class PulseAudioServer(AudioServer):
    kind = "pulseaudio"

    def socket_path(self):
        return os.path.join(self.runtime_dir, "native")

    def _before_restart(self):
        # A killed pipe source leaves its FIFO behind, and a new one refuses to load
        # over it; feeders reopen the path and find the new FIFO.
        if os.path.exists(self.mic_fifo):
            os.unlink(self.mic_fifo)

    def _start_processes(self):
        script = os.path.join(self.dir, "server.pa")
        with open(script, "w") as out:
            out.write(self._script())
        env = dict(os.environ, HOME=self.dir, XDG_RUNTIME_DIR=self.runtime_dir,
                   PULSE_RUNTIME_PATH=os.path.join(self.runtime_dir, "pulse"),
                   PULSE_STATE_PATH=os.path.join(self.dir, "state"),
                   XDG_CONFIG_HOME=os.path.join(self.dir, "config"))
        env.pop("PULSE_SERVER", None)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self._spawn_pulse("pulseaudio", [
            "pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1",
            "--system=false", "--use-pid-file=no",
            "--log-target=stderr", "--log-level=notice"], env)

    def _script(self):
        c = self.config
        lines = [
            f"load-module module-native-protocol-unix auth-anonymous=1 socket={self.socket_path()}",
        ]
        if c.mic:
            lines += [
                # pipe-source has no clock of its own: the feeder paces the FIFO in real time.
                f"load-module module-pipe-source source_name={MIC_SOURCE} file={self.mic_fifo} "
                f"format=float32le rate={c.mic_rate} channels={c.mic_channels}",
                f"set-default-source {MIC_SOURCE}",
            ]
        for sink in c.sinks:
            # norewinds: the null sink's default 2 s blocks would delay the first data.
            lines.append(f"load-module module-null-sink sink_name={sink} format=float32le "
                         f"rate=48000 channels=2 norewinds=1")
        if c.room:
            lines += _room_script()
        if c.sinks:
            lines.append(f"set-default-sink {c.sinks[0]}")
        return "\n".join(lines) + "\n"


def _room_script():
    return [
        f"load-module module-null-sink sink_name={ROOM_SINK} format=float32le rate=48000 "
        f"channels=1 norewinds=1",
        # A monitor is never taken for a microphone; the remapped source is not one.
        f"load-module module-remap-source source_name={ROOM_MIC} master={ROOM_SINK}.monitor "
        f"channels=1",
        f"set-default-source {ROOM_MIC}",
    ]


def add_echo_path(env, sink, delay_ms, level_db, response=None, skew_ppm=0):
    """Lets the room's microphone hear sink delay_ms later at level_db; returns a handle
    for remove_echo_path. response: a file of float32le samples at ROOM_RATE, the
    room's impulse response the echo goes through; skew_ppm: the speakers' clock that
    much fast against the microphone's."""
    if response is None and not skew_ppm:
        return _add_loopback(env, sink, delay_ms, level_db)
    argv = [env.get("MIVEX_ECHO_PATH_BIN", ECHO_PATH_BIN), "--source", f"{sink}.monitor",
            "--sink", ROOM_SINK, "--delay-ms", str(delay_ms), "--gain-db", str(level_db),
            "--skew-ppm", str(skew_ppm)] + (["--response", response] if response else [])
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            start_new_session=True, preexec_fn=processes.die_with_parent)
    try:
        # It says so once the frames between its streams are set, short of the delay.
        ready, _, _ = select.select([proc.stdout], [], [], START_TIMEOUT)
        line = proc.stdout.readline().decode() if ready else ""
        if not line.startswith("ready"):
            raise RuntimeError(f"mivex-echo-path did not start: {line!r}")
        _set_delay_by_clicks(env, sink, proc, delay_ms)
    except BaseException:
        remove_echo_path(env, proc)
        raise
    return proc


def _set_delay_by_clicks(env, sink, proc, delay_ms, rounds=3):
    """The delay as the room's microphone hears clicks from the speakers, set to
    within ECHO_DELAY_MS: two recordings line up only to a few ms from one to the next."""
    import room_clicks  # numpy, for the paths of this client only

    for _ in range(rounds):
        off_ms = delay_ms - room_clicks.delay_ms(env, sink, ROOM_MIC)
        if abs(off_ms) <= ECHO_DELAY_MS:
            return
        proc.stdin.write(f"shift {round(off_ms * ROOM_RATE / 1000)}\n".encode())
        proc.stdin.flush()


def remove_echo_path(env, path):
    if isinstance(path, subprocess.Popen):
        processes.stop(path)
        path.stdin.close()
        path.stdout.close()
    else:
        pactl(env, "unload-module", path)


def _add_loopback(env, sink, delay_ms, level_db):
    # adjust_time=0: a room's echo path holds still; the loopback would otherwise keep
    # nudging its resampler towards the latency.
    module = pactl(env, "load-module", "module-loopback", f"source={sink}.monitor",
                   f"sink={ROOM_SINK}", f"latency_msec={delay_ms}", "adjust_time=0",
                   "source_dont_move=true", "sink_dont_move=true").strip()
    processes.wait_until(lambda: _loopback_input(env, module) is not None, START_TIMEOUT,
                         "the echo path's stream")
    pactl(env, "set-sink-input-volume", _loopback_input(env, module), f"{level_db}dB")
    return module


def _loopback_input(env, module):
    """The index of the sink input that the loopback module owns, or None."""
    index = None
    for line in pactl(env, "list", "sink-inputs").splitlines():
        line = line.strip()
        if line.startswith("Sink Input #"):
            index = line[len("Sink Input #"):]
        elif line == f"Owner Module: {module}":
            return index
    return None


class PipeWireServer(AudioServer):
    kind = "pipewire"

    def socket_path(self):
        return os.path.join(self.runtime_dir, "pulse", "native")

    def _private_env(self):
        return {
            "XDG_RUNTIME_DIR": self.runtime_dir,
            "PIPEWIRE_RUNTIME_DIR": self.runtime_dir,
            "XDG_CONFIG_HOME": os.path.join(self.dir, "config"),
            "XDG_STATE_HOME": os.path.join(self.dir, "state"),
            "DBUS_SESSION_BUS_ADDRESS": "unix:path=" + self._bus_path(),
        }

    def _bus_path(self):
        return os.path.join(self.runtime_dir, "bus")

    def _start_processes(self):
        self._write_config()
        env = dict(os.environ, HOME=self.dir, **self._private_env())
        env.pop("PULSE_SERVER", None)
        env.pop("PIPEWIRE_REMOTE", None)
        # WirePlumber exits without a session bus.
        self._spawn("dbus", ["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                             "--address=unix:path=" + self._bus_path(), "--nofork",
                             "--nopidfile"], env)
        processes.wait_until(lambda: os.path.exists(self._bus_path()), START_TIMEOUT,
                             "the session bus")
        self._spawn("pipewire", ["pipewire"], env)
        processes.wait_until(
            lambda: os.path.exists(os.path.join(self.runtime_dir, "pipewire-0")),
            START_TIMEOUT, "pipewire")
        self._spawn("wireplumber", ["wireplumber"], env)
        self._spawn_pulse("pipewire-pulse", ["pipewire-pulse"], env)
        if self.config.wake_ms:
            # Built with the tests; MIVEX_SLOW_MIC_BIN names another build's.
            binary = os.environ.get("MIVEX_SLOW_MIC_BIN", SLOW_MIC_BIN)
            self._spawn("slow-mic", [binary, "--name", SLOW_MIC_SOURCE,
                                     "--wake-ms", str(self.config.wake_ms),
                                     "--rate", str(self.config.mic_rate)], env)

    def _make_room(self):
        # Loaded through the pulse server once it answers: its own modules do the same.
        env = self.client_env()
        processes.wait_until(lambda: server_info(env) is not None, START_TIMEOUT,
                             "pipewire-pulse")
        for line in _room_script():
            pactl(env, *line.split(" "))

    def _write_config(self):
        config = os.path.join(self.dir, "config")
        self._write(config, "pipewire/pipewire.conf.d/mivex-devices.conf", self._devices_conf())
        self._write(config, "pipewire/pipewire-pulse.conf", self._pulse_conf())
        # The private session must not grab the machine's own devices.
        self._write(config, "wireplumber/main.lua.d/51-mivex-no-devices.lua",
                    "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\n"
                    "libcamera_monitor.enabled = false\n")
        self._write(config, "wireplumber/bluetooth.lua.d/51-mivex-no-devices.lua",
                    "bluez_monitor.enabled = false\n")

    @staticmethod
    def _write(root, relative, text):
        path = os.path.join(root, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)

    def _devices_conf(self):
        c = self.config
        positions = "[ MONO ]" if c.mic_channels == 1 else "[ FL FR ]"
        # Sinks declared here belong to pipewire itself, so they survive restarts of
        # pipewire-pulse. The pipe source is clocked by the graph.
        objects = "".join(
            f"""  {{ factory = adapter
    args = {{ factory.name = support.null-audio-sink node.name = "{sink}"
             node.description = "{sink}" media.class = Audio/Sink
             audio.position = [ FL FR ] audio.rate = 48000
             priority.session = {2000 - 10 * i} object.linger = true }} }}
""" for i, sink in enumerate(c.sinks))
        mic = f"""  {{ name = libpipewire-module-pipe-tunnel
    args = {{ tunnel.mode = source pipe.filename = "{self.mic_fifo}"
             audio.format = F32LE audio.rate = {c.mic_rate} audio.channels = {c.mic_channels}
             audio.position = {positions}
             stream.props = {{ node.name = "{MIC_SOURCE}" node.description = "{MIC_SOURCE}"
                              priority.session = 2000 }} }} }}
""" if c.mic else ""
        return f"""context.modules = [
{mic}]
context.objects = [
{objects}]
"""

    @staticmethod
    def _pulse_conf():
        # The stock configuration without module-always-sink, which would invent a
        # sink when there is none.
        with open("/usr/share/pipewire/pipewire-pulse.conf") as stock:
            return "".join(line for line in stock if "module-always-sink" not in line)


SERVERS = {"pulseaudio": PulseAudioServer, "pipewire": PipeWireServer}
