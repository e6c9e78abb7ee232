#include "soundfont/sf3.hpp"

#include <sched.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>

#include "base/text.hpp"
#include "base/threads.hpp"

namespace native_engine::sf3 {

namespace {

constexpr std::size_t header_size = 46;
constexpr std::uint16_t compressed_bit = 0x10;
constexpr std::size_t points_after_each_sample = 46;

std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void set32(Bytes& bytes, std::size_t at, std::uint32_t value) noexcept {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void put32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put_id(Bytes& out, std::string_view id) {
  for (std::size_t i = 0; i < 4; ++i) out.push_back(i < id.size() ? static_cast<std::uint8_t>(id[i]) : ' ');
}

std::string_view id_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), 4};
}

std::uint64_t chunk_length(std::uint64_t data) { return 8 + data + (data & 1); }
std::uint64_t list_length(std::uint64_t data) { return 12 + data + (data & 1); }

const std::string too_large = "The SoundFont is too large";

// ---- Ogg Vorbis decoding (libvorbisfile over a view of memory) ----

struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  std::size_t position = 0;
};

std::size_t read_memory(void* into, std::size_t size, std::size_t count, void* source) {
  auto* stream = static_cast<MemoryStream*>(source);
  if (size == 0) return 0;
  const std::size_t wanted = std::min(count, (stream->bytes.size() - stream->position) / size);
  std::memcpy(into, stream->bytes.data() + stream->position, wanted * size);
  stream->position += wanted * size;
  return wanted;
}

int seek_memory(void* source, ogg_int64_t offset, int whence) {
  auto* stream = static_cast<MemoryStream*>(source);
  const auto size = static_cast<ogg_int64_t>(stream->bytes.size());
  ogg_int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<ogg_int64_t>(stream->position) : size;
  if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
  if (offset < -base || offset > size - base) return -1;
  stream->position = static_cast<std::size_t>(base + offset);
  return 0;
}

long tell_memory(void* source) { return static_cast<long>(static_cast<MemoryStream*>(source)->position); }

std::string decoder_error(long code) {
  switch (code) {
    case OV_EREAD: return "the stream does not read";
    case OV_ENOTVORBIS: return "the stream holds no Vorbis data";
    case OV_EVERSION: return "the Vorbis version is not supported";
    case OV_EBADHEADER: return "a Vorbis header is invalid";
    case OV_EFAULT: return "the decoder failed";
    case OV_EBADLINK: return "a link of the stream is invalid";
    case OV_EINVAL: return "the stream is invalid";
    case OV_ENOSEEK: return "the stream cannot be searched";
    case OV_EIMPL: return "the stream uses a feature the decoder lacks";
    case OV_EBADPACKET: return "a packet is invalid";
    case OV_ENOTAUDIO: return "a packet holds no audio";
    default: return "decoder error " + std::to_string(code);
  }
}

// An open Ogg Vorbis stream over a view of memory, closed when it goes, on every path.
class VorbisStream {
public:
  explicit VorbisStream(std::span<const std::uint8_t> bytes) noexcept : memory_{bytes} {
    const ov_callbacks callbacks{read_memory, seek_memory, nullptr, tell_memory};
    opened_ = ov_open_callbacks(&memory_, &file_, nullptr, 0, callbacks);
  }
  // A failed open has already let go of what it took.
  ~VorbisStream() {
    if (opened_ == 0) ov_clear(&file_);
  }
  VorbisStream(const VorbisStream&) = delete;
  VorbisStream& operator=(const VorbisStream&) = delete;

  // 0, or the decoder's error when the stream did not open.
  int opened() const noexcept { return opened_; }
  OggVorbis_File& file() noexcept { return file_; }

private:
  MemoryStream memory_;  // the decoder holds its address
  OggVorbis_File file_{};
  int opened_ = -1;
};

// What the conversion may still take, shared by the decoding threads: points of the new sample
// data (the file's size) and the memory that holds them. Every point is held twice at most (its
// decoded block and then the bank, or the bank and the file written from it), so a point of
// capacity costs 4 bytes. Lock-free; the first refusal ends every thread's work.
class Budget {
public:
  // What a take that does not fit does: refuses the bank, or only tells (a take that is only
  // worth making when there is room).
  enum class Short { refuse, tell };

