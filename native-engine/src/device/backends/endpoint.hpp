// endpoint: the Windows audio endpoint API as the engine's own output back ends call it, one call
// for each call they make (the device enumerator and its render endpoints, the audio client with
// its formats, periods, buffers and stream control, the render client, kernel events and the
// system's message for a result code). Every call answers with a 32-bit result code in the Windows
// form, so the back ends take the same decisions as on Windows. `platform_audio_system()` is the
// seam where a platform plugs its endpoints in: PipeWire's graph here (device/backends/pipewire).
// Tests drive the back ends with a simulated endpoint too.
//
// Threads: the back ends call everything from their one output thread; an `Event` is signalled by
// the device, from whichever thread the platform uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace native_engine::wasapi_low {

// A Windows result code (HRESULT bits): the top bit set means failure.
using Status = std::uint32_t;
namespace status {
inline constexpr Status ok = 0x00000000;                       // S_OK
inline constexpr Status s_false = 0x00000001;                  // S_FALSE: succeeded, but not as asked
inline constexpr Status buffer_size_not_aligned = 0x88890019;  // AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED
inline constexpr Status fail = 0x80004005;                     // E_FAIL
inline constexpr Status no_interface = 0x80004002;  // E_NOINTERFACE: also an activation that gave nothing
}  // namespace status
constexpr bool failed(Status code) noexcept {
  return (code & 0x80000000u) != 0;
}

template <class T>
using Result = std::expected<T, Status>;

// The format tags and sub-formats the back ends read and build.
inline constexpr std::uint16_t wave_format_pcm = 1;
inline constexpr std::uint16_t wave_format_ieee_float = 3;
inline constexpr std::uint16_t wave_format_extensible = 0xFFFE;
enum class SubFormat : std::uint8_t { none, pcm, ieee_float, other };  // KSDATAFORMAT_SUBTYPE_*

// WAVEFORMATEX with the WAVEFORMATEXTENSIBLE tail (read only when `extra_size` is 22).
struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_second = 0;
  std::uint32_t average_bytes_per_second = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t extra_size = 0;
  std::uint16_t valid_bits = 0;
  std::uint32_t channel_mask = 0;
  SubFormat sub_format = SubFormat::none;
  bool operator==(const WaveFormat&) const = default;
};

// GetSharedModeEnginePeriod, in frames.
struct EnginePeriods {
  std::uint32_t default_period = 0;
  std::uint32_t fundamental = 0;
  std::uint32_t minimum = 0;
  std::uint32_t maximum = 0;
};

// GetDevicePeriod, in reference time (100 ns units).
struct DevicePeriods {
  std::int64_t default_period = 0;
  std::int64_t minimum = 0;
};

enum class ShareMode : std::uint8_t { shared, exclusive };            // AUDCLNT_SHAREMODE_*
inline constexpr std::uint32_t stream_flag_event_callback = 0x40000;  // AUDCLNT_STREAMFLAGS_EVENTCALLBACK
inline constexpr std::uint32_t buffer_flag_silent = 2;                // AUDCLNT_BUFFERFLAGS_SILENT

// An auto-reset kernel event that the device signals when it wants a buffer.
class Event {
 public:
  virtual ~Event() = default;
  // Output thread: true when signalled within `timeout` (and resets it); false on time-out or failure.
  virtual bool wait(std::chrono::milliseconds timeout) noexcept = 0;
};

// IAudioRenderClient. Output thread; the loop calls these per buffer, so they must not allocate.
class RenderClient {
 public:
  virtual ~RenderClient() = default;
  // GetBuffer: the device's bytes for `frames` frames, valid until the release.
  virtual Result<std::span<std::byte>> get_buffer(std::uint32_t frames) noexcept = 0;
  // ReleaseBuffer of `frames` frames with AUDCLNT_BUFFERFLAGS_* `flags`.
  virtual Status release_buffer(std::uint32_t frames, std::uint32_t flags) noexcept = 0;
};

