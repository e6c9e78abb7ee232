#include "soundfont/sf3.hpp"

#include <algorithm>
#include <bit>
#include <functional>

#include "base/text.hpp"
#include "soundfont/sf3_budget.hpp"
#include "soundfont/sf3_threads.hpp"
#include "soundfont/sf3_vorbis.hpp"

namespace native_engine::sf3 {

namespace {

constexpr std::size_t header_size = 46;
constexpr std::uint16_t compressed_bit = 0x10;
constexpr std::size_t points_after_each_sample = 46;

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