  Budget(std::uint64_t most_points, std::uint64_t memory) noexcept : most_points_(most_points), memory_limit_(memory) {}

  bool take_points(std::uint64_t count, Short when = Short::refuse) noexcept {
    return take(points_, count, most_points_, when == Short::refuse ? Refusal::file : Refusal::none);
  }
  bool take_memory(std::uint64_t bytes, Short when = Short::refuse) noexcept {
    return take(memory_, bytes, memory_limit_, when == Short::refuse ? Refusal::memory : Refusal::none);
  }

  bool refused() const noexcept { return refusal_.load(std::memory_order_relaxed) != Refusal::none; }
  std::string refusal_text() const {
    return refusal_.load(std::memory_order_relaxed) == Refusal::file ? too_large : needs_more_memory(memory_limit_);
  }

private:
  enum class Refusal { none, file, memory };

  bool take(std::atomic<std::uint64_t>& used, std::uint64_t amount, std::uint64_t limit, Refusal why) noexcept {
    auto now = used.load(std::memory_order_relaxed);
    do {
      if (amount > limit || now > limit - amount) {
        auto none = Refusal::none;
        if (why != Refusal::none) refusal_.compare_exchange_strong(none, why, std::memory_order_relaxed);
        return false;
      }
    } while (!used.compare_exchange_weak(now, now + amount, std::memory_order_relaxed));
    return true;
  }

  const std::uint64_t most_points_, memory_limit_;
  std::atomic<std::uint64_t> points_{0}, memory_{0};
  std::atomic<Refusal> refusal_{Refusal::none};
};

constexpr std::uint64_t bytes_per_point = 4;
// A stream that names more frames than this is sized as it decodes, not by what it says.
constexpr ogg_int64_t most_frames_told = ogg_int64_t{1} << 26;

std::int16_t point_at(const char* bytes) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[0]) | static_cast<std::uint8_t>(bytes[1]) << 8);
}

// Hands the decoded audio of an open stream to `take`, a packet at a time (interleaved 16-bit
// little-endian points, the frame count and the channel count), until the stream ends or `take`
// answers false.
template <class Take>
std::expected<void, std::string> read_packets(VorbisStream& stream, Take&& take) {
  char buffer[8192];
  while (true) {
    int link = 0;
    const long got = ov_read(&stream.file(), buffer, sizeof buffer, 0, 2, 1, &link);
    if (got == 0) return {};
    if (got == OV_HOLE) continue;  // a gap in the data; the decoder goes on after it
    if (got < 0) return std::unexpected("A sample does not decode: " + decoder_error(got));
    const vorbis_info* info = ov_info(&stream.file(), link);
    const std::size_t channels = info && info->channels > 0 ? static_cast<std::size_t>(info->channels) : 1;
    if (!take(static_cast<const char*>(buffer), static_cast<std::size_t>(got) / (2 * channels), channels)) return {};
  }
}

std::string not_a_stream(int error) { return "Not an Ogg Vorbis sample: " + decoder_error(error); }

