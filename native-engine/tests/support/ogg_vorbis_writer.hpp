// Encodes 16-bit points as one Ogg Vorbis stream with libvorbisenc, for tests that need compressed
// SoundFont samples. Header-only; the test program links vorbisenc, vorbis and ogg.
#pragma once

#include <ogg/ogg.h>
#include <vorbis/codec.h>
#include <vorbis/vorbisenc.h>

#include <cstdint>
#include <vector>

namespace ogg_vorbis_writer {

// `channels` holds one list of points per channel, all of the same length.
inline std::vector<std::uint8_t> encode(const std::vector<std::vector<std::int16_t>>& channels, long rate = 44100) {
  std::vector<std::uint8_t> out;
  // libogg owns the memory a page points to and may reuse it on the next call, so both parts are
  // copied out at once.
  auto append_page = [&](const ogg_page& page) {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  };
  vorbis_info info;
  vorbis_info_init(&info);
  vorbis_encode_init_vbr(&info, static_cast<long>(channels.size()), rate, 0.4f);
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  ogg_stream_init(&stream, 1);
  ogg_packet identification, comments, setup;
  // The three headers must enter the stream in this order, and the flush below closes their page
  // early so that audio starts on a fresh one, as Ogg Vorbis requires.
  vorbis_analysis_headerout(&dsp, &comment, &identification, &comments, &setup);
  ogg_stream_packetin(&stream, &identification);
  ogg_stream_packetin(&stream, &comments);
  ogg_stream_packetin(&stream, &setup);
  ogg_page page;
  while (ogg_stream_flush(&stream, &page)) append_page(page);

  const int frames = channels.empty() ? 0 : static_cast<int>(channels[0].size());
  // A written count of 0 means end of input, so an empty list skips this block and leaves that
  // signal to the call after it.
  if (frames > 0) {
    float** buffer = vorbis_analysis_buffer(&dsp, frames);
    // The encoder takes one float array per channel: -32768 becomes -1.0 and 16384 becomes 0.5.
    for (std::size_t c = 0; c < channels.size(); ++c)
      for (int i = 0; i < frames; ++i) buffer[c][i] = static_cast<float>(channels[c][static_cast<std::size_t>(i)]) / 32768.0f;
    vorbis_analysis_wrote(&dsp, frames);
  }
  // Marks the end of input, so the loop below also drains the last blocks and the final packet
  // carries the end-of-stream flag.
  vorbis_analysis_wrote(&dsp, 0);
  while (vorbis_analysis_blockout(&dsp, &block) == 1) {
    // No packet is taken here because the bitrate manager hands them out below.
    vorbis_analysis(&block, nullptr);
    vorbis_bitrate_addblock(&block);
    ogg_packet packet;
    while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
      ogg_stream_packetin(&stream, &packet);
      while (ogg_stream_pageout(&stream, &page)) append_page(page);
    }
  }
  while (ogg_stream_flush(&stream, &page)) append_page(page);
  // Goes in reverse order of setup: the block refers to `dsp`, and `dsp` to `info`.
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

}  // namespace ogg_vorbis_writer
