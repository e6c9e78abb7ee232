// Reading a bank from its file: the sample points go from the file straight into the wave data.
// Everything but that one read is the in-memory reader's own, run over the bytes before and after
// the points; a file whose layout this does not follow (the points not the sample data list's first
// sub-chunk, or the lists before them past the first read) is read whole and given to that reader.
#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "list_chunk.hpp"
#include "soundfont_bank.hpp"

namespace keldra {
namespace {

// The bytes read first: enough for the INFO list of any bank seen.
constexpr std::size_t head_size = 1 << 20;

std::vector<std::uint8_t> read_at(std::ifstream& in, std::uint64_t at, std::uint64_t count) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
  in.seekg(static_cast<std::streamoff>(at));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  if (!in) return {};
  return bytes;
}

// Where the sample points lie, found by the in-memory reader's steps over the head.
struct Layout {
  soundfont_info::SoundFontInfo info;
  std::uint64_t points_at = 0, points_bytes = 0;  // the "smpl" data
  std::uint64_t after_samples = 0;                // the first byte after the sample data list
};

std::optional<Layout> layout_of(std::span<const std::uint8_t> head, std::uint64_t file_size) {
  BinaryReader reader(head);
  if (reader.read_four_cc() != FourCC::of("RIFF")) return std::nullopt;
  reader.read_u32();
  if (reader.read_four_cc() != FourCC::of("sfbk") || !reader.ok()) return std::nullopt;
  auto info = soundfont_info::SoundFontInfo::create(reader);
  if (!info) return std::nullopt;
  auto list = read_list_start(reader, FourCC::of("sdta"));
  if (!list) return std::nullopt;
  const std::uint64_t list_end = reader.position() - 4 + std::uint64_t{list->size};
  const FourCC id = reader.read_four_cc();
  const std::uint32_t size = reader.read_u32();
  // The sample data list holds "smpl" alone, ending exactly where the list does.
  if (!reader.ok() || id != FourCC::of("smpl") || reader.position() + std::uint64_t{size} != list_end ||
      list_end > file_size)
    return std::nullopt;
  return Layout{std::move(*info), reader.position(), size, list_end};
}

}  // namespace

std::expected<SoundFont, std::string> SoundFont::read_file(const std::filesystem::path& path) {
  std::error_code error;
  const std::uint64_t file_size = std::filesystem::file_size(path, error);
  std::ifstream in(path, std::ios::binary);
  if (error || !in) return std::unexpected(std::string("the SoundFont file does not open"));
  const auto refusal = [](const SoundFontError& refused) { return std::unexpected(refused.text()); };
  const auto whole = [&]() -> std::expected<SoundFont, std::string> {
    auto bytes = read_at(in, 0, file_size);
    if (bytes.size() != file_size) return std::unexpected(std::string("the SoundFont file does not read"));
    BinaryReader reader(bytes);
    auto bank = create(reader);
    if (!bank) return refusal(bank.error());
    return std::move(*bank);
  };

  const auto head = read_at(in, 0, std::min<std::uint64_t>(file_size, head_size));
  auto layout = layout_of(head, file_size);
  if (!layout) return whole();
  // An Ogg stream in the points is refused as the in-memory reader refuses it.
  const std::uint64_t points_in_head = std::min<std::uint64_t>(4, head.size() - std::min<std::uint64_t>(head.size(), layout->points_at));
  if (layout->points_bytes >= 4 && points_in_head < 4) return whole();

  WaveData wave_data(static_cast<std::size_t>(layout->points_bytes / 2));
  in.seekg(static_cast<std::streamoff>(layout->points_at));
  in.read(reinterpret_cast<char*>(wave_data.data()), static_cast<std::streamsize>(wave_data.size() * 2));
  if (!in) return std::unexpected(std::string("the SoundFont file does not read"));
  if constexpr (std::endian::native == std::endian::big)
    for (auto& point : wave_data) point = static_cast<std::int16_t>(std::byteswap(static_cast<std::uint16_t>(point)));
  constexpr std::uint8_t ogg[] = {'O', 'g', 'g', 'S'};
  if (wave_data.size() >= 2 && std::memcmp(head.data() + layout->points_at, ogg, 4) == 0)
    return refusal(SoundFontError::of(SoundFontError::Kind::unsupported_sample_format));

  const auto tail = read_at(in, layout->after_samples, file_size - layout->after_samples);
  if (tail.size() != file_size - layout->after_samples)
    return std::unexpected(std::string("the SoundFont file does not read"));
  BinaryReader parameters_reader(tail);
  auto parameters = SoundFontParameters::create(parameters_reader);
  if (!parameters) return refusal(parameters.error());
  auto bank = assemble(std::move(layout->info), 16, std::move(wave_data), std::move(*parameters));
  if (!bank) return refusal(bank.error());
  return std::move(*bank);
}

}  // namespace keldra