// IAudioClient, and IAudioClient3 on the same object where the endpoint was activated as one.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  // GetMixFormat: the system's block is copied here and freed at once.
  virtual Result<WaveFormat> mix_format() = 0;
  // IsFormatSupported with no closest match: S_OK, S_FALSE or an error.
  virtual Status is_format_supported(ShareMode mode, const WaveFormat& format) = 0;
  // IAudioClient3::GetSharedModeEnginePeriod.
  virtual Result<EnginePeriods> shared_mode_engine_period(const WaveFormat& format) = 0;
  // GetDevicePeriod.
  virtual Result<DevicePeriods> device_period() = 0;
  // IAudioClient3::InitializeSharedAudioStream.
  virtual Status initialize_shared_stream(std::uint32_t flags, std::uint32_t period_frames,
                                          const WaveFormat& format) = 0;
  // Initialize, durations in reference time.
  virtual Status initialize(ShareMode mode, std::uint32_t flags, std::int64_t buffer_duration,
                            std::int64_t periodicity, const WaveFormat& format) = 0;
  // QueryInterface for IAudioClient on an IAudioClient3: the same object as the plain client.
  virtual Status query_audio_client() = 0;
  // SetEventHandle; the client keeps the event for as long as it needs it.
  virtual Status set_event_handle(std::shared_ptr<Event> event) = 0;
  virtual Result<std::uint32_t> buffer_size() = 0;
  // GetCurrentPadding: frames queued and not yet played. Output thread, per buffer: no allocation.
  virtual Result<std::uint32_t> current_padding() noexcept = 0;
  // GetStreamLatency, in reference time.
  virtual Result<std::int64_t> stream_latency() = 0;
  // The stream's latency as the device reports it now, in reference time, for a device whose
  // latency moves while it plays (a graph whose quantum changes); none where only the start-up
  // figure exists. Output thread, per buffer: no allocation.
  virtual std::optional<std::int64_t> current_stream_latency() noexcept { return std::nullopt; }
  // GetService for IAudioRenderClient.
  virtual Result<std::unique_ptr<RenderClient>> render_client() = 0;
  virtual Status start() = 0;
  virtual Status stop() = 0;
};

// Which interface an endpoint is activated as.
enum class ClientInterface : std::uint8_t { audio_client, audio_client3 };

// IMMDevice.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The friendly name from the property store; none when any step of reading it fails.
  virtual std::optional<std::string> friendly_name() = 0;
  // Activate with all class contexts.
  virtual Result<std::unique_ptr<AudioClient>> activate(ClientInterface as) = 0;
};

// IMMDeviceCollection.
class EndpointCollection {
 public:
  virtual ~EndpointCollection() = default;
  virtual Result<std::uint32_t> count() = 0;
  virtual Result<std::unique_ptr<Endpoint>> item(std::uint32_t index) = 0;
};

// IMMDeviceEnumerator.
class Enumerator {
 public:
  virtual ~Enumerator() = default;
  // EnumAudioEndpoints for eRender in DEVICE_STATE_ACTIVE.
  virtual Result<std::unique_ptr<EndpointCollection>> active_render_endpoints() = 0;
  // GetDefaultAudioEndpoint for eRender, eConsole.
  virtual Result<std::unique_ptr<Endpoint>> default_render_endpoint() = 0;
};

// What the back ends ask of the system itself.
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // CoInitializeEx, multithreaded, for the calling thread; its result is not needed.
  virtual void initialize_thread() = 0;
  // CoCreateInstance of the MMDeviceEnumerator.
  virtual Result<std::unique_ptr<Enumerator>> create_enumerator() = 0;
  // CreateEventW: auto-reset, not signalled, unnamed.
  virtual Result<std::shared_ptr<Event>> create_event() = 0;
  // The system's message for a result code, none when it has none.
  virtual std::optional<std::string> message_for(Status code) = 0;
  // The name of the system's audio engine in the driver texts ("WASAPI low latency · ...").
  virtual std::string_view driver_name() const noexcept { return "WASAPI"; }
};

// The platform's endpoints; none on a platform without them, where the audio host goes on to the
// device layer at once.
std::shared_ptr<AudioSystem> platform_audio_system();

}  // namespace native_engine::wasapi_low