// The first channel of every frame of one Ogg Vorbis stream, its points and memory taken from the
// budget before they are stored. Stops early, with what it has, once the budget refused anything.
std::expected<std::vector<std::int16_t>, std::string> decode_first_channel(std::span<const std::uint8_t> bytes,
                                                                           Budget& budget) {
  VorbisStream stream(bytes);
  if (stream.opened() < 0) return std::unexpected(not_a_stream(stream.opened()));
  std::vector<std::int16_t> points;
  // The stream's own count of its frames sizes the points at once, when it is believable.
  const ogg_int64_t told = ov_pcm_total(&stream.file(), -1);
  if (told > 0 && told <= most_frames_told &&
      budget.take_memory(bytes_per_point * static_cast<std::uint64_t>(told), Budget::Short::tell))
    points.reserve(static_cast<std::size_t>(told));
  auto read = read_packets(stream, [&](const char* data, std::size_t frames, std::size_t channels) {
    if (budget.refused() || !budget.take_points(frames)) return false;
    if (points.size() + frames > points.capacity()) {
      // Room for twice as many, when the budget has it; else for these frames alone.
      std::size_t wanted = std::max(points.capacity() * 2, points.size() + frames);
      if (!budget.take_memory(bytes_per_point * (wanted - points.capacity()), Budget::Short::tell)) {
        wanted = points.size() + frames;
        if (!budget.take_memory(bytes_per_point * (wanted - points.capacity()))) return false;
      }
      points.reserve(wanted);
    }
    for (std::size_t f = 0; f < frames; ++f) points.push_back(point_at(data + f * channels * 2));
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return points;
}

// Decodes one stream straight into `into`, the place of as many points as the stream told it
// holds; false when it holds another number of them.
std::expected<bool, std::string> decode_into(std::span<const std::uint8_t> bytes, std::span<std::int16_t> into) {
  VorbisStream stream(bytes);
  if (stream.opened() < 0) return std::unexpected(not_a_stream(stream.opened()));
  std::size_t at = 0;
  bool fits = true;
  auto read = read_packets(stream, [&](const char* data, std::size_t frames, std::size_t channels) {
    if (frames > into.size() - at) {
      fits = false;
      return false;
    }
    for (std::size_t f = 0; f < frames; ++f) into[at + f] = point_at(data + f * channels * 2);
    at += frames;
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return fits && at == into.size();
}

// How many processors this process may run on.
unsigned processors() noexcept {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Runs `job(k)` once for every k below `count`, in that order, on up to `threads` threads, the
// calling one among them; a job that answers false ends the handing out. Rethrows what a job
// threw (an allocation the system refused), once every thread has ended.
template <class Job>
void run_on_threads(std::size_t count, unsigned threads, const Job& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::exception_ptr> thrown(threads);
  const auto work = [&](unsigned worker) noexcept {
    try {
      while (!stop.load(std::memory_order_relaxed)) {
        const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
        if (k >= count) return;
        if (!job(k)) stop.store(true, std::memory_order_relaxed);
      }
    } catch (...) {
      thrown[worker] = std::current_exception();
      stop.store(true, std::memory_order_relaxed);
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);  // so that keeping a started thread never throws
  try {
    for (unsigned worker = 1; worker < threads && worker < count; ++worker) {
      auto started = threads::start("sf3-decode", "gm", [&work, worker] { work(worker); });
      if (!started) break;  // fewer threads: the same bytes, later
      helpers.push_back(std::move(*started));
    }
  } catch (...) {
    // No room for another thread's start: the ones running and this one do the work.
  }
  work(0);
  for (auto& helper : helpers) helper.join();
  for (const auto& error : thrown)
    if (error) std::rethrow_exception(error);
}

// A compressed sample: its record and its stream's bytes in the source sample data.
struct Stream {
  std::size_t record = 0;
  std::span<const std::uint8_t> bytes;
};

// The first failure in record order, if any.
std::optional<std::string> first_failure(std::vector<std::optional<std::string>>& failures) {
  for (auto& failure : failures)
    if (failure) return std::move(*failure);
  return std::nullopt;
}

// ---- the top-level structure ----

struct SourceLists {
  std::optional<std::vector<Chunk>> info;
  std::optional<std::span<const std::uint8_t>> samples;
  std::optional<std::vector<Chunk>> presets;
};

std::expected<SourceLists, std::string> split_lists(std::span<const std::uint8_t> upload) {
  auto top = chunks(upload.subspan(12));
  if (!top) return std::unexpected(top.error());
  SourceLists lists;
  for (const auto& chunk : *top) {
    if (chunk.id != "LIST") continue;
    if (chunk.data.size() < 4) return std::unexpected("A LIST chunk without a type");
    const auto type = id_of(chunk.data);
    auto subs = chunks(chunk.data.subspan(4));
    if (!subs) return std::unexpected(subs.error());
    if (type == "INFO") {
      lists.info = std::move(*subs);
    } else if (type == "pdta") {
      lists.presets = std::move(*subs);
    } else if (type == "sdta") {
      lists.samples.reset();
      auto smpl = std::find_if(subs->begin(), subs->end(), [](const Chunk& c) { return c.id == "smpl"; });
      if (smpl != subs->end()) lists.samples = smpl->data;
    }
  }
  return lists;
}

bool any_compressed(std::span<const std::uint8_t> headers) {
  for (std::size_t at = 0; at + header_size <= headers.size(); at += header_size)
    if (headers[at + 44] & compressed_bit) return true;
  return false;
}

}  // namespace

std::expected<std::vector<Chunk>, std::string> chunks(std::span<const std::uint8_t> bytes) {
  std::vector<Chunk> list;
  std::size_t at = 0;
  while (bytes.size() - at >= 8) {
    const auto id = id_of(bytes.subspan(at, 4));
    const std::uint64_t size = get32(bytes, at + 4);
    if (size + 8 > bytes.size() - at)
      return std::unexpected(text::fill("The {} chunk runs past the end of the file", text::repair_utf8(id)));
    list.push_back({id, bytes.subspan(at + 8, static_cast<std::size_t>(size))});
    at += 8 + static_cast<std::size_t>(size);
    // Odd data is followed by a zero pad byte. Some SF3 writers leave it out (MuseScore's banks
    // have an odd "smpl" with the next list right after it), and an identifier never starts with
    // a zero byte, so a byte that is not zero is taken as the next chunk's start. A last chunk
    // without its pad byte is accepted: the loop ends when too few bytes are left.
    if ((size & 1) && at < bytes.size() && bytes[at] == 0) ++at;
  }
  return list;
}

void write_chunk(Bytes& out, std::string_view id, std::span<const std::uint8_t> data) {
  put_id(out, id);
  put32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() & 1) out.push_back(0);
}

void write_list(Bytes& out, std::string_view type, std::span<const std::uint8_t> data) {
  put_id(out, "LIST");
  put32(out, static_cast<std::uint32_t>(data.size() + 4));
  put_id(out, type);
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() & 1) out.push_back(0);
}

std::string needs_more_memory(std::uint64_t memory) {
  return text::fill("The SoundFont needs more memory than the engine gives a bank ({} MiB)", memory >> 20);
}

std::expected<std::optional<Converted>, std::string> decode_or_none(std::span<const std::uint8_t> upload,
                                                                    const Limits& limits) {
  if (upload.size() < 12 || id_of(upload) != "RIFF" || id_of(upload.subspan(8)) != "sfbk")
    return std::unexpected("Not a SoundFont");
  auto lists = split_lists(upload);
  if (!lists) return std::unexpected(lists.error());
  if (!lists->info || !lists->samples || !lists->presets)
    return std::unexpected("The SoundFont misses its INFO, sample or preset data");
  auto shdr = std::find_if(lists->presets->begin(), lists->presets->end(), [](const Chunk& c) { return c.id == "shdr"; });
  if (shdr == lists->presets->end()) return std::unexpected("The SoundFont has no sample headers");
  if (!any_compressed(shdr->data)) return std::optional<Converted>{};

  // Everything of the file but the new sample points is known before decoding, so that decoding
  // stops as soon as the file would pass its limits: every size the file holds is 32-bit, and
  // its pieces are held twice at most (here and in the file).
  std::uint64_t info_data = 0, presets_data = 0;
  for (const auto& c : *lists->info) info_data += chunk_length(c.id == "ifil" ? 4 : c.data.size());
  for (const auto& c : *lists->presets) presets_data += chunk_length(c.id == "shdr" ? shdr->data.size() : c.data.size());
  const std::uint64_t limit = std::min(limits.file, largest_file);
  const std::uint64_t fixed = 12 + list_length(info_data) + list_length(presets_data) + list_length(8);
  if (fixed > limit) return std::unexpected(too_large);

  // Where each sample lies, and the points that need no decoding: the plain samples and the zero
  // points after every sample.
  const auto source = *lists->samples;
  Bytes headers(shdr->data.begin(), shdr->data.end());
  const std::size_t records = headers.size() / header_size;
  const std::size_t samples = records > 0 ? records - 1 : 0;  // every record but the last
  const auto compressed = [&](std::size_t i) { return (headers[i * header_size + 44] & compressed_bit) != 0; };
  const auto start_of = [&](std::size_t i) -> std::uint64_t { return get32(headers, i * header_size + 20); };
  std::vector<Stream> streams;
  std::vector<std::uint64_t> counts(samples, 0);  // each sample's points in the new data
  std::uint64_t plain_points = points_after_each_sample * samples;
  for (std::size_t i = 0; i < samples; ++i) {
    const std::uint64_t start = start_of(i), end = get32(headers, i * header_size + 24);
    if (end < start || (compressed(i) ? end : 2 * end) > source.size())
      return std::unexpected(text::fill("Sample {} lies outside the sample data", i));
    if (compressed(i)) {
      streams.push_back({i, source.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))});
    } else {
      counts[i] = end - start;
      plain_points += counts[i];
    }
  }
  // The longest streams first, so that no thread is left with a long one at the end.
  std::ranges::stable_sort(streams, std::greater{}, [](const Stream& s) { return s.bytes.size(); });
  const unsigned threads =
      static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(limits.threads ? limits.threads : processors(), streams.size())));
  std::optional<Budget> budget;
  const auto begin_budget = [&] {
    budget.emplace((limit - fixed) / 2, limits.memory);
    return budget->take_memory(2 * fixed) && budget->take_points(plain_points) &&
           budget->take_memory(bytes_per_point * plain_points);
  };
  if (!begin_budget()) return std::unexpected(budget->refusal_text());
  std::vector<std::optional<std::string>> failures(samples);

  // What each stream says it holds: with every count known, each sample's place in the new data
  // is known before decoding, and each is decoded straight into it.
  std::vector<std::uint8_t> untold(streams.size(), 0);
  run_on_threads(streams.size(), threads, [&](std::size_t k) {
    VorbisStream stream(streams[k].bytes);
    if (stream.opened() < 0) {
      failures[streams[k].record] = not_a_stream(stream.opened());
      return true;
    }
    const ogg_int64_t told = ov_pcm_total(&stream.file(), -1);
    if (told >= 0 && told <= most_frames_told) counts[streams[k].record] = static_cast<std::uint64_t>(told);
    else untold[k] = 1;
    return true;
  });
  // A stream that does not open is reported with the others, once all are decoded, so that the
  // failure named is the first of the bank whichever thread found which.
  std::uint64_t compressed_points = 0;
  for (const auto& s : streams) compressed_points += counts[s.record];
  const auto layout = [&](std::vector<std::uint64_t>& first) {
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < samples; ++i) {
      first[i] = at;
      at += counts[i] + points_after_each_sample;
    }
    return at;
  };
  std::vector<std::uint64_t> first(samples, 0);
  Converted out;
  auto& points = out.points;
  bool placed = std::ranges::none_of(untold, [](std::uint8_t u) { return u != 0; }) &&
                budget->take_points(compressed_points, Budget::Short::tell) &&
                budget->take_memory(bytes_per_point * compressed_points, Budget::Short::tell);
  if (placed) {
    // Left unset: each stream fills its place on the thread that decodes it, the rest is written
    // below.
    points.resize(static_cast<std::size_t>(layout(first)));
    std::vector<std::uint8_t> fits(streams.size(), 0);
    run_on_threads(streams.size(), threads, [&](std::size_t k) {
      const auto record = streams[k].record;
      auto decoded = decode_into(streams[k].bytes, std::span(points).subspan(static_cast<std::size_t>(first[record]),
                                                                             static_cast<std::size_t>(counts[record])));
      if (decoded) fits[k] = *decoded;
      else failures[record] = std::move(decoded.error());
      return true;
    });
    if (auto failure = first_failure(failures)) return std::unexpected(std::move(*failure));
    placed = std::ranges::all_of(fits, [](std::uint8_t f) { return f != 0; });
  }
  if (!placed) {
    // A stream that does not say how many points it holds, or says it wrong: each sample decoded
    // apart, within the budget as it grows, then put in its place.
    points = {};
    if (!begin_budget()) return std::unexpected(budget->refusal_text());
    std::vector<std::vector<std::int16_t>> decoded(samples);
    run_on_threads(streams.size(), threads, [&](std::size_t k) {
      const auto record = streams[k].record;
      auto sample = decode_first_channel(streams[k].bytes, *budget);
      if (sample) decoded[record] = std::move(*sample);
      else failures[record] = std::move(sample.error());
      return !budget->refused();
    });
    if (auto failure = first_failure(failures)) return std::unexpected(std::move(*failure));
    if (budget->refused()) return std::unexpected(budget->refusal_text());
    for (const auto& s : streams) counts[s.record] = decoded[s.record].size();
    points.reserve(static_cast<std::size_t>(layout(first)));
    for (std::size_t i = 0; i < samples; ++i) {
      points.insert(points.end(), decoded[i].begin(), decoded[i].end());  // nothing for a plain sample yet
      decoded[i] = {};
      points.resize(points.size() + static_cast<std::size_t>(compressed(i) ? 0 : counts[i]) + points_after_each_sample, 0);
    }
  }

  // The plain samples into their places, the zero points after every sample, and every header
  // rewritten for its place.
  for (std::size_t i = 0; i < samples; ++i) {
    const std::size_t at = i * header_size;
    std::fill_n(points.begin() + static_cast<std::ptrdiff_t>(first[i] + counts[i]), points_after_each_sample, 0);
    const std::uint64_t start = start_of(i), loop_start = get32(headers, at + 28), loop_end = get32(headers, at + 32);
    std::uint64_t new_loop_start = loop_start + first[i], new_loop_end = loop_end + first[i];
    if (!compressed(i)) {
      for (std::uint64_t p = 0; p < counts[i]; ++p)
        points[static_cast<std::size_t>(first[i] + p)] =
            static_cast<std::int16_t>(source[2 * (start + p)] | source[2 * (start + p) + 1] << 8);
      new_loop_start = (loop_start < start ? 0 : loop_start - start) + first[i];
      new_loop_end = (loop_end < start ? 0 : loop_end - start) + first[i];
    }
    const std::uint64_t new_end = first[i] + counts[i];
    // Within the budget every position fits in 32 bits; the loop points are kept inside the sample.
    set32(headers, at + 20, static_cast<std::uint32_t>(first[i]));
    set32(headers, at + 24, static_cast<std::uint32_t>(new_end));
    set32(headers, at + 28, static_cast<std::uint32_t>(std::min(new_loop_start, new_end)));
    set32(headers, at + 32, static_cast<std::uint32_t>(std::min(new_loop_end, new_end)));
    headers[at + 44] = static_cast<std::uint8_t>(headers[at + 44] & ~compressed_bit);
  }

  Bytes info;
  info.reserve(static_cast<std::size_t>(info_data));
  for (const auto& c : *lists->info) {
    if (c.id == "ifil") {
      const std::uint8_t version[] = {2, 0, 4, 0};
      write_chunk(info, c.id, version);
    } else {
      write_chunk(info, c.id, c.data);
    }
  }
  write_list(out.info, "INFO", info);
  Bytes presets;
  presets.reserve(static_cast<std::size_t>(presets_data));
  for (const auto& c : *lists->presets) write_chunk(presets, c.id, c.id == "shdr" ? std::span<const std::uint8_t>(headers) : c.data);
  write_list(out.presets, "pdta", presets);
  return std::optional<Converted>(std::move(out));
}

