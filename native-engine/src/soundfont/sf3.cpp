#include "soundfont/sf3.hpp"

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cstring>

#include "base/text.hpp"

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

// Appends the first channel of every frame of one Ogg Vorbis stream to `points`, refusing when the
// points would pass `budget`.
std::expected<void, std::string> decode_first_channel(std::span<const std::uint8_t> stream_bytes,
                                                      std::vector<std::int16_t>& points, std::uint64_t budget) {
  MemoryStream stream{stream_bytes};
  const ov_callbacks callbacks{read_memory, seek_memory, nullptr, tell_memory};
  OggVorbis_File file;
  if (int opened = ov_open_callbacks(&stream, &file, nullptr, 0, callbacks); opened < 0)
    return std::unexpected("Not an Ogg Vorbis sample: " + decoder_error(opened));
  std::expected<void, std::string> outcome;
  char buffer[8192];
  for (;;) {
    int link = 0;
    const long got = ov_read(&file, buffer, sizeof buffer, 0, 2, 1, &link);
    if (got == 0) break;
    if (got == OV_HOLE) continue;  // a gap in the data; the decoder goes on after it
    if (got < 0) {
      outcome = std::unexpected("A sample does not decode: " + decoder_error(got));
      break;
    }
    const vorbis_info* info = ov_info(&file, link);
    const std::size_t channels = info && info->channels > 0 ? static_cast<std::size_t>(info->channels) : 1;
    const std::size_t frames = static_cast<std::size_t>(got) / (2 * channels);
    if (points.size() + frames > budget) {
      outcome = std::unexpected(too_large);
      break;
    }
    for (std::size_t f = 0; f < frames; ++f) {
      const std::size_t at = f * channels * 2;
      points.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(buffer[at]) |
                                                 static_cast<std::uint8_t>(buffer[at + 1]) << 8));
    }
  }
  ov_clear(&file);
  return outcome;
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

std::expected<std::optional<Bytes>, std::string> convert_or_none(std::span<const std::uint8_t> upload,
                                                                 std::uint64_t file_limit) {
  if (upload.size() < 12 || id_of(upload) != "RIFF" || id_of(upload.subspan(8)) != "sfbk")
    return std::unexpected("Not a SoundFont");
  auto lists = split_lists(upload);
  if (!lists) return std::unexpected(lists.error());
  if (!lists->info || !lists->samples || !lists->presets)
    return std::unexpected("The SoundFont misses its INFO, sample or preset data");
  auto shdr = std::find_if(lists->presets->begin(), lists->presets->end(), [](const Chunk& c) { return c.id == "shdr"; });
  if (shdr == lists->presets->end()) return std::unexpected("The SoundFont has no sample headers");
  if (!any_compressed(shdr->data)) return std::optional<Bytes>{};

  // Sizes of everything but the new sample points, known before decoding, so that decoding stops
  // as soon as the file would pass the limit: every size the file holds is 32-bit.
  std::uint64_t info_data = 0, presets_data = 0;
  for (const auto& c : *lists->info) info_data += chunk_length(c.id == "ifil" ? 4 : c.data.size());
  for (const auto& c : *lists->presets) presets_data += chunk_length(c.id == "shdr" ? shdr->data.size() : c.data.size());
  const std::uint64_t limit = std::min(file_limit, largest_file);
  const std::uint64_t fixed = 12 + list_length(info_data) + list_length(presets_data) + list_length(8);
  if (fixed > limit) return std::unexpected(too_large);
  const std::uint64_t point_budget = (limit - fixed) / 2;

  const auto source = *lists->samples;
  Bytes headers(shdr->data.begin(), shdr->data.end());
  std::vector<std::int16_t> points;
  const std::size_t records = headers.size() / header_size;
  for (std::size_t i = 0; i + 1 < records; ++i) {
    const std::size_t at = i * header_size;
    const std::uint64_t start = get32(headers, at + 20), end = get32(headers, at + 24);
    const std::uint64_t loop_start = get32(headers, at + 28), loop_end = get32(headers, at + 32);
    const std::uint64_t first = points.size();
    const auto outside = text::fill("Sample {} lies outside the sample data", i);
    std::uint64_t new_loop_start = 0, new_loop_end = 0;
    if (headers[at + 44] & compressed_bit) {
      if (end < start || end > source.size()) return std::unexpected(outside);
      auto decoded = decode_first_channel(source.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)),
                                          points, point_budget);
      if (!decoded) return std::unexpected(decoded.error());
      new_loop_start = loop_start + first;
      new_loop_end = loop_end + first;
    } else {
      if (end < start || 2 * end > source.size()) return std::unexpected(outside);
      if (points.size() + (end - start) > point_budget) return std::unexpected(too_large);
      for (std::uint64_t p = start; p < end; ++p)
        points.push_back(static_cast<std::int16_t>(source[2 * p] | source[2 * p + 1] << 8));
      new_loop_start = (loop_start < start ? 0 : loop_start - start) + first;
      new_loop_end = (loop_end < start ? 0 : loop_end - start) + first;
    }
    const std::uint64_t new_end = points.size();
    if (points.size() + points_after_each_sample > point_budget) return std::unexpected(too_large);
    points.resize(points.size() + points_after_each_sample, 0);
    // Within the budget every position fits in 32 bits; the loop points are kept inside the sample.
    set32(headers, at + 20, static_cast<std::uint32_t>(first));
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
  Bytes samples;
  samples.reserve(8 + points.size() * 2);
  put_id(samples, "smpl");
  put32(samples, static_cast<std::uint32_t>(points.size() * 2));
  for (auto p : points) {
    samples.push_back(static_cast<std::uint8_t>(p));
    samples.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(p) >> 8));
  }
  points = {};
  Bytes presets;
  presets.reserve(static_cast<std::size_t>(presets_data));
  for (const auto& c : *lists->presets) write_chunk(presets, c.id, c.id == "shdr" ? std::span<const std::uint8_t>(headers) : c.data);

  const std::uint64_t body = 4 + list_length(info.size()) + list_length(samples.size()) + list_length(presets.size());
  if (body + 8 > limit) return std::unexpected(too_large);
  Bytes out;
  out.reserve(static_cast<std::size_t>(body + 8));
  put_id(out, "RIFF");
  put32(out, static_cast<std::uint32_t>(body));
  put_id(out, "sfbk");
  write_list(out, "INFO", info);
  write_list(out, "sdta", samples);
  write_list(out, "pdta", presets);
  return std::optional<Bytes>(std::move(out));
}

}  // namespace native_engine::sf3
