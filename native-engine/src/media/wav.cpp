#include "media/wav.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace native_engine::media {
namespace {

void put_u16(std::uint8_t*& out, std::uint16_t value) noexcept {
  *out++ = static_cast<std::uint8_t>(value);
  *out++ = static_cast<std::uint8_t>(value >> 8);
}

void put_u32(std::uint8_t*& out, std::uint32_t value) noexcept {
  for (int shift = 0; shift < 32; shift += 8) *out++ = static_cast<std::uint8_t>(value >> shift);
}

void put_tag(std::uint8_t*& out, const char (&tag)[5]) noexcept {
  for (int i = 0; i < 4; ++i) *out++ = static_cast<std::uint8_t>(tag[i]);
}

// x clamped to -1..1 (NaN as 0), times 8388607, rounded half away from zero. The product of a
// float and 8388607 is exact in a double, and so is its fraction beside the truncated value, so
// comparing that fraction with one half rounds exactly as std::round does, without calling it.
std::int32_t pcm_24(float x) noexcept {
  float clamped = x > 1.0f ? 1.0f : x;
  clamped = clamped < -1.0f ? -1.0f : clamped;
  clamped = x == x ? clamped : 0.0f;  // NaN
  const double scaled = clamped * 8388607.0;
  const auto whole = static_cast<std::int32_t>(scaled);
  const double rest = scaled - static_cast<double>(whole);
  return whole + static_cast<std::int32_t>(rest >= 0.5) - static_cast<std::int32_t>(rest <= -0.5);
}

#if defined(__SSE2__)
// pcm_24 of the first n samples, four at a time with the same arithmetic lane by lane; answers how
// many it did (a multiple of four).
std::size_t pcm_24_fours(const float* samples, std::int32_t* values, std::size_t n) noexcept {
  const __m128 low = _mm_set1_ps(-1.0f), high = _mm_set1_ps(1.0f);
  const __m128d scale = _mm_set1_pd(8388607.0), half = _mm_set1_pd(0.5), minus_half = _mm_set1_pd(-0.5);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(samples + i);
    // max and min answer their second operand where x is NaN; the ordered mask then makes it 0.
    const __m128 clamped = _mm_and_ps(_mm_min_ps(_mm_max_ps(x, low), high), _mm_cmpord_ps(x, x));
    const __m128d scaled_01 = _mm_mul_pd(_mm_cvtps_pd(clamped), scale);
    const __m128d scaled_23 = _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(clamped, clamped)), scale);
    const __m128i whole_01 = _mm_cvttpd_epi32(scaled_01);
    const __m128i whole_23 = _mm_cvttpd_epi32(scaled_23);
    const __m128d rest_01 = _mm_sub_pd(scaled_01, _mm_cvtepi32_pd(whole_01));
    const __m128d rest_23 = _mm_sub_pd(scaled_23, _mm_cvtepi32_pd(whole_23));
    // The double lanes' all-ones masks narrowed to one 32-bit mask per sample (-1 where true).
    const auto narrow = [](__m128d mask_01, __m128d mask_23) noexcept {
      return _mm_castps_si128(
          _mm_shuffle_ps(_mm_castpd_ps(mask_01), _mm_castpd_ps(mask_23), _MM_SHUFFLE(2, 0, 2, 0)));
    };
    const __m128i up = narrow(_mm_cmpge_pd(rest_01, half), _mm_cmpge_pd(rest_23, half));
    const __m128i down = narrow(_mm_cmple_pd(rest_01, minus_half), _mm_cmple_pd(rest_23, minus_half));
    const __m128i whole = _mm_unpacklo_epi64(whole_01, whole_23);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), _mm_add_epi32(_mm_sub_epi32(whole, up), down));
  }
  return i;
}
#endif

constexpr std::size_t run_samples = 1024;

}  // namespace

std::array<std::uint8_t, wav_24_header_size> wav_24_header(std::uint32_t rate, std::size_t samples) noexcept {
  const auto data_size = static_cast<std::uint32_t>(3 * samples);
  std::array<std::uint8_t, wav_24_header_size> header{};
  std::uint8_t* out = header.data();
  put_tag(out, "RIFF");
  put_u32(out, data_size + 36);
  put_tag(out, "WAVE");
  put_tag(out, "fmt ");
  put_u32(out, 16);
  put_u16(out, 1);  // PCM
  put_u16(out, 2);  // channels
  put_u32(out, rate);
  put_u32(out, rate * 6);  // bytes per second
  put_u16(out, 6);         // bytes per frame
  put_u16(out, 24);        // bits per sample
  put_tag(out, "data");
  put_u32(out, data_size);
  return header;
}

void put_pcm_24(std::span<const float> samples, std::uint8_t* out) noexcept {
  static_assert(std::endian::native == std::endian::little, "samples are stored as they lie in memory");
  std::int32_t values[run_samples];
  for (std::size_t from = 0; from < samples.size(); from += run_samples) {
    const std::size_t n = std::min(run_samples, samples.size() - from);
    std::size_t done = 0;
#if defined(__SSE2__)
    done = pcm_24_fours(samples.data() + from, values, n);
#endif
    for (std::size_t i = done; i < n; ++i) values[i] = pcm_24(samples[from + i]);
    // Four bytes per store, low byte first: the fourth is overwritten by the next sample, so the
    // last sample of all is written byte by byte to stay inside the image.
    const bool last_run = from + n == samples.size();
    const std::size_t whole = last_run ? n - 1 : n;
    for (std::size_t i = 0; i < whole; ++i) std::memcpy(out + 3 * (from + i), &values[i], 4);
    if (last_run) {
      std::uint8_t* byte = out + 3 * (from + n - 1);
      const auto bits = static_cast<std::uint32_t>(values[n - 1]);
      byte[0] = static_cast<std::uint8_t>(bits);
      byte[1] = static_cast<std::uint8_t>(bits >> 8);
      byte[2] = static_cast<std::uint8_t>(bits >> 16);
    }
  }
}

std::vector<std::uint8_t> wav_24(const Take& take) {
  const std::size_t count = take.samples.size() & ~std::size_t{1};  // whole stereo frames
  std::vector<std::uint8_t> out(wav_24_header_size + 3 * count);
  const auto header = wav_24_header(take.rate, count);
  std::copy(header.begin(), header.end(), out.begin());
  put_pcm_24(std::span(take.samples).first(count), out.data() + wav_24_header_size);
  return out;
}

}  // namespace native_engine::media