Bytes write_file(std::span<const std::uint8_t> info, std::span<const std::int16_t> points,
                 std::span<const std::uint8_t> presets) {
  const std::uint64_t sample_bytes = 2 * std::uint64_t{points.size()};
  const std::uint64_t body = 4 + info.size() + list_length(8 + sample_bytes) + presets.size();
  Bytes out;
  out.reserve(static_cast<std::size_t>(body + 8));
  put_id(out, "RIFF");
  put32(out, static_cast<std::uint32_t>(body));
  put_id(out, "sfbk");
  out.insert(out.end(), info.begin(), info.end());
  put_id(out, "LIST");
  put32(out, static_cast<std::uint32_t>(4 + 8 + sample_bytes));
  put_id(out, "sdta");
  put_id(out, "smpl");
  put32(out, static_cast<std::uint32_t>(sample_bytes));
  if constexpr (std::endian::native == std::endian::little) {
    // Copied as they are, without clearing the place first (a gigabyte for a large bank).
    const auto* raw = reinterpret_cast<const std::uint8_t*>(points.data());
    out.insert(out.end(), raw, raw + sample_bytes);
  } else {
    for (const std::int16_t point : points) put16(out, static_cast<std::uint16_t>(point));
  }
  out.insert(out.end(), presets.begin(), presets.end());
  return out;
}

std::expected<std::optional<Bytes>, std::string> convert_or_none(std::span<const std::uint8_t> upload,
                                                                 std::uint64_t file_limit) {
  auto converted = decode_or_none(upload, {.file = file_limit});
  if (!converted) return std::unexpected(converted.error());
  if (!*converted) return std::optional<Bytes>{};
  const auto& bank = **converted;
  return std::optional<Bytes>(write_file(bank.info, bank.points, bank.presets));
}

}  // namespace native_engine::sf3
